// The login to the rendezvous server over the shared UDP channel, against the emulated server on
// its real port in a network namespace, with time on the virtual clock. The checks run in the
// namespace's child process and report by exit code.
#include "hawser/rendezvous_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "platform/byte_order.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using test::RecordingTask;

constexpr char kOwnId[] = "RiV0222-logintester0";
constexpr uint16_t kListenPort = 26001;

bool OnlineWord(uint32_t* word) {
  uint8_t record[16] = {}, reply[20] = {};
  plat::PutLE32(record, sizeof record);
  plat::PutLE32(record + 4, 1);
  plat::PutLE32(record + 8, 1);
  if (SendCommand2(record, reply) != 1) return false;
  *word = plat::GetLE32(reply + 16);
  return true;
}

// Sends `bytes` to the engine's channel from a socket of its own on `from`.
void SendDatagram(const char* from, const std::vector<uint8_t>& bytes, uint16_t channelPort) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(from);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind the sending socket");
    std::abort();  // a datagram from the wrong address would prove nothing
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(channelPort);
  ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

// A login reply as the server sends it over UDP: exact length, result, address, port, interval.
std::vector<uint8_t> LoginReply(uint8_t result, const char* address, uint16_t port, size_t cut = 0) {
  std::vector<uint8_t> m(35, 0);
  plat::PutBE16(m.data() + 2, rdv::kLogin);
  std::memcpy(m.data() + 6, kOwnId, 20);
  m[26] = result;
  const uint32_t a = inet_addr(address);
  std::memcpy(m.data() + 27, &a, 4);
  plat::PutBE16(m.data() + 31, port);
  plat::PutBE16(m.data() + 33, 40);
  m.resize(m.size() - cut);
  plat::PutBE16(m.data(), uint16_t(m.size()));
  return m;
}

