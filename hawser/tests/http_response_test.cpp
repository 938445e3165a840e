/*
 * Checks how the text of an HTTP answer is read: single header fields, the length and range
 * derived from them, redirect targets, and a chunked body. The header readers take the whole
 * header block as one string and keep nothing between calls. ChunkedDecoder does keep state: it is
 * fed pieces in order, hands body bytes to a callback, and tells by Done and Failed how the body
 * ended.
 */
#include "hawser/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace hawser {
namespace {

TEST(HttpResponse, FieldsAreMatchedAtLineStartsWithoutCase) {
  const std::string h =
      "HTTP/1.1 200 OK\r\nX-Note: Content-Length: 5\r\ncontent-length:12\r\nContent-type:  text/HTML; x\r\n"
      "Location:http://a/b\r\n\r\n";
  // The X-Note line holds the same name inside its value; a search not tied to line starts would
  // give 5 here.
  EXPECT_EQ(HeaderField(h, "Content-Length").value_or("-"), "12");
  EXPECT_EQ(HeaderField(h, "location").value_or("-"), "http://a/b");
  EXPECT_TRUE(IsHtmlType(h));
  EXPECT_FALSE(HeaderField(h, "Length"));
  // A bare CR does not end a line: it stays in the value and spoils a redirect target.
  auto loc = HeaderField("HTTP/1.1 302 F\r\nLocation: http://a/b\rSet-Cookie: x\r\n\r\n", "Location");
  // The field is found, CR included, so refusing it is left to IsUsableLocation.
  ASSERT_TRUE(loc);
  EXPECT_FALSE(IsUsableLocation(*loc));
  EXPECT_FALSE(IsHtmlType("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"));  // no type: not a page
}

TEST(HttpResponse, ContentLengths) {
  // The value stays 0 unless the result is Valid. 4294967295 is the largest length 32 bits hold;
  // one more is TooLarge, not wrapped to 0. A repeated field is accepted only if both agree: 7 and
  // 7, but not 7 and 8.
  struct Case {
    const char* header;
    LengthResult result;
    uint32_t value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", LengthResult::Absent, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", LengthResult::Valid, 1000000},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", LengthResult::Valid, 4294967295u},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", LengthResult::TooLarge, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", LengthResult::TooLarge, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", LengthResult::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", LengthResult::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n", LengthResult::Valid, 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length: 8\r\n\r\n", LengthResult::Invalid, 0},
  };
  for (const Case& c : cases) {
    ContentLength l = ReadContentLength(c.header);
    EXPECT_EQ(l.result, c.result) << c.header;
    EXPECT_EQ(l.value, c.value) << c.header;
  }
}

TEST(HttpResponse, ContentRanges) {
  // Positions count from 0 and the last is inclusive, so ten bytes end at 9 and 0-10/10 is
  // refused. An unknown total (*) or one beyond 32 bits is refused too.
  struct Case {
    const char* value;
    bool valid;
    uint64_t first, total;
  } cases[] = {
      {"bytes 262144-999999/1000000", true, 262144, 1000000},
      {"bytes  0-0/1", true, 0, 1},
      {"bytes 5-4/10", false, 0, 0},
      {"bytes 0-10/10", false, 0, 0},
      {"bytes 0-9/*", false, 0, 0},
      {"bytes 0-9/4294967296", false, 0, 0},
      {"items 0-9/10", false, 0, 0},
      {"bytes 0-", false, 0, 0},
  };
  for (const Case& c : cases) {
    ContentRange r =
        ReadContentRange(std::string("HTTP/1.1 206 P\r\nContent-Range: ") + c.value + "\r\n\r\n");
    EXPECT_EQ(r.valid, c.valid) << c.value;
    if (c.valid) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.total, c.total);
    }
  }
}

// A target must be absolute and name something after the host's slash, and a CR or LF anywhere
// rules it out.
TEST(HttpResponse, UsableRedirectTargets) {
  EXPECT_TRUE(IsUsableLocation("http://b.test/f.zip"));
  EXPECT_TRUE(IsUsableLocation("ftp://b.test/d/f"));
  for (const char* bad : {"/relative/f.zip", "http://b.test/", "http://b.test",
                          "http://b.test/x\rSet-Cookie: y", "http://b.test/x\ny"})
    EXPECT_FALSE(IsUsableLocation(bad)) << bad;
}

// The chunked body, fed whole and split at every byte, gives the same bytes.
TEST(HttpResponse, ChunkedBodiesInAnySplit) {
  // A body cut short is neither done nor failed; only bytes that break the format set failed. Data
  // handed out before the break stays in body, as abc does.
  struct Case {
    std::string wire;
    bool done, failed;
    std::string body;
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", true, false, "hello world"},
      {"A\r\n0123456789\r\n0\r\n\r\nextra", true, false, "0123456789"},
      {"5\nhello\n0\n\n", true, false, "hello"},
      {"5\r\nhel", false, false, "hel"},                                // cut: not complete
      {"123456789\r\n", false, true, ""},                               // nine digits
      {"zz\r\n", false, true, ""},                                      // no size
      {"3\r\nabcX\r\n", false, true, "abc"},                            // no line end after the data
      {"1\r\na\r\n0\r\n" + std::string(70000, 'x'), false, true, "a"},  // a trailer without end
  };
  for (const Case& c : cases) {
    // Every split up to 40 is tried, then steps of 997, so the trailer case of 70009 bytes takes
    // 111 rounds.
    for (size_t split = 0; split <= c.wire.size(); split += (split < 40 ? 1 : 997)) {
      ChunkedDecoder d;
      std::string body;
      auto out = [&](const uint8_t* p, size_t n) { body.append(reinterpret_cast<const char*>(p), n); };
      auto bytes = reinterpret_cast<const uint8_t*>(c.wire.data());
      bool ok = d.Feed(bytes, split, out);
      // Feeding stops once the first part is refused; the flags below must come out the same
      // wherever the split fell.
      if (ok) d.Feed(bytes + split, c.wire.size() - split, out);
      EXPECT_EQ(d.Done(), c.done) << c.wire.substr(0, 30) << " split " << split;
      EXPECT_EQ(d.Failed(), c.failed) << c.wire.substr(0, 30) << " split " << split;
      EXPECT_EQ(body, c.body) << " split " << split;
    }
  }
}

}  // namespace
}  // namespace hawser
