// The parsers of what comes from the caller and from servers: destination addresses, the head
// of an HTTP answer, the block protocol's answers.
#include <gtest/gtest.h>

#include <string>

#include "hoistway/BlockProtocol.h"
#include "hoistway/HttpAnswerHead.h"
#include "hoistway/UploadUrl.h"

namespace hoistway {
namespace {

// Only the address and the verdict are required; the other fields default to empty, so a refused
// row stops after false.
struct UrlCase {
  std::string address;
  bool ok;
  // What a parsed address holds; a refused one names none of it.
  int scheme = 0;
  std::string host = {};
  uint16_t port = 0;
  std::string path = {};
};

TEST(UploadUrl, ParsesBothSchemesAndRefusesTheRest) {
  // One character over the limits that the table tests from both sides. A host of 255 passes and
  // 256 is refused; a path of 2047 passes and 2048 is refused. For http the leading slash is part
  // of the path, hence "/" plus 2046 characters in the accepted row, while a morvextp path is kept
  // without that slash.
  const std::string longHost(256, 'h');
  const std::string longPath(2048, 'p');
  const UrlCase cases[] = {
      {"http://example.test/a/b.pdf", true, kSchemeHttp, "example.test", 80, "/a/b.pdf"},
      {"HTTP://Example.test:8080/x", true, kSchemeHttp, "Example.test", 8080, "/x"},
      {"morvextp://10.0.0.1/dir/f.pdf", true, kSchemeMorvexTP, "10.0.0.1", 80, "dir/f.pdf"},
      {"MorvexTP://h:16001/C:\\pub\\p 1.pdf", true, kSchemeMorvexTP, "h", 16001, "C:\\pub\\p 1.pdf"},
      {"http://h/", true, kSchemeHttp, "h", 80, "/"},
      {"http://" + std::string(255, 'h') + "/" + std::string(2046, 'p'), true, kSchemeHttp,
       std::string(255, 'h'), 80, "/" + std::string(2046, 'p')},
      {"ftp://h/a", false},
      {"http://h", false},
      {"http:/h/a", false},
      {"http", false},
      {"ht", false},
      {"", false},
      {"http:///a", false},
      {"http://" + longHost + "/a", false},
      {"http://h" + std::string("/") + longPath, false},
      {"morvextp://h/" + longPath.substr(1), true, kSchemeMorvexTP, "h", 80, longPath.substr(1)},
      {"morvextp://h/" + longPath, false},
  };
  for (const UrlCase& c : cases) {
    UploadUrl url;
    // ASSERT stops at the first wrong verdict, because the fields of a wrongly refused address
    // would only add noise. The message is cut to 60 characters for the rows with very long
    // addresses.
    ASSERT_EQ(ParseUploadUrl(c.address, url), c.ok) << c.address.substr(0, 60);
    if (!c.ok) continue;
    EXPECT_EQ(url.scheme, c.scheme) << c.address;
    EXPECT_EQ(url.host, c.host) << c.address;
    EXPECT_EQ(url.port, c.port) << c.address;
    EXPECT_EQ(url.path, c.path) << c.address;
  }
}

TEST(UploadUrl, NeverReadsPastTheAddress) {
  // A view into a larger buffer: the scheme's three characters would run past the view's end.
  const std::string buffer = "http://h/a";
  UploadUrl url;
  EXPECT_FALSE(ParseUploadUrl(std::string_view(buffer).substr(0, 5), url));
  EXPECT_FALSE(ParseUploadUrl(std::string_view(buffer).substr(0, 8), url));
}

TEST(UploadUrl, RequestPathEncodesBlanksAndBytesOutsidePrintableAscii) {
  EXPECT_EQ(EncodeRequestPath("/dav/a b.pdf"), "/dav/a%20b.pdf");
  EXPECT_EQ(EncodeRequestPath("/\xD6\xD0\xCE\xC4/x"), "/%D6%D0%CE%C4/x");
  // 0x01 and 0x7F are escaped, while ~ (0x7E, the last printable character) and the percent sign
  // itself pass unchanged.
  EXPECT_EQ(EncodeRequestPath(std::string("/a\x01\x7F~%", 6)), "/a%01%7F~%");
}

TEST(HttpAnswerHead, FinalStatusAfterInterimAnswers) {
  CHttpAnswerHead head;
  for (const char* line :
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "Server: x\r\n"}) {
    ASSERT_TRUE(head.AddLine(line));
  }
  // The blank line after the 100 ended only the interim answer. The 201 is known by now, but
  // Status() stays 0 until the blank line that ends its own head.
  EXPECT_FALSE(head.Complete());
  EXPECT_EQ(head.Status(), 0);
  ASSERT_TRUE(head.AddLine("\r\n"));
  EXPECT_TRUE(head.Complete());
  EXPECT_EQ(head.Status(), 201);
}

TEST(HttpAnswerHead, RefusesWhatIsNoStatusLineAndHeadsOverTheCap) {
  for (const char* line : {"HTTP/1.1 20 Short\r\n", "HTTP/1.1 2x1 Bad\r\n", "HTTP/1.12011\r\n",
                           "SIP/2.0 200 OK\r\n", "\r\n", "HTTP/1.1 099 Low\r\n"}) {
    // A refused line leaves the head broken, so each line gets a fresh one.
    CHttpAnswerHead head;
    EXPECT_FALSE(head.AddLine(line)) << line;
    EXPECT_TRUE(head.Broken());
  }
  CHttpAnswerHead head;
  ASSERT_TRUE(head.AddLine("HTTP/1.1 200 OK\r\n"));
  const std::string filler = "X-Filler: " + std::string(100, 'x') + "\r\n";
  size_t lines = 0;
  while (head.AddLine(filler)) ++lines;
  EXPECT_TRUE(head.Broken());
  // Each filler is 112 bytes (10 + 100 + 2). `lines` counts the accepted ones and the added one is
  // the line that was refused, so the accepted fillers together must fit within the cap. The loop
  // above ends only because the head refuses a line.
  EXPECT_LE((lines + 1) * filler.size(), CHttpAnswerHead::kMaxHeadSize + filler.size());
  EXPECT_FALSE(head.Complete());
}

// Builds an answer with the same frame class the requests use. A non-empty `extra` goes in as
// attribute 999, which makes the answer longer. The bytes are copied into a string because the
// frame is gone on return.
std::string Answer(uint16_t code, std::initializer_list<std::pair<uint16_t, uint32_t>> attrs,
                   std::string extra = "") {
  CCommFrame frame(code, 7);
  for (auto [type, value] : attrs) frame.AddU32Attribute(type, value);
  if (!extra.empty()) frame.AddAttribute(999, extra.data(), static_cast<uint32_t>(extra.size()));
  uint32_t length = 0;
  const unsigned char* bytes = frame.GetFrameBuffer(length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// The pointer is good only while the string lives, so callers keep the answer in a variable or use
// the pointer within the same expression.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(BlockProtocol, StartAnswerNeedsStatusZeroAndASession) {
  // Attribute 100 is the status and 1605 the session. Both must be there and the status must be 0;
  // an additional attribute does no harm.
  struct {
    std::string answer;
    bool accepted;
    uint32_t session;
  } cases[] = {
      {Answer(3002, {{100, 0}, {1605, 77}}), true, 77},
      {Answer(3002, {{100, 0}, {1605, 78}}, "longer"), true, 78},
      {Answer(3002, {{100, 1}, {1605, 77}}), false, 0},
      {Answer(3002, {{100, 0}}), false, 0},
      {Answer(3002, {{1605, 77}}), false, 0},
  };
  for (const auto& c : cases) {
    uint32_t session = 0;
    EXPECT_EQ(ParseStartAnswer(Bytes(c.answer), c.answer.size(), session), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(session, c.session);
    }
  }
  // A length field that does not match what was read is not an answer.
  std::string a = Answer(3002, {{100, 0}, {1605, 77}});
  uint32_t session = 0;
  EXPECT_FALSE(ParseStartAnswer(Bytes(a), a.size() - 1, session));
}

TEST(BlockProtocol, AnswerLengthsBetween20BytesAnd64KiB) {
  // Makes a ten-byte frame header, all zero but for the length in bytes 6 to 9, highest byte
  // first: 65536 is 00 01 00 00.
  auto header = [](uint32_t length) {
    std::string h(10, '\0');
    h[6] = static_cast<char>(length >> 24);
    h[7] = static_cast<char>(length >> 16);
    h[8] = static_cast<char>(length >> 8);
    h[9] = static_cast<char>(length);
    return h;
  };
  // Both limits are inclusive, and 0 stands for a length that is refused.
  for (auto [length, want] : {std::pair<uint32_t, uint32_t>{20, 20},
                              {30, 30},
                              {65536, 65536},
                              {19, 0},
                              {10, 0},
                              {65537, 0},
                              {0xFFFFFFFF, 0}}) {
    const std::string h = header(length);
    EXPECT_EQ(AnswerLength(Bytes(h), h.size()), want) << length;
  }
  // With nine bytes the last byte of the length field has not arrived, so even a valid length
  // gives 0.
  EXPECT_EQ(AnswerLength(Bytes(header(20)), 9), 0u);
}

TEST(BlockProtocol, BlockAnswerFailsOnlyWithANonZeroStatus) {
  const std::string ok = Answer(3004, {{100, 0}});
  const std::string refused = Answer(3004, {{100, 3}});
  // No status at all, just ten bytes in another attribute. A block answer like this is accepted,
  // whereas a start answer without a status is refused.
  const std::string bare = Answer(3004, {}, "0123456789");
  EXPECT_TRUE(BlockAnswerAccepts(Bytes(ok), ok.size()));
  EXPECT_FALSE(BlockAnswerAccepts(Bytes(refused), refused.size()));
  EXPECT_TRUE(BlockAnswerAccepts(Bytes(bare), bare.size()));
}

TEST(BlockProtocol, FramesCarryTheirFields) {
  auto start = BuildStartFrame("dir\\a b.pdf", 5000);
  ASSERT_TRUE(start);
  std::string path;
  uint32_t size = 0, block = 0;
  EXPECT_EQ(start->GetCmdCode(), kCmdUploadStart);
  EXPECT_TRUE(start->GetStringAttribute(kAttrPath, path));
  EXPECT_EQ(path, "dir\\a b.pdf");
  EXPECT_TRUE(start->GetU32Attribute(kAttrFileSize, size) && size == 5000);
  EXPECT_TRUE(start->GetU32Attribute(kAttrBlockSize, block) && block == 4096);
  // 904 is what remains of 5000 bytes after one block of 4096.
  const std::string data(904, 'd');
  auto frame = BuildBlockFrame(9, 1, data.data(), 904);
  ASSERT_TRUE(frame);
  uint32_t length = 0;
  frame->GetFrameBuffer(length);
  // The frame header takes 10 bytes, each of two 32-bit attributes 10 (6 of attribute header and 4
  // of value), and the data attribute 6 plus its 904 bytes: 940 in all.
  EXPECT_EQ(length, 10u + 10 + 10 + 6 + 904);
}

}  // namespace
}  // namespace hoistway