int LoginChecks() {
  test::RendezvousEmulator first("127.0.0.1", 8081), second("127.0.0.2", 8082);
  if (!first.Start() || !second.Start()) return 2;
  morvex::test::VirtualClockGuard clock;
  // The channel keeps the login in its dispatcher's once-a-second turns, and the keep-alive and
  // offline times count from the turn that acted: a turn skipped while a loaded machine kept the
  // thread from running would put them late.
  clock.MoveOnlyWhenIdle();

  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(8080);
  Engine().natType = 1;
  Engine().localIPv4 = inet_addr("10.1.2.3");
  Engine().listenPort = kListenPort;
  Engine().loginFlag = 0;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = kOwnId;
  }
  std::vector<RecordingTask*> made;
  test::RecordDownloads(made);
  CTaskMgr mgr;
  mgr.StartDispatchers();
  auto task = std::make_shared<CRendezvousTask>(mgr);
  // What waits on the clock runs beside a test thread that moves it. The stop queues the logouts
  // for the channel's sender thread and gives it a moment: the clock waits while that thread is
  // runnable, so that on a loaded machine the moment is not over before the thread has run.
  auto inVirtualTime = [&](const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    const bool ok = clock.AdvanceUntil([&] { return done.load(); }, 1000, 60000);
    worker.join();
    return ok;
  };
  uint32_t word = 99;
  // The checks; whatever they come to, the engine is stopped below.
  const int failed = [&]() -> int {
    if (task->Start() != 0) return 3;
    mgr.SetRendezvous(task, task.get());
    auto channel = task->Channel();
    if (!channel || channel->LocalPort() != kListenPort) return 4;
    auto until = [&](const std::function<bool()>& done, uint64_t limitMs) {
      return clock.AdvanceUntil(done, 1000, limitMs);
    };
    // The emulator answers in real time while the clock moves a second a step. A step taken while
    // an answer is on its way may pass the channel's re-send time-out (8 s), and the message sent
    // again counts as one more: where every message is answered, time moves on only once the
    // engine has the answer to what it sent last.
    auto answered = [&] { return PollUntil([&] { return channel->replyAwaited.load() == 0; }); };

    // ---- the first login: scrambled, reason 1, our fields; the reply carries the address seen ----
    if (!PollUntil([] { return IsLoggedIn(); })) return 10;
    if (first.Count(rdv::kSecureLogin) != 1) return 11;
    if (first.Command("lastbody 6001").find(" ok") == std::string::npos) return 12;
    if (first.Command("lasthex 6001").substr(0, 4) != "102c") return 13;
    if (first.LastByte(rdv::kSecureLogin, 26) != 1 || first.LastByte(rdv::kSecureLogin, 27) != 1) return 14;
    if (first.Command("lastbody 6001").substr(0, 40) !=
        test::HexOf(reinterpret_cast<const uint8_t*>(kOwnId), 20))
      return 15;
    if (Engine().publicIPv4 != inet_addr("127.0.0.1") || Engine().publicPort != htons(kListenPort)) return 16;
    if (task->LoginCount() != 1 || task->LoginPending()) return 17;
    if (!OnlineWord(&word) || word != 0) return 18;
    if (task->KeepAliveInterval() != 40000) return 19;

    // ---- keep-alives every interval while answered ----
    const uint64_t start = clock.Now();
    if (!until([&] { return answered() && first.Count(rdv::kKeepAlive) >= 3; }, 130000)) return 20;
    if (clock.Now() - start < 3 * 40000 || !IsLoggedIn()) return 21;
    if (first.Command("lasthex 1003").substr(0, 4) != "101e") return 22;

    // ---- silence: offline after three intervals, then a login every 10 s ----
    first.Command("mute on");
    const uint64_t muted = clock.Now();
    if (!until([] { return !IsLoggedIn(); }, 130000)) return 30;
    if (clock.Now() - muted < 120000 - 40000) return 31;  // the last answer may lie up to one interval back
    if (!OnlineWord(&word) || word != 1) return 32;
    const int logins = first.Count(rdv::kSecureLogin);
    const uint64_t offline = clock.Now();
    if (!until([&] { return first.Count(rdv::kSecureLogin) >= logins + 3; }, 40000)) return 33;
    if (clock.Now() - offline < 2 * 10000) return 34;
    // The next login is answered: the clock stands still from its going out until the engine has
    // the answer, or the re-send 10 s on would log in a second time.
    first.Command("mute off");
    const uint32_t attempts = channel->loginAttempts.load();
    if (!until([&] { return IsLoggedIn() || channel->loginAttempts.load() > attempts; }, 15000)) return 35;
    if (!PollUntil([] { return IsLoggedIn(); })) return 35;
    if (task->LoginCount() != 2) return 36;

    // ---- a keep-alive refused with our id: a new login with reason 2; with another id: nothing ----
    first.Command("udp 1003 result:1");
    const int before = first.Count(rdv::kSecureLogin);
    if (!until([&] { return answered() && first.Count(rdv::kSecureLogin) > before; }, 45000)) return 40;
    if (first.LastByte(rdv::kSecureLogin, 26) != 2) return 41;
    if (!PollUntil([] { return IsLoggedIn(); })) return 42;
    first.Command("udp 1003 reject-other");
    const int keepAlives = first.Count(rdv::kKeepAlive);
    if (!until([&] { return first.Count(rdv::kKeepAlive) > keepAlives + 1; }, 90000)) return 43;
    if (first.Count(rdv::kSecureLogin) != before + 1 || !IsLoggedIn()) return 44;

    // ---- forged and malformed datagrams change nothing ----
    SendDatagram("127.0.0.1", LoginReply(5, "127.0.0.9", 8080), kListenPort);  // not the server's port
    SendDatagram("127.0.0.2", LoginReply(1, "0.0.0.0", 0), kListenPort);       // not the server's address
    first.Command("push " + std::string("0023100100000000"));                  // length word says 35, 8 came
    first.Command("push 00201001");                                            // four bytes
    first.Command("push 0e5269766c6f2070726f746f636f6c00");                    // a peer's greeting
    const auto cut = LoginReply(5, "127.0.0.9", 8080, 4);  // a redirect cut before its port
    first.Command("push " + test::HexOf(cut.data(), cut.size()));
    first.Command("udp 6001 zero");
    const int zeroBefore = first.Count(rdv::kSecureLogin);
    task->SecureLogin(0);
    if (!PollUntil([&] { return first.Count(rdv::kSecureLogin) == zeroBefore + 1; })) return 50;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the refused reply has landed
    if (Engine().trackerAddress != inet_addr("127.0.0.1") || Engine().trackerPort != htons(8080)) return 51;
    if (!IsLoggedIn()) {
      // The refused redirect left the login pending; the next re-send is answered.
      if (!until([] { return IsLoggedIn(); }, 15000)) return 52;
    }

    first.Command("public 0.0.0.0 0");
    const int noAddressBefore = first.Count(rdv::kSecureLogin);
    task->SecureLogin(0);
    if (!PollUntil([&] { return first.Count(rdv::kSecureLogin) == noAddressBefore + 1; })) return 53;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the refused reply has landed
    if (Engine().publicIPv4 != inet_addr("127.0.0.1") || Engine().publicPort != htons(kListenPort)) return 54;
    first.Command("public seen");

    // ---- a redirect moves the login to the named server, in the form of the reply ----
    first.Command("udp 6001 redirect:127.0.0.2:8080");
    task->SecureLogin(0);
    if (!PollUntil([&] { return second.Count(rdv::kSecureLogin) == 1 && IsLoggedIn(); })) return 60;
    if (second.LastByte(rdv::kSecureLogin, 26) != 1) return 61;
    if (Engine().trackerAddress != inet_addr("127.0.0.2") ||
        !channel->IsServer(inet_addr("127.0.0.2"), htons(8080)))
      return 62;
    second.Command("udp 1001 redirect:127.0.0.1:8080");
    const int plainBefore = first.Count(rdv::kLogin);
    task->Login(0);
    if (!PollUntil([&] { return first.Count(rdv::kLogin) == plainBefore + 1 && IsLoggedIn(); })) return 63;
    if (first.Command("lasthex 1001").substr(0, 4) != "0022" || first.LastByte(rdv::kLogin, 26) != 1)
      return 64;
    if (Engine().trackerAddress != inet_addr("127.0.0.1")) return 65;

    // ---- connect orders: mode 0 dials the peer for its task once; a punch mode probes it ----
    uint8_t hash[20];
    std::memset(hash, 0x11, 20);
    if (!mgr.AddHashTask(hash, "", false)) return 70;
    RecordingTask* download = made.back();
    test::LoopbackServer peer;
    const std::string hashHex(40, '1');
    auto order = [&](const char* id, int mode, const char* ip, uint16_t udp, uint16_t tcp) {
      return first.Command("order " + hashHex + " " + id + " " + std::to_string(mode) + " " + ip + " " +
                           std::to_string(udp) + " " + std::to_string(tcp));
    };
    if (order("RiV0222-orderedpeer1", 0, "127.0.0.1", 0, peer.Port()) != "ok") return 71;
    if (peer.Accept() < 0) return 72;
    if (!PollUntil([&] { return download->ConnectionCount() == 1; })) return 73;
    order("RiV0222-orderedpeer1", 0, "127.0.0.1", 0, peer.Port());  // known id
    order("RiV0222-orderedpeer2", 0, "0.0.0.0", 0, peer.Port());    // no address
    first.Command("order " + std::string(40, '2') + " RiV0222-orderedpeer3 0 127.0.0.1 0 " +
                  std::to_string(peer.Port()));  // no such task
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in pa{};
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t pl = sizeof pa;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&pa), sizeof pa) != 0) return 79;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&pa), &pl);
    order("RiV0222-orderedpeer4", 2, "127.0.0.1", ntohs(pa.sin_port), 0);
    if (!test::WaitReady(probe, POLLIN)) return 74;
    uint8_t got[64];
    const ssize_t n = ::recv(probe, got, sizeof got, 0);
    ::close(probe);
    if (n != 6 || plat::GetBE16(got) != 6 || plat::GetBE16(got + 2) != rdv::kPunch) return 75;
    if (peer.Accept(300) >= 0 || download->ConnectionCount() != 1) return 76;

    // ---- the share list goes out with the channel's sequence ----
    const uint16_t sequence = task->SendShareList({hash});
    if (!PollUntil([&] { return first.Count(rdv::kShareList) == 1; })) return 80;
    const std::string shareHex = first.Command("lasthex 1017");
    if (shareHex.substr(0, 4) != "1033" || std::stoi(shareHex.substr(8, 4), nullptr, 16) != sequence)
      return 81;

    return 0;
  }();

  // ---- stop: three logouts, offline ----
  // The shut-down's order: the dispatchers stop, the channel's stays for the logouts. A failed
  // check comes here too, so that no engine thread runs on while the emulators and the clock go.
  const bool stopped = inVirtualTime([&] {
    mgr.StopDispatchers();
    StopRendezvous(mgr);
  });
  if (failed != 0) return failed;
  if (!stopped) return 90;
  // Three logouts; the channel's once-a-second timer may send the last one again while the
  // clock moves on during the stop.
  if (!PollUntil([&] { return first.Count(rdv::kLogout) >= 3; })) return 92;
  if (IsLoggedIn() || !OnlineWord(&word) || word != 1 || mgr.Rendezvous() || mgr.ChannelDispatcher())
    return 91;
  Factories() = TaskFactory{};
  return 0;
}

