#include "rosterly/tests/node_rig.h"

#include <cstdio>

namespace rosterly_test {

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

NodeRig::~NodeRig() {
  if (started_) {
    proxy->RegisiterMsgDispatchHwnd(plat::HWND{});
    morvex::test::ShutdownUnderVirtualClock(clock_);
  }
}

bool NodeRig::Start(bool withServer, uint16_t control) {
  if (withServer) {
    sandbox.WriteFile("accounts.json", kAccounts);
    if (!em.Start({"--tcp-port", "16000", "--accounts", (sandbox.Root() / "accounts.json").string()}, control,
                  (sandbox.Root() / "emulator.log").string())) {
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
  proxy->AddServer("127.0.0.1", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  started_ = proxy->StartUp(true) == 1;
  return started_;
}

bool NodeRig::WaitContacted() {
  return Until([&] { return proxy->IsContacted(); }, 30000);
}

}  // namespace rosterly_test
