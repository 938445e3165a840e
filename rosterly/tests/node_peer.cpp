// A second node client in a process of its own, for the tests that need two users: logs in to
// the server on 127.0.0.1:16000 and writes every platform event its main window receives to a
// file, one a line, until a file named like it with ".stop" appears. It binds its tunnels to
// LOCAL and keeps its server list in a program folder of its own.
// Usage: node_peer USER PASSWORD EVENTS_FILE SERVER LOCAL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "lanyard/CommLayProxy.h"
#include "lanyard/LocalAddress.h"
#include "rosterly/Rosterly.h"
#include "rosterly/tests/node_rig.h"
#include "testing/gui_thread.h"
#include "testing/temp_folder.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string events = argv[3];
  morvex::test::TempFolder folder("node_peer");
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread runs yet
  setenv("MORVEX_PROGRAM_DIR", folder.Root().c_str(), 1);
  lanyard::SeedLocalAddress(argv[5]);
  std::FILE* out = std::fopen(events.c_str(), "w");
  if (out == nullptr) return 3;
  std::mutex lock;
  auto note = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  };
  CCommLayProxy* proxy = CCommLayProxy::instance();
  CNodeClient client;
  int rc = 0;
  {
    morvex::test::GuiThread gui(
        [&](plat::HWND, plat::UINT m, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
          if (m != CUIManager::kPlatformNotifyMessage) return std::nullopt;
          note(rosterly_test::DescribeEvent(w, l));
          return 0;
        });
    proxy->RegisiterMsgDispatchHwnd(gui.Window());
    client.Init(proxy);
    proxy->AddServer(argv[4], 16000);
    proxy->SetFirstConnServer(argv[4], 16000);
    if (proxy->StartUp(true) != 1) return 4;
    user_base_info info = rosterly_test::LoginRecord(argv[1], argv[2]);
    const int result = gui.Call([&] { return client.Login(info, 0, CNodeClient::kPumpWait); });
    note("login " + std::to_string(result));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!std::filesystem::exists(events + ".stop") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (result != CNodeClient::kLoggedInResult) rc = 5;
    proxy->RegisiterMsgDispatchHwnd(plat::HWND{});
    proxy->Shutdown();
  }
  std::fclose(out);
  return rc;
}
