// Callbacks that block, as one does that opens a modal window: the layer goes on meanwhile. The
// link runs over UDP against the operator emulator, on its fixed ports inside a fresh network
// namespace, on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/Request.h"
#include "lanyard/RequestMgr.h"
#include "platform/sync.h"
#include "scrivener/TraceManager.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace {

using morvex::test::CountOf;
using morvex::test::NoticeRecorder;

// Request codes the emulator answers (reply = code + 1) and one it leaves unanswered.
constexpr uint16_t kAnswered = 1306;
constexpr uint16_t kAnsweredToo = 1308;
constexpr uint16_t kUnanswered = 1502;
constexpr uint16_t kPushed = 1310;

enum class Blocks { kReply, kTimeOut, kAgent };

// Owner and agent at once; records, in order, what reached it.
class Recorder : public CResponseHander, public CDispatchAgent {
 public:
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame*, unsigned long) override {
    Note("reply " + std::to_string(request->GetCmdCode()));
    if (onReply) onReply(*request);
    return 1;
  }
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame* request) override {
    Note("timeout " + std::to_string(request->GetCmdCode()));
    if (onTimeOut) onTimeOut();
  }
  int handle_input(const char* frame, uint32_t length, void*) override {
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(frame, length));
    Note("agent " + std::to_string(f ? f->GetCmdCode() : 0));
    if (onAgent) onAgent();
    return 0;
  }
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back(what);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

  std::function<void(const CCommFrame&)> onReply;
  std::function<void()> onTimeOut;
  std::function<void()> onAgent;

 private:
  std::mutex m_;
  std::vector<std::string> seen_;
};

CRequest* Request(uint16_t code, CResponseHander* owner) {
  return CRequest::BuildRequest(new CCommFrame(code, static_cast<uint32_t>(GetSerialNumber())),
                                static_cast<COMM_CONST::_cmd_code>(code + 1), owner, 0, false);
}

// The layer linked over UDP to the emulator (which also listens on TCP), contacted.
struct Link {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  std::function<bool(const std::function<bool()>&)> Eventually = [this](const std::function<bool()>& done) {
    return clock.AdvanceUntil(done, 100, 60000);
  };
  morvex::test::Emulator emu;
  NoticeRecorder notices;
  CCommLayProxy* proxy = CCommLayProxy::instance();

  ~Link() { proxy->UnRegisterHandler(&notices); }
  // 0, or the number of the step that failed.
  int Start() {
    CHECK_OR(emu.Start({"--udp-port", "16000", "--tcp-port", "16000", "--answer", "1306,1308"}, 16099,
                       (sandbox.Root() / "emulator.log").string()),
             2);
    proxy->RegisterHandlerRange(2501, 2502, &notices);
    proxy->AddServer("127.0.0.1", 16000);
    proxy->SetFirstConnServer("127.0.0.1", 16000);
    CHECK_OR(proxy->StartUp(false) == 1, 3);
    CHECK_OR(Eventually([&] { return CountOf(notices.Events(), "2502") == 1; }), 4);
    return 0;
  }
};

