/*
 * Exercises URL splitting on its own, then the whole fetch against a Python listener that serves a
 * single connection on loopback. A network case starts the listener, which publishes its port
 * through a file, and then fetches from that port into a small buffer. The negative results keep
 * failures apart: -2 for a URL that cannot be split, -3 for a name that does not resolve, -4 for a
 * port nobody listens on and -6 for a filled buffer.
 */
#include "kindler/http_get.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket.h"
#include "testing/test_support.h"

namespace kindler {
namespace {

TEST(HttpGet, SplitsUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080/down.0.0?metafile=&folder=", true, "127.0.0.1", "8080",
       "/down.0.0?metafile=&folder="},
      {"http://example.invalid/", true, "example.invalid", "80", "/"},
      {"http://h:81", true, "h", "81", ""},
      {"x:/y://h/p", true, "h", "80", "/p"},
      {"http://hostonly", false, "", "", ""},
      {"no scheme", false, "", "", ""},
      {"http:/one-slash/", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    HttpUrlParts p;
    ASSERT_EQ(SplitHttpUrl(c.url, p), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
  }
}

// A listener in Python that writes what it received to a file and answers with `reply`.
struct PythonListener {
  // Declared before the process and so destroyed after it: the script's folder outlives the
  // process that uses it.
  morvex::test::TempFolder folder{"kindler-http"};
  morvex::test::ChildProcess process;
  int port = 0;
  std::string Received() const { return folder.ReadFile("request.bin"); }
};

void StartListener(PythonListener& l, const std::string& reply, bool silent) {
  std::string script = R"PY(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1] + "/port", "w").write(str(s.getsockname()[1]))
c, _ = s.accept()
data = b""
while not data.endswith(b"\r\n\r\n"):
    chunk = c.recv(4096)
    if not chunk: break
    data += chunk
open(sys.argv[1] + "/request.bin", "wb").write(data)
if sys.argv[3] == "silent":
    time.sleep(30)
c.sendall(sys.argv[2].encode())
c.close()
)PY";
  l.folder.WriteFile("listener.py", script);
  ASSERT_TRUE(l.process.Start({"/usr/bin/python3", l.folder.Path("listener.py").string(),
                               l.folder.Root().string(), reply, silent ? "silent" : "answer"},
                              l.folder.Path("listener.log").string()));
  ASSERT_TRUE(morvex::test::PollUntil([&] { return std::filesystem::exists(l.folder.Path("port")); }));
  // The script's open() creates the file before the number is written, so existing is not enough:
  // std::stoi would throw on a file that is still empty.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return !l.folder.ReadFile("port").empty(); }));
  l.port = std::stoi(l.folder.ReadFile("port"));
}

TEST(HttpGet, SendsTheRequestAndReadsTheReply) {
  PythonListener l;
  StartListener(l, "HTTP/1.1 200 OK\r\n\r\nfine", false);
  char buf[64] = {};
  size_t got = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(l.port) + "/down.0.0?metafile=&folder=";
  EXPECT_EQ(HttpGet(url, buf, sizeof buf, 5000, &got), 0);
  EXPECT_EQ(std::string(buf, got), "HTTP/1.1 200 OK\r\n\r\nfine");
  // The listener writes request.bin before it sends its reply, so the file is complete once the
  // reply has arrived.
  EXPECT_EQ(l.Received(),
            "GET /down.0.0?metafile=&folder= HTTP/1.1\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nAccept: */*\r\n"
            "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(HttpGet, AReplyThatFillsTheBufferIsReported) {
  PythonListener l;
  StartListener(l, "0123456789", false);
  // Exactly as long as the reply: ten bytes into ten give -6 although nothing was cut off, so a
  // reply must be shorter than its buffer.
  char buf[10];
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(l.port) + "/", buf, sizeof buf, 5000), -6);
}

TEST(HttpGet, ASilentPeerEndsWithTheReceiveTimeOut) {
  PythonListener l;
  StartListener(l, "", true);
  char buf[16];
  // Starts at a value the call cannot leave by chance, so the 0 below shows that HttpGet set it.
  size_t got = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(l.port) + "/", buf, sizeof buf, 300, &got), 0);
  EXPECT_EQ(got, 0u);
  // The listener stays silent for 30 s, so ending within 10 s shows that the 300 ms limit ended
  // the wait and not the peer's close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpGet, Failures) {
  char buf[8];
  EXPECT_EQ(HttpGet("", buf, sizeof buf, 100), -2);
  EXPECT_EQ(HttpGet("http://nohostend", buf, sizeof buf, 100), -2);
  // Fails each name without asking the machine's DNS; it is taken out again before the connection
  // case.
  plat::SetResolver([](const std::string&, uint32_t*) { return 11001; });
  EXPECT_EQ(HttpGet("http://unknown.invalid/", buf, sizeof buf, 100), -3);
  plat::SetResolver(nullptr);
  int port = morvex::test::FreeLoopbackPort();
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(port) + "/", buf, sizeof buf, 1000), -4);
}

}  // namespace
}  // namespace kindler
