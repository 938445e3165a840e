// Trackers that redirect: the next tracker is announced to from the manager thread, where its
// name is looked up, and a chain of redirects ends after five.
#include "hawser/announce_redirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tests/connection_fixture.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using test::RecordingTask;

std::atomic<bool> g_lookupOffTestThread{false};
std::thread::id g_testThread;

bool NamedTracker(const std::string& host, uint32_t* addr) {
  if (host != "second.tracker.test") return false;
  if (std::this_thread::get_id() != g_testThread) g_lookupOffTestThread = true;
  *addr = htonl(INADDR_LOOPBACK);
  return true;
}

// Reads the request up to its blank line and answers with a redirect to `location`.
bool Redirect(test::LoopbackServer& server, int c, const std::string& location) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!test::WaitReady(c, POLLIN)) return false;
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    request.append(buf, size_t(n));
  }
  if (request.compare(0, 13, "GET /announce") != 0) return false;
  const bool ok = server.Write(c, "HTTP/1.0 302 Found\r\nLocation: " + location + "/announce\r\n\r\n");
  ::shutdown(c, SHUT_WR);
  return ok;
}

TEST(AnnounceRedirectTest, FiveRedirectsInARowAreFollowedFromTheManagerThread) {
  g_testThread = std::this_thread::get_id();
  SetHostResolver(NamedTracker);
  std::vector<RecordingTask*> made;
  Factories().hash = [&](const uint8_t h[20], const std::string&) {
    auto t = std::make_shared<RecordingTask>(h[0]);
    made.push_back(t.get());
    return t;
  };
  CTaskMgr mgr;
  mgr.StartDispatchers();
  uint8_t hash[20];
  std::memset(hash, 0x44, 20);
  ASSERT_NE(mgr.AddHashTask(hash, "", false), 0u);
  RecordingTask* task = made.back();
  std::vector<std::unique_ptr<test::LoopbackServer>> trackers;
  for (int i = 0; i < 7; ++i) trackers.push_back(std::make_unique<test::LoopbackServer>());
  auto target = [&](int i) {
    // One of them by a name, which only the manager thread may look up.
    const std::string host = i == 2 ? "second.tracker.test" : "127.0.0.1";
    return "http://" + host + ":" + std::to_string(trackers[size_t(i)]->Port());
  };
  ASSERT_TRUE(mgr.CreateConnection(kKindAnnounce, test::LoopbackPeer(trackers[0]->Port()), task));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const int c = trackers[size_t(i)]->Accept();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(Redirect(*trackers[size_t(i)], c, target(i + 1)));
    ASSERT_TRUE(PollUntil([&] { return task->Count("msg") == size_t(i + 1); }));
    if (i < kMaxAnnounceRedirects) {
      ASSERT_TRUE(PollUntil([&] { return mgr.ManagerJobCount() == 1; }));
      mgr.RunManagerJobs();
    }
  }
  // The sixth redirect in a row is not followed.
  EXPECT_EQ(mgr.ManagerJobCount(), 0u);
  EXPECT_LT(trackers[6]->Accept(300), 0);
  EXPECT_FALSE(g_lookupOffTestThread.load());
  mgr.StopDispatchers();
  Factories() = TaskFactory{};
  SetHostResolver(nullptr);
}

}  // namespace
}  // namespace hawser
