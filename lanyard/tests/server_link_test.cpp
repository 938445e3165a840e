// The server link against the operator emulator, on the fixed ports inside a fresh network
// namespace: contact over TCP with the HTTP head, the server list learned from the answer,
// losses and notices as 2501/2502, and a stop and restart of the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/CommLayer.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/Request.h"
#include "lanyard/SystemInfo.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace {

using morvex::test::CountOf;
using morvex::test::NoticeRecorder;

// Counts the final time-outs of its requests.
class PendingOwner : public CResponseHander {
 public:
  RSPTYPE HandleRsp(const CCommFrame*, const CCommFrame*, unsigned long) override { return RSPTYPE{}; }
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame*) override { ++timeouts; }
  std::atomic<int> timeouts{0};
};

int ContactLossNoticeAndRestart() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  auto Eventually = [&](const std::function<bool()>& done) { return clock.AdvanceUntil(done, 100, 60000); };
  morvex::test::Emulator emu;
  CHECK_OR(emu.Start({"--tcp-port", "16000", "--tcp-port", "80", "--udp-port", "16000", "--servers",
                      "127.0.0.2:16000,127.0.0.3:16000", "--relay-direct", "127.0.0.9"},
                     16099, (sandbox.Root() / "emulator.log").string()),
           2);
  NoticeRecorder rec;
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->RegisterHandlerRange(2501, 2502, &rec);
  proxy->RegisterHandler(1310, &rec);
  proxy->AddServer("127.0.0.1", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  CHECK_OR(proxy->StartUp(true) == 1, 3);
  CHECK_OR(proxy->StartUp(true) == 0, 4);

  // Contact: 2502 once, CONTACT went out headed on 16000, the servers of the answer are kept.
  CHECK_OR(Eventually([&] { return CountOf(rec.Events(), "2502") == 1; }), 5);
  CHECK_OR(proxy->IsContacted(), 6);
  CHECK_OR(emu.CountFrames({"\"transport\": \"tcp\"", "\"code\": 103,", "\"headed\": true"}) == 1, 7);
  CHECK_OR(emu.CountFrames({"\"code\": 103,", "[2002, \"01\"]"}) == 1, 8);
  std::string list;
  Eventually([&] {
    list = std::filesystem::exists(sandbox.Path("bin/MorvexServer.ini"))
               ? sandbox.ReadFile("bin/MorvexServer.ini")
               : "";
    return list.find("ServerName_2") != std::string::npos;
  });
  if (list.find("ServerName_2=127.0.0.3") == std::string::npos) std::fprintf(stderr, "%s\n", list.c_str());
  CHECK_OR(list.find("ServerCount=3") != std::string::npos, 9);
  CHECK_OR(list.find("ServerName_2=127.0.0.3") != std::string::npos, 10);
  unsigned long mapAddr = 0;
  unsigned short mapPort = 0;
  proxy->GetMapAddr(mapAddr, mapPort);
  CHECK_OR(mapAddr == plat::inet_addr("127.0.0.1") && mapPort != 0, 11);
  // The handler of 2502 already reads the address of this contact.
  CHECK_OR(rec.MappedAtLinkUp().size() == 1 && rec.MappedAtLinkUp()[0] == mapAddr, 37);

  // The layer's own UDP socket listens on 17000 and passes what arrives there on.
  void* param = nullptr;
  CHECK_OR(proxy->QueryAdvanceInterface(3, &param) == 1, 30);
  unsigned char bound[2] = {};
  unsigned boundLen = 2;
  CHECK_OR(static_cast<CAbsParam*>(param)->GetParam(0, bound, &boundLen) && bound[0] == (17000 >> 8) &&
               bound[1] == (17000 & 0xFF),
           31);
  proxy->RegisterHandler(1003, &rec);
  {
    CCommFrame probe(1003, 77);
    uint32_t plen = 0;
    const unsigned char* pb = probe.GetFrameBuffer(plen);
    plat::SOCKET us = plat::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(17000);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    plat::sendto(us, pb, static_cast<int>(plen), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    plat::closesocket(us);
  }
  CHECK_OR(Eventually([&] { return CountOf(rec.Events(), "1003") == 1; }), 32);

  // A compressed frame from the server arrives inflated.
  CHECK_OR(emu.Command("compressed 1310").rfind("ok", 0) == 0, 12);
  CHECK_OR(Eventually([&] { return CountOf(rec.Events(), "1310") == 1; }), 13);

  // A request the server leaves unanswered fails when the link is lost.
  PendingOwner owner;
  CRequest* req = CRequest::BuildRequest(new CCommFrame(1306, 4242), static_cast<COMM_CONST::_cmd_code>(1307),
                                         &owner, 0, false);
  CHECK_OR(req != nullptr, 33);
  req->SendToRc();
  CHECK_OR(Eventually([&] { return emu.CountFrames({"\"code\": 1306,", "\"headed\": true"}) == 1; }), 34);
  CHECK_OR(owner.timeouts.load() == 0, 35);

  // The server drops the link: one 2501 with 601, then a new contact and 2502.
  rec.Clear();
  proxy->SetSysReady(true);
  CHECK_OR(emu.Command("drop").rfind("ok", 0) == 0, 14);
  CHECK_OR(Eventually([&] { return CountOf(rec.Events(), "2502") == 1; }), 15);
  auto ev = rec.Events();
  CHECK_OR(CountOf(ev, "2501/601") == 1, 16);
  CHECK_OR(!proxy->IsSysReady(), 17);
  CHECK_OR(emu.CountFrames({"\"code\": 103,"}) == 2, 18);
  CHECK_OR(owner.timeouts.load() == 1, 36);

  // Notice 351 with the kill attribute from the current server: 600, then the link closes (601),
  // and the agent stays stopped.
  rec.Clear();
  CHECK_OR(emu.Command("notice 351 kill").rfind("ok", 0) == 0, 19);
  CHECK_OR(Eventually([&] { return CountOf(rec.Events(), "2501/601") == 1; }), 20);
  ev = rec.Events();
  CHECK_OR(CountOf(ev, "2501/600") == 1, 21);
  const uint64_t quietUntil = clock.Now() + 2500;
  clock.AdvanceUntil([&] { return clock.Now() >= quietUntil; }, 100, 2500);
  CHECK_OR(emu.CountFrames({"\"code\": 103,"}) == 2, 22);

  // Stop and start again: a fresh link contacts the server.
  rec.Clear();
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 23);
  CHECK_OR(proxy->StartUp(true) == 1, 24);
  proxy->RegisterHandlerRange(2501, 2502, &rec);
  CHECK_OR(Eventually([&] { return emu.CountFrames({"\"code\": 103,"}) == 3; }), 25);
  CHECK_OR(Eventually([&] { return proxy->IsContacted(); }), 26);
  morvex::test::ShutdownUnderVirtualClock(clock);
  proxy->UnRegisterHandler(&rec);
  return 0;
}

