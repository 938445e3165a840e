// The rendezvous link against the emulated server on its real port, in a network namespace of
// its own. The checks run in the namespace's child process and report by exit code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"

namespace hawser {
namespace {

using test::RecordingTask;

constexpr uint16_t kControlPort = 8081;
constexpr char kOwnId[] = "RiV0222-linktester00";

// A plain peer query of `task`: length, type 0x1007, task number, own id, four more bytes.
std::vector<uint8_t> Query(uint32_t task, uint8_t tag) {
  std::vector<uint8_t> m(30, tag);
  m[0] = 0;
  m[1] = 30;
  m[2] = 0x10;
  m[3] = 0x07;
  m[4] = uint8_t(task >> 8);
  m[5] = uint8_t(task);
  std::memcpy(m.data() + 6, kOwnId, 20);
  return m;
}

int LinkChecks() {
  test::RendezvousEmulator emulator("127.0.0.1", kControlPort);
  if (!emulator.Start()) return 2;
  auto Command = [&](const std::string& line) { return emulator.Command(line); };

  Engine().trackerAddress = htonl(INADDR_LOOPBACK);
  Engine().trackerPort = htons(8080);
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = kOwnId;
  }
  std::vector<RecordingTask*> made;
  test::RecordDownloads(made);
  Factories().play = [&](PlayClass, const uint8_t h[20], const std::string&, const std::string&) {
    auto t = std::make_shared<RecordingTask>(h[0], kTaskPlay);
    made.push_back(t.get());
    return t;
  };
  CTaskMgr mgr;
  mgr.StartDispatchers();
  uint8_t hash[20];
  std::memset(hash, 0x11, 20);
  if (!mgr.AddHashTask(hash, "", false)) return 4;
  RecordingTask* task = made.back();
  std::memset(hash, 0x22, 20);
  if (!mgr.PlayMedia(hash, "clip.mp4", false)) return 5;
  RecordingTask* play = made.back();
  const uint32_t n = task->TaskNumber(), p = play->TaskNumber();
  auto linkGone = [&] { return morvex::test::PollUntil([&] { return !mgr.RendezvousLink(); }); };
  auto send = [&](uint32_t key, uint8_t tag) {
    auto q = Query(key, tag);
    if (mgr.QueueRendezvousMessage(q.data(), uint32_t(q.size()), uint16_t(key)) != 0) return false;
    mgr.ServiceRendezvousLink();
    return true;
  };

  // Same key refused while one waits; a message over 1024 bytes never queued.
  auto q = Query(n, 1);
  if (mgr.QueueRendezvousMessage(q.data(), 30, uint16_t(n)) != 0) return 10;
  if (mgr.QueueRendezvousMessage(q.data(), 30, uint16_t(n)) != 1) return 11;
  std::vector<uint8_t> big(1025, 0);
  if (mgr.QueueRendezvousMessage(big.data(), 1025, 999) != 1) return 12;

  // The answer reaches the task by its number, rebuilt with the inflated body; the link closes.
  mgr.ServiceRendezvousLink();
  if (!morvex::test::PollUntil([&] { return task->Count("msg") == 1; })) return 13;
  test::OwnerEvent e = task->Events().back();
  if (e.code != 0x1007 || e.bytes.size() != 6 + 3 + 33 + 4) return 14;
  if (uint8_t(e.bytes[0]) != 0 || uint8_t(e.bytes[1]) != e.bytes.size()) return 15;
  if (uint8_t(e.bytes[4]) != uint8_t(n >> 8) || uint8_t(e.bytes[5]) != uint8_t(n)) return 16;
  if (play->Count("msg") != 0) return 17;
  if (!linkGone()) return 18;
  if (Command("received").find(test::HexOf(q.data(), q.size())) == std::string::npos) return 19;

  // One request per link: the second waits for a link of its own, and the play task is found.
  if (!send(n, 2)) return 20;
  auto q2 = Query(p, 3);
  if (mgr.QueueRendezvousMessage(q2.data(), 30, uint16_t(p)) != 0) return 21;
  if (!morvex::test::PollUntil([&] { return task->Count("msg") == 2; })) return 22;
  if (!linkGone() || mgr.OutboxSize() != 1) return 23;
  mgr.ServiceRendezvousLink();
  if (!morvex::test::PollUntil([&] { return play->Count("msg") == 1; })) return 24;
  if (Command("links") != "3") return 25;

  // Answers that reach nobody or cannot be read are dropped with their link.
  for (const char* action : {"task:999", "oversize", "corrupt", "bomb", "short", "close"}) {
    Command(std::string("script ") + action);
    if (!send(n, 4)) return 30;
    if (!linkGone()) return 31;
    if (task->Count("msg") != 2 || play->Count("msg") != 1) return 32;
  }

  // Two answers in one read: one is handed on, the rest dropped.
  Command("script double");
  if (!send(n, 5)) return 40;
  if (!morvex::test::PollUntil([&] { return task->Count("msg") == 3; })) return 41;
  if (!linkGone()) return 42;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (task->Count("msg") != 3) return 43;

  // A silent server keeps the link (its life limit is the timer's), a slow one is waited for.
  Command("script silence");
  if (!send(n, 6)) return 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto link = mgr.RendezvousLink();
  if (!link || !link->IsOpen() || task->Count("msg") != 3) return 51;
  mgr.CloseRendezvousLink();
  Command("script delay:300");
  if (!send(n, 7)) return 52;
  if (!morvex::test::PollUntil([&] { return task->Count("msg") == 4; })) return 53;

  mgr.StopDispatchers();
  Factories() = TaskFactory{};
  return 0;
}

TEST(RendezvousLinkTest, AgainstTheEmulatedServerOnPort8080) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LinkChecks), 0);
}

}  // namespace
}  // namespace hawser
