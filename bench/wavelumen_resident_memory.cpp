// The player control's resident memory over ten minutes of 720p: the whole control, its picture
// painted into a Qt window on Xvfb, beside the mpv program playing the same file with its X11
// output on the same display at the same time. Both are sampled every ten seconds; the control
// should stay flat after its first minute. The last line is the ratio of the peaks.
//   wavelumen_resident_memory [minutes]   (10 unless given; fewer for a quick look)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/wavelumen_xvfb_players.h"
#include "nuvel/widgets/message_loop.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/process_memory.h"
#include "testing/source_tree.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MiB(long kib) { return double(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path media =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("bench/make_long_media.sh")) / "film720p.mp4";
  wavelumen::bench::XvfbPlayers setup;
  if (!setup.Ready()) return 1;
  const morvex::test::Sandbox& box = setup.Box();
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;

  wavelumen::bench::ControlOnScreen screen(1288, 821);
  wavelumen::CWavelumenCtrl* ctrl = screen.ctrl;
  wavelumen::CControlWindow* window = screen.window;
  window->Players().OpenWithPlayer(media.string());

  morvex::test::ChildProcess mpv;
  if (!mpv.Start({"/usr/bin/mpv", "--no-config", "--really-quiet", "--vo=x11", "--ao=null",
                  "--geometry=1280x720", media.string()},
                 box.Path("mpv.log").string()))
    return std::fprintf(stderr, "mpv did not start\n"), 1;

  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  auto nextSample = start + std::chrono::seconds(10);
  long controlFirstMinute = 0, controlAfter = 0, controlLast = 0, mpvPeak = 0;
  auto& state = ctrl->state();
  while (Clock::now() < end && !(state.duration > 0 && state.position + 1 >= state.duration)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    TMessageLoopAdapter::Instance()->Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() < nextSample) continue;
    nextSample += std::chrono::seconds(10);
    const long own = morvex::test::ResidentKiB();
    const long other = morvex::test::ResidentKiBOf(mpv.Pid());
    const bool firstMinute = Clock::now() - start <= std::chrono::minutes(1);
    (firstMinute ? controlFirstMinute : controlAfter) =
        std::max(firstMinute ? controlFirstMinute : controlAfter, own);
    controlLast = own;
    mpvPeak = std::max(mpvPeak, other);
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("%4llds at %us: control %.1f MiB, mpv %.1f MiB\n", static_cast<long long>(at), state.position,
                MiB(own), MiB(other));
    std::fflush(stdout);
  }
  mpv.Stop();
  if (mpvPeak <= 0 || controlFirstMinute <= 0) return std::fprintf(stderr, "no samples\n"), 1;
  const long controlPeak = std::max(controlFirstMinute, controlAfter);
  std::printf(
      "%d min of 1280x720 MP4 on Xvfb, resident: control peak %.1f MiB (first minute %.1f, after it %.1f, "
      "last %.1f), mpv --vo=x11 peak %.1f MiB\n",
      minutes, MiB(controlPeak), MiB(controlFirstMinute), MiB(controlAfter), MiB(controlLast), MiB(mpvPeak));
  std::printf("control resident vs mpv x11: %.2f\n", double(controlPeak) / double(mpvPeak));
  return 0;
}
