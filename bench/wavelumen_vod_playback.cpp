// The player control over libmpv. First, the CPU of playing a 60 s 640x360 MP4 with null outputs
// through the whole control (window, hosted QuickTime player, its once-a-second updates) against
// libmpv alone in the same run. Then the time to the first picture of the engine's play file,
// with its head, its index and the first 30 s written, read through the play-file guard, against
// libmpv opening the finished file. The last line is that ratio.
#include <mpv/client.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "outside/mediaplayers/mpv_backend.h"
#include "outside/mediaplayers/tests/play_file_writer.h"
#include "platform/module.h"
#include "testing/fixture_cache.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "wavelumen/control_window.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/tests/fake_view.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;
constexpr int kRounds = 9;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sleeps in the message wait, as a GUI thread does, between the messages.
void Pump(const std::function<bool()>& done) {
  while (!done()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
}

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

double ControlCpu(const fs::path& media) {
  WNDCLASS wc;
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "BenchHost";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "BenchHost", "frame", 0, 0, 0, 0, 0, HWND(), nullptr, nullptr, nullptr);
  HWND host = CreateWindowEx(0, "BenchHost", "", 0, 0, 0, 0, 0, frame, nullptr, nullptr, nullptr);
  wavelumen::DetachedActions detached;
  auto* ctrl = new wavelumen::CWavelumenCtrl(detached, nullptr, false);
  wavelumen::test::FakeView view;
  double used = 0;
  {
    wavelumen::CControlWindow window(*ctrl, view, host, 1);
    ctrl->AttachActions(&window);
    window.Start();
    const double start = CpuSeconds();
    window.Players().OpenWithPlayer(media.string());
    auto& state = ctrl->state();
    Pump([&] {
      return state.duration > 0 && state.playState == wavelumen::kPlaying &&
             state.position + 1 >= state.duration;
    });
    used = CpuSeconds() - start;
    ctrl->AttachActions(nullptr);
  }
  ctrl->Release();
  DestroyWindow(host);
  DestroyWindow(frame);
  return used;
}

double LibmpvCpu(const fs::path& media) {
  mpv_handle* h = mpv_create();
  for (auto [k, v] :
       {std::pair{"config", "no"}, {"vo", "null"}, {"ao", "null"}, {"cache", "no"}, {"keep-open", "yes"}})
    mpv_set_option_string(h, k, v);
  mpv_initialize(h);
  mpv_observe_property(h, 1, "eof-reached", MPV_FORMAT_FLAG);
  const double start = CpuSeconds();
  const char* cmd[] = {"loadfile", media.c_str(), nullptr};
  mpv_command(h, cmd);
  for (bool eof = false; !eof;) {
    mpv_event* e = mpv_wait_event(h, 1);
    if (e->event_id == MPV_EVENT_PROPERTY_CHANGE) {
      auto* p = static_cast<mpv_event_property*>(e->data);
      eof = p->data && *static_cast<int*>(p->data);
    }
  }
  const double used = CpuSeconds() - start;
  mpv_terminate_destroy(h);
  return used;
}

// Seconds from Load to the first picture drawn.
double FirstPicture(const fs::path& path, bool growing) {
  mediaplayers::MpvOptions options;
  options.audioOutput = "null";
  mediaplayers::CMpvBackend backend(options);
  const auto start = std::chrono::steady_clock::now();
  backend.Load(path.string(), growing);
  backend.Play();
  Pump([&] { return backend.Picture().serial > 0; });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path media =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("outside/mediaplayers/tests/make_media.sh")) /
      "clip640x360.mp4";
  morvex::test::Sandbox box;
  box.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
  HMODULE players = LoadLibrary("MediaPlayers.dll");
  if (!players) return std::fprintf(stderr, "no players: %s\n", GetModuleLoadError().c_str()), 1;
  reinterpret_cast<HRESULT (*)()>(GetProcAddress(players, "DllRegisterServer"))();
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before any player thread starts
  setenv("MORVEX_MPV_VO", "null", 1);
  setenv("MORVEX_MPV_AO", "null", 1);  // NOLINT(concurrency-mt-unsafe)

  const double control = ControlCpu(media);
  const double alone = LibmpvCpu(media);
  std::printf("60 s of 640x360 MP4, CPU: control %.2f s, libmpv %.2f s\n", control, alone);
  std::printf("control cpu vs libmpv: %.2f\n", control / alone);

  std::vector<double> guarded, finished;
  for (int r = 0; r < kRounds; ++r) {
    morvex::test::TempFolder dir("vod-bench");
    const fs::path play = dir.Path("rivlovod3gp.3gp");
    mediaplayers::test::PlayFileWriter writer(media, play);
    writer.WriteHeadAndIndex();
    writer.WriteBefore(writer.Size() / 2);
    // Alternating which goes first, so that neither always meets a warm cache.
    if (r % 2) {
      guarded.push_back(FirstPicture(play, true));
      finished.push_back(FirstPicture(media, false));
    } else {
      finished.push_back(FirstPicture(media, false));
      guarded.push_back(FirstPicture(play, true));
    }
  }
  const double g = Median(guarded), f = Median(finished);
  std::printf("first picture: play file %.3f s, finished file %.3f s\n", g, f);
  std::printf("vod first frame vs finished file: %.2f\n", g / f);
  return 0;
}
