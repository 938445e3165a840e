/*
 * Pins the exact text of the GET request a URL download sends, and what happens when that text
 * grows too long. Both tests call the static BuildRequest alone, so they need no task, connection
 * or folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "hawser/http_download_task.h"

namespace hawser {
namespace {

TEST(HttpDownloadRequest, LinesInTheirOrder) {
  // A range of -1 and an empty referer or cookie leave their lines out; 262144 asks for everything
  // from that byte on.
  struct Case {
    const char *host, *path;
    int64_t range;
    const char *referer, *cookie, *expected;
  } cases[] = {
      {"h.test", "/d/a b.zip", -1, "", "",
       "GET /d/a%20b.zip HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 1.1.4322)\r\n"
       "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"},
      {"h.test:8080", "/f", 262144, "http://r.test/", "k=v",
       "GET /f HTTP/1.1\r\nHost: h.test:8080\r\nAccept: */*\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 1.1.4322)\r\n"
       "Range: bytes=262144-\r\nReferer: http://r.test/\r\nCookie: k=v\r\n"
       "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CHttpDownLoadTask::BuildRequest(c.host, c.path, c.range, c.referer, c.cookie), c.expected);
}

TEST(HttpDownloadRequest, LongRequestsAreBuiltWholeUpToTheirLimit) {
  // Escaped characters triple a path: past 255 and 4096 it is still sent whole ...
  const std::string path = "/" + std::string(1500, '~');
  // Each ~ becomes the three characters %7E, so this path grows from 1501 to 4501 characters. With
  // 3000 of them it would be 9001, and the result is an empty string, not a cut request.
  std::string r = CHttpDownLoadTask::BuildRequest("h.test", path, -1, "", "");
  EXPECT_GT(r.size(), 4096u);
  EXPECT_NE(r.find("GET /%7E%7E"), std::string::npos);
  // ... and refused over the request limit.
  EXPECT_TRUE(CHttpDownLoadTask::BuildRequest("h.test", "/" + std::string(3000, '~'), -1, "", "").empty());
}

}  // namespace
}  // namespace hawser
