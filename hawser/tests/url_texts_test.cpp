#include "hawser/url_texts.h"

#include <gtest/gtest.h>

namespace hawser {
namespace {

// "中文" in the system code page and in UTF-8.
const std::string kGbk = "\xD6\xD0\xCE\xC4";
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(UrlTexts, DecodeToAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%e4%b8%ad%E6%96%87.zip", kGbk + ".zip"},  // small letters decode like capitals
      {"ab%4", "ab"},                             // a '%' among the last two ends the text
      {"ab%", "ab"},
      {"%zz1", "%zz1"},                            // not an escape: kept
      {kGbk, kGbk},                                // already GBK: not read as UTF-8
      {"%E4%B8", "\xE4\xB8"},                      // a cut sequence stays as it is
      {"x%E4", "x\xE4"},                           // a lone lead byte is kept
      {"\xC3\xA9t\xC3\xA9", "\xA8\xA6t\xA8\xA6"},  // two-byte UTF-8 (é) has a GBK form too
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // no GBK form: kept, never cut
  };
  for (const Case& c : cases) EXPECT_EQ(UrlDecodeToAnsi(c.in), c.out) << c.in;
}

TEST(UrlTexts, EncodePathSendsUtf8Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/dir/a b.zip", "/dir/a%20b.zip"},  // a blank in the path proper
      {"/a b?q=c d", "/a%20b?q=c+d"},      // in the query a blank is '+'
      {"/a+b.zip", "/a%2Bb.zip"},          // a literal plus stays one
      {"/" + kGbk + ".mp3", "/%E4%B8%AD%E6%96%87.mp3"},
      {"/q?x=1&y=*_-.", "/q?x=1&y=*_-."},
      {"/%~#\x01", "/%25%7E%23%01"},
      {"/\xD6", "/%D6"},  // a lone lead byte at the end stays one byte
  };
  for (const Case& c : cases) EXPECT_EQ(UrlEncodePath(c.in), c.out) << c.in;
  EXPECT_EQ(AnsiToUtf8(kGbk), kUtf8);
  EXPECT_EQ(Utf8ToAnsi(kUtf8), kGbk);
}

TEST(UrlTexts, TaskUrlTakesAnEmbeddedUrl) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://a.test/f.zip", "http://a.test/f.zip"},
      {"http://a.test/go.php?u=http://b.test/f.zip&x=1", "http://b.test/f.zip"},
      {"http://a.test/go.php?u=HTTP://b.test/f.zip", "HTTP://b.test/f.zip"},
      {"http://a.test/go?u=http%3A%2F%2Fb.test%2Fg.zip%26k", "http://b.test/g.zip"},
      {"http://a.test/go?u=ftp://c.test/f.zip&y", "ftp://c.test/f.zip"},
      {"ftp://c.test/f.zip", "ftp://c.test/f.zip"},
      {"ftp://c.test/get?u=ftp://d.test/x", "ftp://c.test/get?u=ftp://d.test/x"},
      {"http://a/1?u=http://b/2&v=http://c/3&w", "http://c/3"},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskUrlOf(c.in), c.out) << c.in;
}

TEST(UrlTexts, FtpUrlParts) {
  auto anon = SplitFtpUrl("ftp://h.test/pub/dir/f.bin");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->user, "anonymous");
  EXPECT_EQ(anon->password, "guest@");
  EXPECT_EQ(anon->hostPort, "h.test");
  EXPECT_EQ(anon->directory, "/pub/dir/");
  EXPECT_EQ(anon->file, "f.bin");

  // A short host: the path is the first '/', not one searched from offset 9.
  auto shortHost = SplitFtpUrl("ftp://h/f");
  ASSERT_TRUE(shortHost);
  EXPECT_EQ(shortHost->directory, "/");
  EXPECT_EQ(shortHost->file, "f");

  // The password may hold '@' and ':'; the authority's last '@' ends the user information.
  auto user = SplitFtpUrl("ftp://me:p@ss:w@h.test:2121/a@b/f.bin");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "me");
  EXPECT_EQ(user->password, "p@ss:w");
  EXPECT_EQ(user->hostPort, "h.test:2121");
  EXPECT_EQ(user->directory, "/a@b/");

  for (const char* bad : {"ftp://h.test", "ftp://me@h.test/f", "ftp://me:pw@/f", "http://h/f",
                          "ftp://h.test/dir/f\r\nDELE x", "ftp://me\n:pw@h.test/f", "ftp://me:p\rw@h.test/f"})
    EXPECT_FALSE(SplitFtpUrl(bad)) << bad;
}

TEST(UrlTexts, TorrentHandOffNamesOnePlainFile) {
  std::string base, ext;
  UrlBaseAndExtension("http://h.test/d/f.torrent", &base, &ext);
  EXPECT_EQ(base, "f");
  EXPECT_EQ(ext, "torrent");
  EXPECT_TRUE(IsPlainFileName(base));
  UrlBaseAndExtension("http://h.test/a\\..\\..\\b.TORRENT", &base, &ext);
  EXPECT_EQ(ext, "torrent");
  EXPECT_FALSE(IsPlainFileName(base));
  for (const char* bad : {"", ".", "..", "a:b", "a\rb"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace hawser
