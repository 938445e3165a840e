// The player control's picture on an X display: the CPU of playing a 60 s 640x360 MP4 through the
// whole control, its picture painted into a Qt window on Xvfb, against the mpv program drawing the
// same file with its plain X11 output on the same display, in the same run. The last line is the
// ratio.
#include <sys/resource.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/wavelumen_xvfb_players.h"
#include "nuvel/widgets/message_loop.h"
#include "testing/fixture_cache.h"
#include "testing/source_tree.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Playing the 60 s clip takes about that long; past this the control is stuck, not slow.
constexpr auto kPlayLimit = std::chrono::seconds(180);
constexpr const char* kMpvLimitSeconds = "180";

// The control's CPU for the whole clip; negative when it did not reach the end within the limit.
double ControlCpu(const fs::path& media) {
  wavelumen::bench::ControlOnScreen screen(648, 441);
  wavelumen::CWavelumenCtrl* ctrl = screen.ctrl;
  wavelumen::CControlWindow* window = screen.window;
  const double start = CpuSeconds(RUSAGE_SELF);
  window->Players().OpenWithPlayer(media.string());
  auto& state = ctrl->state();
  const auto deadline = std::chrono::steady_clock::now() + kPlayLimit;
  while (!(state.duration > 0 && state.playState == wavelumen::kPlaying &&
           state.position + 1 >= state.duration)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr,
                   "the control did not play to the end within %lld s (state %d, position %.1f of %.1f s)\n",
                   static_cast<long long>(kPlayLimit.count()), int(state.playState), double(state.position),
                   double(state.duration));
      return -1;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    TMessageLoopAdapter::Instance()->Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double used = CpuSeconds(RUSAGE_SELF) - start;
  return used;
}

// The mpv program, a child: its CPU from the children's account.
double MpvCpu(const fs::path& media) {
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const std::string command =
      std::string("timeout ") + kMpvLimitSeconds +
      " /usr/bin/mpv --no-config --really-quiet --vo=x11 --ao=null --geometry=640x360 '" + media.string() +
      "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;  // NOLINT(concurrency-mt-unsafe, cert-env33-c)
  return CpuSeconds(RUSAGE_CHILDREN) - before;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("outside/mediaplayers/tests/make_media.sh")) /
      "clip640x360.mp4";
  wavelumen::bench::XvfbPlayers setup;
  if (!setup.Ready()) return 1;
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;

  const double control = ControlCpu(media);
  if (control < 0) return 1;
  const double alone = MpvCpu(media);
  if (alone <= 0) return std::fprintf(stderr, "mpv did not play the file within %s s\n", kMpvLimitSeconds), 1;
  std::printf("60 s of 640x360 MP4 on Xvfb, CPU: control %.2f s, mpv --vo=x11 %.2f s\n", control, alone);
  std::printf("control picture cpu vs mpv x11: %.2f\n", control / alone);
  return 0;
}