int BlockingCallback(Blocks kind) {
  Link link;
  if (const int failed = link.Start()) return failed;
  Recorder blocker, other;
  // Logged in: keep-alives go out every five seconds.
  link.proxy->SetSysReady(true);

  // The callback blocks until the test lets it go, as a modal window would.
  plat::HANDLE entered = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  plat::HANDLE release = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto Block = [&] {
    plat::SetEvent(entered);
    plat::WaitForSingleObject(release, plat::INFINITE);
    blocker.Note("returned");
  };
  switch (kind) {
    case Blocks::kReply:
      blocker.onReply = [&](const CCommFrame&) { Block(); };
      Request(kAnswered, &blocker)->SendToRc();
      break;
    case Blocks::kTimeOut:
      blocker.onTimeOut = Block;
      Request(kUnanswered, &blocker)->SendToRc();
      break;
    case Blocks::kAgent:
      blocker.onAgent = Block;
      link.proxy->RegisterHandler(kPushed, &blocker);
      CHECK_OR(link.emu.Command("compressed 1310").rfind("ok", 0) == 0, 5);
      break;
  }
  CHECK_OR(link.Eventually([&] { return plat::WaitForSingleObject(entered, 0) == plat::WAIT_OBJECT_0; }), 6);

  // Meanwhile: a request from another thread is sent and its send returns, the timer resends an
  // unanswered one, keep-alives go out, and the answer to the first is received and queued.
  const int keepAlives = link.emu.CountFrames({"\"code\": 101,"});
  std::atomic<bool> sent{false};
  std::string unanswered;
  std::thread second([&] {
    Request(kAnsweredToo, &other)->SendToRc();
    CRequest* r = Request(kUnanswered, &other);
    unanswered = "\"serial\": " + std::to_string(GetReqFrmID(r)) + ",";
    r->SendToRc();
    sent = true;
  });
  CHECK_OR(link.Eventually([&] { return sent.load(); }), 7);
  second.join();
  CHECK_OR(link.Eventually([&] { return link.emu.CountFrames({"\"code\": 1502,", unanswered}) >= 3; }), 8);
  CHECK_OR(link.Eventually([&] { return link.emu.CountFrames({"\"code\": 101,"}) >= keepAlives + 2; }), 9);
  CHECK_OR(link.Eventually([&] { return CFrameDispatcher::Instance().QueuedCount() >= 1; }), 10);
  // The table can be changed from another thread while an agent blocks.
  Recorder passer;
  link.proxy->RegisterHandler(kPushed, &passer);
  link.proxy->UnRegisterHandler(&passer);
  CHECK_OR(other.Seen().empty(), 11);

  // Let go: what waited is delivered, after the blocked callback returned.
  plat::SetEvent(release);
  CHECK_OR(link.Eventually([&] { return CountOf(other.Seen(), "reply 1308") == 1; }), 12);
  const auto seen = blocker.Seen();
  CHECK_OR(!seen.empty() && seen.back() == "returned", 13);

  // A stop ends what is still pending, without calling anyone.
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(link.clock), 14);
  CHECK_OR(CRequestMgr::Instance().PendingCount() == 0, 15);
  CHECK_OR(CountOf(other.Seen(), "timeout 1502") == 0, 16);
  link.proxy->UnRegisterHandler(&blocker);
  return 0;
}

TEST(BlockingCallback, ReplyHandlerBlocksWhileTheLayerGoesOn) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return BlockingCallback(Blocks::kReply); }), 0);
}

TEST(BlockingCallback, TimedOutRequestsCallbackBlocksWhileTheLayerGoesOn) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return BlockingCallback(Blocks::kTimeOut); }), 0);
}

TEST(BlockingCallback, AgentBlocksWhileTheLayerGoesOn) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return BlockingCallback(Blocks::kAgent); }), 0);
}

// A reply handler that sets a proxy (which takes the reactor's dispatch lock) and sends a new
// request, while the timer scans and the link reads.
int ProxyAndRequestFromAReplyHandler() {
  Link link;
  if (const int failed = link.Start()) return failed;
  Recorder owner;
  // Requests the timer keeps resending meanwhile.
  for (int i = 0; i < 3; ++i) Request(kUnanswered, &owner)->SendToRc();
  owner.onReply = [&](const CCommFrame& request) {
    if (request.GetCmdCode() != kAnswered) return;
    // No proxy server: the link goes over to TCP without one.
    link.proxy->SetProxy(0, "", 0, nullptr, nullptr);
    Request(kUnanswered, &owner)->SendToRc();
    owner.Note("returned");
  };
  Request(kAnswered, &owner)->SendToRc();
  CHECK_OR(link.Eventually([&] { return CountOf(owner.Seen(), "returned") == 1; }), 5);
  // The link goes on over TCP and answers there.
  CHECK_OR(link.Eventually([&] {
    return link.emu.CountFrames({"\"transport\": \"tcp\"", "\"code\": 103,"}) >= 1;
  }),
           6);
  CHECK_OR(link.Eventually([&] { return link.proxy->IsContacted(); }), 8);
  Request(kAnsweredToo, &owner)->SendToRc();
  CHECK_OR(link.Eventually([&] { return CountOf(owner.Seen(), "reply 1308") == 1; }), 9);
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(link.clock), 7);
  return 0;
}

TEST(BlockingCallback, ReplyHandlerSetsAProxyAndSendsARequestWithoutDeadlock) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ProxyAndRequestFromAReplyHandler), 0);
}

}  // namespace