TEST(ServerLink, ContactLossNoticeAndRestartAgainstTheEmulator) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ContactLossNoticeAndRestart), 0);
}

TEST(ServerLink, FacadeKeepsFifteenCharactersAndAnswersParams) {
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->SetE164Name("12345678901234567890");
  EXPECT_STREQ(proxy->GetE164Name(), "123456789012345");
  void* out = nullptr;
  EXPECT_EQ(proxy->QueryAdvanceInterface(7, &out), -1);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(proxy->QueryAdvanceInterface(3, &out), 1);
  auto* param = static_cast<CAbsParam*>(out);
  unsigned char port[2];
  unsigned len = 1;
  EXPECT_FALSE(param->GetParam(0, port, &len));
  len = 2;
  EXPECT_TRUE(param->GetParam(0, port, &len));
  EXPECT_EQ(len, 2u);
  CSystemInfo::Instance().Reset();
}

// The layer with two servers on port 16000, 127.0.0.1 first, then 127.0.0.2, its link notices
// going to `rec`; null when it does not start.
CCommLayProxy* StartWithTwoServers(NoticeRecorder& rec, bool tcp) {
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->RegisterHandlerRange(2501, 2502, &rec);
  proxy->AddServer("127.0.0.1", 16000);
  proxy->AddServer("127.0.0.2", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  return proxy->StartUp(tcp) == 1 ? proxy : nullptr;
}

// `ask`, a round trip to an emulator, at most once per `everyMs` of clock time: a clock moving
// in small steps over minutes would otherwise spend its real-time allowance on asking.
std::function<bool()> AskedEvery(const morvex::test::VirtualClockGuard& clock, uint64_t everyMs,
                                 std::function<bool()> ask) {
  return [&clock, everyMs, ask = std::move(ask), asked = false, last = uint64_t{0}]() mutable {
    if (asked && clock.Now() - last < everyMs) return false;
    asked = true;
    last = clock.Now();
    return ask();
  };
}

int UdpFailOverThenTcp() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  // The contact time-outs count the reactor's ticks: none may be skipped.
  clock.HoldForDueWaits();
  morvex::test::Emulator a, b;
  CHECK_OR(
      a.Start({"--tcp-port", "16000", "--udp-port", "16000"}, 16098, (sandbox.Root() / "a.log").string()), 2);
  // The second server answers only once the first is current, so that a busy machine cannot
  // let it win the first contact.
  CHECK_OR(b.Start({"--bind", "127.0.0.2", "--udp-port", "16000", "--mode", "silent"}, 16097,
                   (sandbox.Root() / "b.log").string()),
           3);
  NoticeRecorder rec;
  CCommLayProxy* proxy = StartWithTwoServers(rec, false);
  CHECK_OR(proxy != nullptr, 4);

  // Both servers are probed at once; the first answers and the link is up on UDP from port 30000.
  CHECK_OR(clock.AdvanceUntil([&] { return CountOf(rec.Events(), "2502") == 1; }, 100, 30000), 5);
  CHECK_OR(a.CountFrames({"\"transport\": \"udp\"", "\"code\": 103,", "30000]"}) >= 1, 6);
  const int probesOfB = b.CountFrames({"\"transport\": \"udp\"", "\"code\": 103,"});
  CHECK_OR(probesOfB >= 1, 7);
  // The second server comes alive and answers a probe once its ten minutes of rest are over.
  CHECK_OR(b.Command("mode normal").rfind("ok", 0) == 0, 17);
  CHECK_OR(clock.AdvanceUntil(
               AskedEvery(clock, 10000,
                          [&] {
                            return b.CountFrames({"\"transport\": \"udp\"", "\"code\": 103,"}) > probesOfB;
                          }),
               500, 700000),
           18);

  // Logged in, the current server falls silent: the other live server takes over, one 601.
  proxy->SetSysReady(true);
  CHECK_OR(a.Command("mode silent").rfind("ok", 0) == 0, 8);
  CHECK_OR(
      clock.AdvanceUntil(
          [&] { return CSystemInfo::Instance().GetLocation().serverAddr == plat::inet_addr("127.0.0.2"); },
          100, 60000),
      9);
  CHECK_OR(clock.AdvanceUntil([&] { return CountOf(rec.Events(), "2501/601") == 1; }, 100, 5000), 10);
  CHECK_OR(!proxy->IsSysReady(), 11);

  // Not logged in and no server answers: after ten silent tries the link goes over to TCP.
  CHECK_OR(b.Command("mode silent").rfind("ok", 0) == 0, 12);
  CHECK_OR(
      clock.AdvanceUntil(AskedEvery(clock, 1000,
                                    [&] {
                                      return a.CountFrames({"\"transport\": \"tcp\"", "\"code\": 103,"}) >= 1;
                                    }),
                         100, 120000),
      13);
  CHECK_OR(CountOf(rec.Events(), "2501/601") == 1, 14);
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 15);
  proxy->UnRegisterHandler(&rec);
  return 0;
}

