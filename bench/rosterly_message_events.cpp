// Received instant messages turned into platform events at a pumping window: each frame 310 goes
// through the dispatcher to the window's thread, where the node client decodes it, fills the
// message record and sends event 310 (message 11112) to the main window. The peer, in the same
// run: the dispatcher delivering the same frames to an agent that does nothing, the cost every
// frame has before any service library looks at it.
// Last line: the node client's rate over the bare delivery's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/Dispatcher.h"
#include "platform/platform.h"
#include "rosterly/Rosterly.h"
#include "testing/gui_thread.h"

using namespace plat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 100000;
// Within what the dispatcher's queue holds.
constexpr int kBurst = 25000;

std::atomic<int> g_events{0};
size_t g_textBytes = 0;

// The main window: what a chat window keeps of each message.
std::optional<LRESULT> OnMessage(HWND, UINT m, WPARAM w, LPARAM l) {
  if (m != CUIManager::kPlatformNotifyMessage || w != 310) return std::nullopt;
  const auto* msg = reinterpret_cast<const instant_msg_info*>(l);
  g_textBytes += msg->text.size();
  g_events.store(g_events.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return 0;
}

// A message as a friend's client sends it: 203 and 243.
CCommFrame MessageFrame() {
  instant_msg_info m;
  rosterly::CopyGbkText(m.sender, sizeof m.sender, "bob");
  rosterly::CopyGbkText(m.receiver, sizeof m.receiver, "alice");
  rosterly::CopyGbkText(m.timeText, sizeof m.timeText, "2026-12-12 20:00:00");
  rosterly::CopyGbkText(m.extra, sizeof m.extra, "\xcb\xce\xcc\xe5,9,0,0,0");
  m.SetText("See you at the station at eight, the paper's page three has the map.");
  CCommFrame f(310, 1);
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  m.Encode(data, length);
  f.AddAttribute(203, data, length);
  m.EncodeExtra(data, length);
  f.AddAttribute(243, data, length);
  return f;
}

class NullAgent : public CDispatchAgent {
 public:
  int handle_input(const char*, uint32_t, void*) override {
    delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
  }
  std::atomic<int> delivered{0};
};

void WaitFor(const std::atomic<int>& counter, int n) {
  while (counter.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// Frames per second through the dispatcher to the window's thread, counted by `delivered`.
double Run(const CCommFrame& frame, const std::atomic<int>& delivered) {
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames;) {
    const int end = std::min(kFrames, i + kBurst);
    for (; i < end; ++i) d.Post(new CCommFrame(frame));
    WaitFor(delivered, end);
  }
  return kFrames / std::chrono::duration<double>(Clock::now() - t0).count();
}

double NodeClientRun(const CCommFrame& frame) {
  morvex::test::GuiThread w(OnMessage);
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->RegisiterMsgDispatchHwnd(w.Window());
  g_events = 0;
  double rate = 0;
  {
    CNodeClient client;
    client.Init(proxy);
    CFrameDispatcher::Instance().Start();
    rate = Run(frame, g_events);
    CFrameDispatcher::Instance().Stop();
  }
  proxy->RegisiterMsgDispatchHwnd(HWND());
  return rate;
}

double BareRun(const CCommFrame& frame) {
  morvex::test::GuiThread w;
  NullAgent agent;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  d.RegisterWindow(w.Window());
  d.RegisterCode(310, &agent);
  d.Start();
  const double rate = Run(frame, agent.delivered);
  d.Stop();
  d.RegisterWindow(HWND());
  d.Unregister(&agent);
  return rate;
}

}  // namespace

int main() {
  const CCommFrame frame = MessageFrame();
  // Warm-up of both paths, then three rounds taken in turns; the middle ratio counts.
  NodeClientRun(frame);
  BareRun(frame);
  double ratios[3], nodes[3], bares[3];
  for (int round = 0; round < 3; ++round) {
    nodes[round] = NodeClientRun(frame);
    bares[round] = BareRun(frame);
    ratios[round] = nodes[round] / bares[round];
    std::printf("round %d: events at the window %.0f/s, bare delivery %.0f/s\n", round + 1, nodes[round],
                bares[round]);
  }
  std::sort(ratios, ratios + 3);
  std::printf("%d frames 310 a round (%zu text bytes seen)\n", kFrames, g_textBytes);
  std::printf("message events vs bare dispatch: %.2f\n", ratios[1]);
  return 0;
}
