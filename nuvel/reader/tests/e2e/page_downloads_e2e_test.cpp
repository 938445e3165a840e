// The reader's page downloads end to end, in a network namespace: the operator emulator with
// its demo papers on port 16000, nginx on port 80 serving reportlab pages where the papers'
// addresses point, the core library loaded by name, the download library and both download
// threads. Logged in, the first paper's part list fills the core's queue and the background
// thread saves every page (state 10, listed in indexs.dat); then a page of the second paper is
// fetched on demand ahead of the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/page_downloads.h"
#include "platform/files.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/emulator_client.h"
#include "testing/gui_thread.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/static_nginx.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";
constexpr int kSaved = 10;

int IndexLines(const fs::path& file) {
  const std::string text = morvex::test::ReadWholeFile(file);
  int n = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

int DownloadEverything() {
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.WriteFile("bin/Morvex.ini", "[IPConfig]\r\nServerIP=127.0.0.1\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  CHECK_OR(morvex::test::MakeDemoPaperSite(sandbox.Path("www")), 2);
  morvex::test::StaticNginx nginx;
  CHECK_OR(nginx.Start(sandbox.Path("www"), "", 80), 3);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string(), "--papers",
                     "demo"},
                    16091, sandbox.Path("emulator.log").string()),
           4);

  TCoreProxy core;
  TfmMessage dialog;
  plat::HANDLE startup = plat::CreateEvent(nullptr, TRUE, TRUE, nullptr);
  std::unique_ptr<TPageDownloads> downloads;
  std::unique_ptr<TFastDown> background, immediate;
  std::atomic<int> subState{0};
  morvex::test::GuiThread gui(
      [&](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
        if (msg == 9913 && downloads) return downloads->OnDownIngMsg(w, l);
        if (msg == 9916 && downloads) return downloads->OnIMThreadQuit(w, l);
        return std::nullopt;
      });
  CHECK_OR(gui.Call([&] { return core.LoadCoreLibrary("Keelson.dll"); }), 5);
  CHECK_OR(gui.Call([&] { return core.Initialize(gui.Window().value, 1); }) == 1, 6);
  const int login = gui.Call([&] { return core.Login("alice", "apw", 0); });
  if (login != 16385)
    std::fprintf(stderr, "login %d\n%s\n%s\n", login, sandbox.ReadFile("emulator.log").c_str(),
                 sandbox.ReadFile("bin/traceclient.txt").c_str());
  CHECK_OR(login == 16385, 7);
  CHECK_OR(gui.Call([&] { return core.PaperInitialize(); }) == 1 && core.GetPaperCount() == 3, 8);
  gui.Run([&] {
    background = std::make_unique<TFastDown>(true);
    immediate = std::make_unique<TFastDown>(true);
    background->InitDownloader();
    immediate->InitDownloader();
    TPageDownloadsSetup s;
    s.core = &core;
    s.mainWnd = gui.Window();
    s.pageFolder = plat::GetProgramDir() + "pdf\\";  // GBK, as the reader keeps it
    s.dialog = &dialog;
    s.startupEvent = startup;
    s.background = background.get();
    s.immediate = immediate.get();
    s.writeLog = [&](const std::string& text) { core.WriteLog(text); };
    TNavigationHooks nav;
    nav.CurSubState = [&] { return subState.load(); };
    nav.SetCurSubState = [&](int v) { subState = v; };
    downloads = std::make_unique<TPageDownloads>(std::move(s), std::move(nav));
    downloads->StartBackground();
  });
  auto state = [&](int paper, int part) { return gui.Call([&] { return core.GetPartState(paper, part); }); };
  const fs::path pdf = sandbox.ProgramDir() / "pdf";

  // Every page of the first paper, in the background.
  CHECK_OR(gui.Call([&] { return core.ReqPaperDetail({101}); }), 10);
  CHECK_OR(morvex::test::PollUntil(
               [&] {
                 for (int part = 1; part <= 4; ++part)
                   if (state(101, part) != kSaved) return false;
                 return true;
               },
               std::chrono::seconds(60), std::chrono::milliseconds(20)),
           11);
  for (int part = 1; part <= 4; ++part) {
    const std::string name = "(" + std::to_string(part) + ")p" + std::to_string(part) + ".pdf";
    CHECK_OR(
        morvex::test::ReadWholeFile(pdf / "101" / name) ==
            morvex::test::ReadWholeFile(sandbox.Path("www/courier/0305/p" + std::to_string(part) + ".pdf")),
        12);
  }
  // The core writes the index just after it took the state.
  CHECK_OR(morvex::test::PollUntil([&] { return IndexLines(sandbox.ProgramDir() / "indexs.dat") == 4; }), 13);

  // A page of the second paper on demand: taken out of the queue and fetched at once.
  CHECK_OR(gui.Call([&] {
    if (!core.ReqPaperDetail({102})) return false;
    const std::string url = core.InsertToTop(102, 2);
    if (url.empty() || core.SetPartState(102, 2, 9, "") == 0) return false;
    subState = 1;
    return downloads->DownFileInMainThread(url, 102, 2);
  }),
           20);
  CHECK_OR(morvex::test::PollUntil([&] { return state(102, 2) == kSaved && state(102, 1) == kSaved; },
                                   std::chrono::seconds(60), std::chrono::milliseconds(20)),
           21);
  CHECK_OR(morvex::test::PollUntil([&] { return subState.load() == 0; }), 22);
  CHECK_OR(fs::file_size(pdf / "102" / "(2)p2.pdf") == fs::file_size(sandbox.Path("www/ledger/e/p2.pdf")),
           23);
  CHECK_OR(morvex::test::PollUntil([&] { return IndexLines(sandbox.ProgramDir() / "indexs.dat") == 6; }), 24);

  // Shutdown as the main window does it.
  const int left = gui.Call([&] {
    downloads->BeginShutdown();
    core.TerMinateURLQueneThread();
    downloads->AbortTransfers();
    const int n = downloads->AwaitThreads(2000);
    downloads.reset();
    background.reset();
    immediate.reset();
    core.Release();
    return n;
  });
  CHECK_OR(left == 0, 30);
  plat::CloseHandle(startup);
  return 0;
}

}  // namespace

TEST(PageDownloadsE2E, EveryPageSavedAndOneOnDemand) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(DownloadEverything), 0);
}