TEST(ServerLink, UdpFailsOverToAnotherLiveServerThenGoesOverToTcp) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(UdpFailOverThenTcp), 0);
}

int TcpRotation() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  morvex::test::Emulator a16000, a80, b;
  CHECK_OR(
      a16000.Start({"--tcp-port", "16000", "--mode", "silent"}, 16096, (sandbox.Root() / "a1.log").string()),
      2);
  CHECK_OR(a80.Start({"--tcp-port", "80", "--mode", "silent"}, 16095, (sandbox.Root() / "a2.log").string()),
           3);
  CHECK_OR(
      b.Start({"--bind", "127.0.0.2", "--tcp-port", "16000"}, 16094, (sandbox.Root() / "b.log").string()), 4);
  // The detail lines, as a reader set to trace level 0 writes them.
  CTraceManager* trace = CTraceManager::Instance();
  trace->Open(morvex::test::GbkPath(sandbox.Path("traceclient.txt")).c_str(), 1);
  trace->SetTrace(1);
  trace->SetTraceLevel(0);
  NoticeRecorder rec;
  CCommLayProxy* proxy = StartWithTwoServers(rec, true);
  CHECK_OR(proxy != nullptr, 5);
  // A server that accepts and never answers: 16000, 16000 again as the HTTP try, 80 twice, then
  // the next server from 16000.
  CHECK_OR(clock.AdvanceUntil([&] { return CountOf(rec.Events(), "2502") == 1; }, 100, 200000), 6);
  CHECK_OR(a16000.CountFrames({"\"code\": 103,", "\"headed\": true"}) == 2, 7);
  CHECK_OR(a80.CountFrames({"\"code\": 103,", "\"headed\": true"}) == 2, 8);
  CHECK_OR(b.CountFrames({"\"code\": 103,"}) == 1, 9);
  // Each connect ended by its socket turning writable, and both kinds of contact time-out, each
  // with the state it came in.
  trace->SetTraceLevel(4);
  std::string lines;
  for (const char* file : {trace->GetBackupPath(), trace->GetLogPath()})
    if (std::filesystem::exists(plat::OsPath(file))) lines += morvex::test::ReadWholeFile(plat::OsPath(file));
  const auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++n;
    return n;
  };
  if (count("handle_canwrite handle ") < 5) std::fprintf(stderr, "%s\n", lines.c_str());
  CHECK_OR(count("handle_canwrite handle ") >= 5, 11);
  CHECK_OR(count("CTCPAdapter::OnTimeOutAfterConnected bIsHandShake : 0 , eConnState 1 \n") == 2, 12);
  CHECK_OR(count("CTCPAdapter::OnTimeOutAfterConnected bIsHandShake : 0 , eConnState 3 \n") == 2, 13);
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 10);
  proxy->UnRegisterHandler(&rec);
  return 0;
}

