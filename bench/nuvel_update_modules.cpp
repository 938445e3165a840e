// Ten 10 MiB modules from nginx through the update check (module channel, progress dialog,
// the GUI thread pumping meanwhile) against curl fetching the same ten files. Printed as
// throughput: curl's time over ours, so above 1 is faster than curl.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/reader_update.h"
#include "nuvel/reader/update_handover.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/sync.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kModules = 10;
constexpr int kRounds = 5;

// Keys count from 1, so with ten modules the text runs from ModuleName_1=m1.dll to
// ModuleName_10=m10.dll, each with version 2. The names must match the files that main writes
// under mods/.
std::string Description(const std::string& verUrl) {
  std::string text = "[VerDisp]\r\nModeuls=" + std::to_string(kModules) + "\r\nVerURL=" + verUrl + "\r\n";
  for (int i = 1; i <= kModules; ++i)
    text += "ModuleName_" + std::to_string(i) + "=m" + std::to_string(i) + ".dll\r\nVerNo_" +
            std::to_string(i) + "=2\r\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads the platform when QApplication is constructed, so this has to be set before that.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  morvex::test::Sandbox box;
  morvex::test::TempFolder www("update-bench-www", "/dev/shm");
  for (int i = 1; i <= kModules; ++i)
    www.WriteFile("mods/m" + std::to_string(i) + ".dll", std::string(10 << 20, 'm'));
  morvex::test::StaticNginx nginx;
  if (!nginx.Start(www.Root())) {
    std::fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
    return 1;
  }
  // Written only once nginx runs, since the text carries the server's own URL.
  www.WriteFile("UpdVer10.txt", Description(nginx.Url("/mods")));
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  TFastDown hand(true), modules(true);
  hand.InitDownloader();
  modules.InitDownloader();
  // The trailing slash matters: curl's target names are appended to this string directly.
  const std::string prog = box.ProgramDir().string() + "/";
  // The applier's event, so that the check hands over at once.
  plat::HANDLE applier = plat::CreateEvent(nullptr, FALSE, FALSE, kUpdaterEventName);

  std::vector<double> oursRuns;
  for (int round = 0; round < kRounds; ++round) {
    TShakeHandConfig local, server;
    TReaderUpdate::Setup s;
    s.programDir = prog;
    s.local = &local;
    s.server = &server;
    s.moduleChannel = &modules;
    Clock::time_point start, end;
    s.onDialog = [&](TfmMessage& dialog) {
      start = Clock::now();
      // The dialog's earlier handler is kept by value, because this local is gone once onDialog
      // returns. It runs before the clock is read, so its redraw counts in our time.
      auto redraw = dialog.OnChanged;
      dialog.OnChanged = [&dialog, redraw, &end] {
        if (redraw) redraw();
        // A default time_point means the end is not yet set, so only the first change that shows
        // this text stops the clock.
        if (dialog.GetStatus() == "下载完毕，开始升级!" && end == Clock::time_point()) end = Clock::now();
      };
    };
    TReaderUpdate update(std::move(s));
    std::atomic<bool> fetched{false};
    // The description is fetched on a second thread while this one keeps pumping messages. The
    // join comes before Update, so the two threads never use `update` at once.
    std::thread fetch([&] {
      update.GetShakeHandConfigFile(hand, nginx.Url("/UpdVer10.txt"));
      fetched = true;
    });
    while (!fetched) TReaderUpdate::PumpingSleep(5);
    fetch.join();
    if (update.Update(false) != TReaderUpdate::Result::HandedOver) {
      std::fprintf(stderr, "the update did not go through\n");
      return 1;
    }
    oursRuns.push_back(std::chrono::duration<double>(end - start).count());
  }
  // One curl process takes ten pairs of -o and URL and fetches them one after another. Its
  // start-up is part of its time.
  std::vector<std::string> curl = {"curl", "-s"};
  for (int i = 1; i <= kModules; ++i) {
    curl.push_back("-o");
    curl.push_back(prog + "c" + std::to_string(i));
    curl.push_back(nginx.Url("/mods/m" + std::to_string(i) + ".dll"));
  }
  int code = 0;
  const double theirs = morvex::test::MedianSeconds(
      kRounds, [&] { return morvex::test::RunCommand(curl).exitCode; }, code);
  std::sort(oursRuns.begin(), oursRuns.end());
  // With five rounds the index is 2, the third smallest time, which is the median.
  const double ours = oursRuns[oursRuns.size() / 2];
  plat::CloseHandle(applier);
  std::printf("%d modules of 10 MiB: update check %.1f ms, curl %.1f ms (exit sum %d, medians of 5)\n",
              kModules, ours * 1e3, theirs * 1e3, code);
  // For example, 60 ms for curl over 50 ms for ours prints 1.20.
  std::printf("modules through the update dialog vs curl: %.2f\n", theirs / ours);
  return 0;
}