TEST(RendezvousTaskTest, LogsInKeepsTheLoginAndFollowsTheServerOnPort8080) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LoginChecks), 0);
}

// A manager that goes without a stop first (a host that quits without stopping the engine, a
// test that fails half-way) takes its dispatcher threads along before its tasks: those threads
// serve the tasks' sockets, and a socket names its task by plain pointer.
int GoneWithoutAStop() {
  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(8080);
  Engine().listenPort = kListenPort;
  const size_t before = RunningEngineThreads();
  {
    CTaskMgr mgr;
    mgr.StartDispatchers();
    auto task = std::make_shared<CRendezvousTask>(mgr);
    if (task->Start() != 0) return 2;
    mgr.SetRendezvous(task, task.get());
    if (RunningEngineThreads() <= before) return 3;  // the dispatchers and the channel's sender
  }
  if (RunningEngineThreads() != before) return 10;
  return 0;
}

TEST(RendezvousTaskTest, AManagerGoneWithoutAStopEndsItsDispatchersBeforeItsTasks) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(GoneWithoutAStop), 0);
}

// Peer lists over the rendezvous link come in pages; a query names the page it wants.
int PageChecks() {
  test::RendezvousEmulator emulator("127.0.0.1", 8081);
  if (!emulator.Start()) return 2;
  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(8080);
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = kOwnId;
  }
  for (const char* p : {"RiV0222-pagedpeer001 2 192.0.2.1 7001 10.0.0.1 7001",
                        "RiV0222-pagedpeer002 1 192.0.2.2 7002 10.0.0.2 7002",
                        "RiV0222-pagedpeer003 0 192.0.2.3 7003 10.0.0.3 7003"})
    emulator.Command(std::string("addpeer ") + p);
  emulator.Command("pagesize 2");
  std::vector<RecordingTask*> made;
  test::RecordDownloads(made);
  CTaskMgr mgr;
  mgr.StartDispatchers();
  uint8_t hash[20];
  std::memset(hash, 0x33, 20);
  if (!mgr.AddHashTask(hash, "", false)) return 3;
  RecordingTask* task = made.back();
  struct Page {
    uint8_t ask, next;
    size_t entries;
    const char* firstId;
  };
  const Page pages[] = {{0, 1, 2, "RiV0222-pagedpeer001"}, {1, 0xFF, 1, "RiV0222-pagedpeer003"}};
  size_t seen = 0;
  for (const Page& p : pages) {
    if (QueuePeerQuery(mgr, task, p.ask) != 0) return 10;
    mgr.ServiceRendezvousLink();
    if (!PollUntil([&] { return task->Count("msg") == seen + 1; })) return 11;
    test::OwnerEvent e = task->Events().back();
    ++seen;
    std::vector<uint8_t> msg(e.bytes.begin(), e.bytes.end());
    rdv::Unscramble(msg.data(), msg.size());
    uint8_t result = 9, next = 0;
    std::vector<rdv::PeerListEntry> entries;
    if (e.code != rdv::kPeerQuery || !rdv::ReadPeerList(msg.data(), msg.size(), &result, &next, &entries))
      return 12;
    if (result != 0 || next != p.next || entries.size() != p.entries) return 13;
    if (std::memcmp(entries[0].peerId, p.firstId, 20) != 0) return 14;
    if (!PollUntil([&] { return !mgr.RendezvousLink(); })) return 15;
  }
  // What the server got: the page value at 27 and the task number big-endian in word 2.
  const std::string received = emulator.Command("received");
  if (received.find("\"task\": " + std::to_string(task->TaskNumber())) == std::string::npos) return 16;
  mgr.StopDispatchers();
  Factories() = TaskFactory{};
  return 0;
}

TEST(RendezvousTaskTest, PeerListsArePagedOverTheLink) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(PageChecks), 0);
}

}  // namespace
}  // namespace hawser
