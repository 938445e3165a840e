// Showbox from its start to the first picture of a local MP4 on a virtual X display, against
// the mpv program (plain X11 output, no sound) showing the same file on the same display in the
// same run. The picture is a solid colour, so its first frame is seen as the display's centre
// turning that colour. Then Showbox's resident memory paused with the file open beside the mpv
// program's, started paused on the same file, and Showbox's over 500 steps of its play list, its
// next button clicked. The last line is the ratio of the start times.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/message.h"
#include "platform/module.h"
#include "showbox/showbox_window.h"
#include "testing/command.h"
#include "testing/process_memory.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"
#include "wavelumen/play_slider_math.h"

extern char** environ;

namespace {

using namespace plat;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The colour of the display's centre pixel.
bool CentreIsRed(xcb_connection_t* x, xcb_window_t root) {
  xcb_get_image_reply_t* image =
      xcb_get_image_reply(x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 400, 300, 1, 1, ~0u), nullptr);
  if (!image) return false;
  const uint8_t* p = xcb_get_image_data(image);
  const bool red = xcb_get_image_data_length(image) >= 3 && p[2] > 200 && p[1] < 60 && p[0] < 60;
  free(image);  // NOLINT(cppcoreguidelines-no-malloc)
  return red;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Seconds from the start of `argv` to the red centre; the program is ended after.
double FirstPicture(const std::vector<std::string>& argv, xcb_connection_t* x, xcb_window_t root,
                    bool showbox, pid_t* keep = nullptr) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(argv);
  if (pid <= 0) return -1;
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (CentreIsRed(x, root)) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (keep) {
    *keep = pid;
    return seconds;
  }
  if (showbox) {
    if (HWND w = FindWindow(showbox::kWindowClass, nullptr)) SendMessage(w, WM_DESTROY, 0, 0);
  } else {
    kill(pid, SIGTERM);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The display goes back to its root before the next round.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return seconds;
}

double ResidentMiB(pid_t pid, const char* field = "VmRSS") {
  return double(morvex::test::ResidentKiBOf(pid, field)) / 1024;
}

// What the resident memory is made of: the libraries' and fonts' pages, and the process's own.
void PrintResident(const char* who, pid_t pid) {
  std::printf("%s resident paused: %.1f MiB (files %.1f, anonymous %.1f)\n", who, ResidentMiB(pid),
              ResidentMiB(pid, "RssFile"), ResidentMiB(pid, "RssAnon"));
}

// CPU seconds a running process has used so far; -1 when /proc cannot say.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');  // the program's name may hold blanks
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Waits two seconds for the process to settle; the share of a core it used meanwhile.
double SettleCpuShare(pid_t pid) {
  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return (CpuSeconds(pid) - before) / 2;
}

// Showbox's frame shows the playing file's name before this.
constexpr char kPlayerTitle[] = " - Media Player$";

// Clicks a button of Showbox's bar as a user does: its bar's commands are not taken from other
// processes. The bar's 48 rows at the window's foot start with its buttons from the second row;
// `left` is the button's left edge.
bool ClickBarButton(int left) {
  using wavelumen::kToolButtonHeight, wavelumen::kToolButtonWidth;
  constexpr int kBarHeight = 48;
  morvex::test::WindowRect r;
  if (!morvex::test::WindowGeometry(kPlayerTitle, &r)) return false;
  const int x = r.x + left + kToolButtonWidth / 2, y = r.y + r.h - kBarHeight + 2 + kToolButtonHeight / 2;
  return morvex::test::RunCommand(
             {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
             .exitCode == 0;
}

// Play, pause, stop, a separator, previous, next.
bool ClickPause() { return ClickBarButton(wavelumen::kToolButtonWidth); }
bool ClickNext() { return ClickBarButton(4 * wavelumen::kToolButtonWidth + wavelumen::kToolSeparatorWidth); }

// Showbox's frame on the display; 0 when none is shown.
xcb_window_t PlayerWindow() {
  const auto r = morvex::test::RunCommand({"xdotool", "search", "--onlyvisible", "--name", kPlayerTitle});
  return r.exitCode == 0 ? xcb_window_t(std::strtoul(r.output.c_str(), nullptr, 10)) : 0;
}

xcb_atom_t Atom(xcb_connection_t* x, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);  // NOLINT(cppcoreguidelines-no-malloc)
  return atom;
}

// A window's title as the display holds it (UTF-8); empty when it has none.
std::string Title(xcb_connection_t* x, xcb_window_t w) {
  static const xcb_atom_t name = Atom(x, "_NET_WM_NAME"), utf8 = Atom(x, "UTF8_STRING");
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(x, xcb_get_property(x, 0, w, name, utf8, 0, 1024), nullptr);
  if (!reply) return {};
  std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                   size_t(xcb_get_property_value_length(reply)));
  free(reply);  // NOLINT(cppcoreguidelines-no-malloc)
  return text;
}

// Waits up to ten seconds for the frame to name `file` as the playing one.
bool WaitForTitle(xcb_connection_t* x, xcb_window_t w, const std::string& file) {
  const std::string want = file + " - Media Player";
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(10)) {
    if (Title(x, w) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void HandOver(HWND window, const std::string& path) {
  std::string text = path;
  COPYDATASTRUCT data;
  data.dwData = 1;
  data.cbData = DWORD(text.size() + 1);
  data.lpData = text.data();
  SendMessage(window, WM_COPYDATA, 0, LPARAM(reinterpret_cast<uintptr_t>(&data)));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  morvex::test::XvfbDisplay xvfb;
  if (!xvfb.Running()) return std::fprintf(stderr, "Xvfb is not installed\n"), 1;
  morvex::test::Sandbox box;
  // NOLINTBEGIN(concurrency-mt-unsafe): before any thread starts
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("MORVEX_MPV_AO", "null", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  for (const char* lib : {MEDIAPLAYERS_LIB, WAVELUMEN_LIB}) {
    HMODULE m = LoadLibrary(lib);
    if (!m || reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))() != S_OK)
      return std::fprintf(stderr, "%s not registered\n", lib), 1;
  }
  const std::string media = box.Path("red.mp4").string();
  const auto made = morvex::test::RunCommand({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "color=c=red:s=640x480:d=10:r=25", "-c:v", "libx264",
                                              "-pix_fmt", "yuv420p", "-y", media});
  if (made.exitCode != 0) return std::fprintf(stderr, "ffmpeg failed\n"), 1;

  xcb_connection_t* x = xcb_connect(xvfb.Display().c_str(), nullptr);
  if (xcb_connection_has_error(x)) return std::fprintf(stderr, "no display\n"), 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;

  const std::vector<std::string> mpvArgv = {
      "/usr/bin/mpv", "--no-config", "--really-quiet", "--vo=x11", "--ao=null", "--geometry=640x480", media};
  std::vector<double> showboxTimes, mpvTimes;
  for (int round = 0; round < 5; ++round) {
    showboxTimes.push_back(FirstPicture({SHOWBOX, media}, x, root, true));
    mpvTimes.push_back(FirstPicture(mpvArgv, x, root, false));
  }
  if (*std::min_element(showboxTimes.begin(), showboxTimes.end()) < 0 ||
      *std::min_element(mpvTimes.begin(), mpvTimes.end()) < 0)
    return std::fprintf(stderr, "a first picture was never seen\n"), 1;
  const double showboxSeconds = Median(showboxTimes), mpvSeconds = Median(mpvTimes);
  std::printf("showbox first picture: %.3f s (median of %zu)\n", showboxSeconds, showboxTimes.size());
  std::printf("mpv first picture: %.3f s\n", mpvSeconds);

  // Resident memory paused with the file open, two seconds after the first picture, the mpv
  // program's as the reference: it opens the file paused, Showbox is paused from its bar once it
  // shows the picture. Then Showbox's after 500 clicks on its next button over a play list of
  // two, each seen to change the playing file, and once the last step has settled as long.
  std::vector<std::string> mpvPaused = mpvArgv;
  mpvPaused.insert(mpvPaused.begin() + 2, "--pause");
  pid_t mpvPid = -1;
  if (FirstPicture(mpvPaused, x, root, false, &mpvPid) < 0) {
    if (mpvPid > 0) {
      kill(mpvPid, SIGTERM);
      waitpid(mpvPid, nullptr, 0);
    }
    return std::fprintf(stderr, "the paused mpv program showed no picture\n"), 1;
  }
  const double mpvCpu = SettleCpuShare(mpvPid);
  const double mpvPausedMiB = ResidentMiB(mpvPid);
  PrintResident("mpv", mpvPid);
  kill(mpvPid, SIGTERM);
  int status = 0;
  waitpid(mpvPid, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  fs::copy_file(media, box.Path("red2.mp4"));
  pid_t pid = -1;
  const bool shown = FirstPicture({SHOWBOX, media}, x, root, true, &pid) >= 0;
  const HWND window = FindWindow(showbox::kWindowClass, nullptr);
  const auto end = [&](const char* why) {
    if (window)
      SendMessage(window, WM_DESTROY, 0, 0);
    else if (pid > 0)
      kill(pid, SIGTERM);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return std::fprintf(stderr, "%s\n", why), 1;
  };
  if (!shown) return end("showbox showed no picture");
  if (!ClickPause()) return end("the pause button of showbox was not found");
  const double showboxCpu = SettleCpuShare(pid);
  // Playing, it takes a sixth of a core; paused, a few hundredths.
  if (showboxCpu > 0.1) return end("showbox kept playing after the click on its pause button");
  const double showboxPausedMiB = ResidentMiB(pid);
  PrintResident("showbox", pid);
  std::printf("share of a core while paused: showbox %.0f%%, mpv %.0f%%\n", showboxCpu * 100, mpvCpu * 100);
  // The hand-over plays the second file and adds it to the list, whose place stays on the
  // first: the first step opens the second file again, and each one after it the other file.
  const xcb_window_t frame = PlayerWindow();
  if (!frame) return end("the frame of showbox was not found");
  HandOver(window, box.Path("red2.mp4").string());
  if (!WaitForTitle(x, frame, "red2.mp4")) return end("showbox did not play the handed-over file");
  // The title cannot show this step (the same file again); a lost click shows in the next one.
  if (!ClickNext()) return end("the next button of showbox was not found");
  for (int step = 1; step <= 500; ++step) {
    if (!ClickNext()) return end("the next button of showbox was not found");
    if (!WaitForTitle(x, frame, step % 2 ? "red.mp4" : "red2.mp4"))
      return std::fprintf(stderr, "step %d: ", step), end("the playing file did not change");
    if (step % 100 == 0) std::printf("showbox resident after %d steps: %.1f MiB\n", step, ResidentMiB(pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("showbox resident 2 s after the last step: %.1f MiB\n", ResidentMiB(pid));
  if (window) SendMessage(window, WM_DESTROY, 0, 0);
  waitpid(pid, &status, 0);
  xcb_disconnect(x);
  std::printf("showbox resident paused vs mpv paused: %.2f\n", showboxPausedMiB / mpvPausedMiB);
  std::printf("showbox first picture vs mpv: %.2f\n", showboxSeconds / mpvSeconds);
  return 0;
}
