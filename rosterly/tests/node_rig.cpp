/*
 * Brings up a client and its communication layer for a test, with an emulator if asked, and takes
 * the layer down again. Start creates the GUI window before the layer runs, so that notifications
 * have a receiver; the window procedure turns them into texts and adds them to the shared event
 * log. Tests then wait through Until, which moves the virtual clock if there is one and polls in
 * real time otherwise.
 */
#include "rosterly/tests/node_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lanyard/LocalAddress.h"
#include "testing/poll_until.h"

namespace rosterly_test {

// The value is a pointer for the four codes with a case of their own and is read during the call;
// for other codes it is logged as a plain number.
std::string DescribeEvent(plat::WPARAM code, plat::LPARAM value) {
  const std::string prefix = std::to_string(code) + "/";
  switch (code) {
    case 2001:
      return prefix + reinterpret_cast<const char*>(value);
    case 310: {
      const auto* m = reinterpret_cast<const instant_msg_info*>(value);
      return prefix + m->sender + ">" + m->Text();
    }
    case 315: {
      const auto* r = reinterpret_cast<const FriendRequestRecord*>(value);
      return prefix + r->firstName + "," + r->secondName + "," + std::to_string(r->operation) + "," + r->text;
    }
    case 317: {
      const auto* r = reinterpret_cast<const FriendAnswerRecord*>(value);
      return prefix + r->firstName + "," + r->secondName + "," + std::to_string(r->accepted);
    }
    default:
      return prefix + std::to_string(static_cast<long>(value));
  }
}

// The window is unregistered and the layer shut down while the GUI thread still exists, since
// members are destroyed after this body.
NodeRig::~NodeRig() {
  if (started_) {
    proxy->RegisiterMsgDispatchHwnd(plat::HWND{});
    if (clock_ != nullptr) {
      morvex::test::ShutdownUnderVirtualClock(*clock_);
    } else {
      proxy->Shutdown();
    }
  }
}

bool NodeRig::Start(bool withServer, uint16_t control) {
  if (withServer) {
    sandbox.WriteFile("accounts.json", kAccounts);
    std::vector<std::string> args = {"--tcp-port", "16000", "--accounts",
                                     (sandbox.Root() / "accounts.json").string()};
    args.insert(args.end(), emulatorArgs.begin(), emulatorArgs.end());
    if (!em.Start(args, control, (sandbox.Root() / "emulator.log").string())) {
      return false;
    }
  }
  gui_ = std::make_unique<morvex::test::GuiThread>(
      [this](plat::HWND, plat::UINT m, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
        if (m != CUIManager::kPlatformNotifyMessage) return std::nullopt;
        events.Add(DescribeEvent(w, l));
        return 0;
      });
  proxy->RegisiterMsgDispatchHwnd(gui_->Window());
  client.Init(proxy);
  if (!localAddr.empty()) lanyard::SeedLocalAddress(localAddr);
  proxy->AddServer(serverHost.c_str(), 16000);
  proxy->SetFirstConnServer(serverHost.c_str(), 16000);
  // Kept for the destructor, which skips the shutdown when the layer did not start.
  started_ = proxy->StartUp(true) == 1;
  return started_;
}

bool NodeRig::Until(const std::function<bool()>& done, uint64_t limitMs) {
  if (clock_ != nullptr) return clock_->AdvanceUntil(done, 50, limitMs);
  return morvex::test::PollUntil(done, std::chrono::milliseconds(std::min<uint64_t>(limitMs, 30000)),
                                 std::chrono::milliseconds(10));
}

bool NodeRig::WaitContacted() {
  return Until([&] { return proxy->IsContacted(); }, 30000);
}

}  // namespace rosterly_test