TEST(ServerLink, SilentServerIsTriedAsHttpAndOnPort80BeforeTheNextServer) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(TcpRotation), 0);
}

// Two other readers on this machine hold the server transport's UDP ports 30000 and 30001 and the
// layer's own 17000 and 17001: a third still starts with its reactor running and contacts the
// server, over TCP and over UDP.
struct TakenPortsCase {
  const char* name;
  bool tcp;
};

int ThirdReaderOnOneMachine(const TakenPortsCase& c) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  morvex::test::Emulator emu;
  CHECK_OR(emu.Start({"--tcp-port", "16000", "--udp-port", "16000"}, 16099,
                     (sandbox.Root() / "emulator.log").string()),
           2);
  std::vector<plat::SOCKET> held;
  for (uint16_t port : {30000, 30001, 17000, 17001}) {
    plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    CHECK_OR(plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0, 3);
    held.push_back(s);
  }
  NoticeRecorder rec;
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->RegisterHandlerRange(2501, 2502, &rec);
  proxy->AddServer("127.0.0.1", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  CHECK_OR(proxy->StartUp(c.tcp) == 1, 4);
  CHECK_OR(clock.AdvanceUntil([&] { return CountOf(rec.Events(), "2502") == 1; }, 100, 30000), 5);
  CHECK_OR(proxy->IsContacted(), 6);
  const char* transport = c.tcp ? "\"transport\": \"tcp\"" : "\"transport\": \"udp\"";
  CHECK_OR(emu.CountFrames({transport, "\"code\": 103,"}) >= 1, 7);
  // Ports of their own, which the system chose.
  const uint16_t udpPort = ntohs(CSystemInfo::Instance().LocalUdpPort());
  CHECK_OR(c.tcp || (udpPort != 30000 && udpPort != 30001 && udpPort != 0), 8);
  void* param = nullptr;
  CHECK_OR(proxy->QueryAdvanceInterface(3, &param) == 1, 9);
  unsigned char bound[2] = {};
  unsigned boundLength = 2;
  CHECK_OR(static_cast<CAbsParam*>(param)->GetParam(0, bound, &boundLength), 10);
  const unsigned ownPort = (bound[0] << 8) | bound[1];
  CHECK_OR(ownPort != 0 && ownPort != 17000 && ownPort != 17001, 11);
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 12);
  proxy->UnRegisterHandler(&rec);
  for (plat::SOCKET s : held) plat::closesocket(s);
  return 0;
}

TEST(ServerLink, ThirdReaderOnOneMachineStartsAndContacts) {
  const TakenPortsCase cases[] = {{"TCP", true}, {"UDP", false}};
  for (const TakenPortsCase& c : cases)
    EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return ThirdReaderOnOneMachine(c); }), 0) << c.name;
}

}  // namespace
