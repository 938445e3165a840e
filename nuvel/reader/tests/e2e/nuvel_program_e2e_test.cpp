// The Nuvel program itself on an X display of its own, in a network namespace with the
// operator emulator on port 16000: it logs in with the credentials its settings file keeps
// and lists the papers. With nginx serving the demo paper's pages on port 80 it reads too: the
// first paper opened through the navigation window, its pages downloaded in the background and
// the head page on demand, and the page on the screen as pdftoppm draws it. With annexes on the
// server: the page's picture annex on the screen, and a movie annex drawn with the mouse,
// saved, moved and deleted; and one whose advert dialog is filled in, with a local movie
// chosen through its file button, after two refused OKs. Closed by the title bar's × with the
// close reminder and the tray both off, it ends, and a new start shows the reader again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <QImage>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "nuvel/reader/tests/e2e/first_paper_reading.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "platform/codepage.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/static_nginx.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

using morvex::test::PrepareProgram;
using morvex::test::PrintLogs;

int LogsInAndLists() {
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  morvex::test::Emulator em;
  CHECK_OR(PrepareProgram(sandbox, em), 3);
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  CHECK_OR(morvex::test::LoggedInAndListed(em, sandbox), 7);
  return 0;
}

int ReadsTheFirstPaper() {
  // What it did, line by line: the namespace's process ends without flushing.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  morvex::test::StaticNginx nginx;
  CHECK_OR(morvex::test::ServeDemoPages(sandbox, nginx), 4);
  morvex::test::Emulator em;
  CHECK_OR(PrepareProgram(sandbox, em), 5);
  // The navigation window's stand-in picks the first paper (the child takes it over).
  setenv("NUVEL_OPEN_FIRST_PAPER", "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  CHECK_OR(morvex::test::LoggedInAndListed(em, sandbox), 7);
  std::printf("Nuvel logged in as alice with its saved credentials and asked for the paper list\n");
  const fs::path index = sandbox.ProgramDir() / "indexs.dat";
  // Every page of the first paper saved and listed.
  CHECK_OR(morvex::test::FirstPaperSaved(sandbox), 8);
  std::printf("indexs.dat lists the saved pages:\n%s", morvex::test::ReadWholeFile(index).c_str());
  const char* shotPath = std::getenv("NUVEL_SCREENSHOT");
  const std::string shot =
      shotPath && *shotPath ? shotPath : (fs::current_path() / "nuvel_reader_screen.png").string();
  // The head page, opened on demand, on the screen as pdftoppm draws it.
  std::string best;
  const bool shown = morvex::test::ScreenShowsFirstPage(display.Display(), sandbox, shot, &best);
  if (!shown) {
    std::fprintf(stderr, "the screen (%s) is not the page; nearest %s\n", shot.c_str(), best.c_str());
    PrintLogs(sandbox);
  }
  CHECK_OR(shown, 9);
  std::printf("the screen shows page 1 as pdftoppm draws it (%s); screenshot %s\n", best.c_str(),
              shot.c_str());
  // The bar's bottom left corner is the bar alone: the advert-edit button is a publishing one.
  const QImage screen(QString::fromStdString(shot));
  int foreign = 0;
  for (int y = screen.height() - 24; y < screen.height() - 6; ++y)
    for (int x = 8; x < 60; ++x) foreign += (screen.pixel(x, y) & 0xFFFFFF) != 0xE2F3FFu;
  if (foreign != 0) std::fprintf(stderr, "%d pixels of something else on the bar's left end\n", foreign);
  CHECK_OR(foreign == 0, 11);
  // Every page of the paper came from nginx as it serves it.
  for (int part = 1; part <= 4; ++part) {
    const std::string page = "p" + std::to_string(part) + ".pdf";
    CHECK_OR(morvex::test::ReadWholeFile(sandbox.ProgramDir() / "pdf" / "101" /
                                         ("(" + std::to_string(part) + ")" + page)) ==
                 morvex::test::ReadWholeFile(sandbox.Path("www/courier/0305/" + page)),
             10);
  }
  // Which thread fetched the page asked for depends on who took it from the queue first.
  const std::string trace = sandbox.ReadFile("bin/traceclient.txt");
  std::printf("the head page came %s\n", trace.find("TImadiateDownThread saved") != std::string::npos
                                             ? "on demand (the immediate download thread)"
                                             : "from the background thread, which had taken it first");
  return 0;
}

// The shown top-level window titled `title` of the process `pid` (as its _NET_WM_PID says); 0 when
// there is none. A window found by its title alone may be an ended run's that the server has not
// taken away yet.
xcb_window_t ShownWindowOf(pid_t pid, const std::string& title) {
  const morvex::test::CommandResult found =
      morvex::test::RunShell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                             " --name '^" + title + "$' | head -1");
  return found.exitCode == 0 ? static_cast<xcb_window_t>(std::strtoul(found.output.c_str(), nullptr, 10)) : 0;
}

// The window manager's answer to the title bar's ×: WM_DELETE_WINDOW to `window` on `display`.
bool CloseFromTheTitleBar(const std::string& display, xcb_window_t window) {
  if (window == 0) return false;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);  // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked: the answer comes once the server has handled the request. A connection closed right
  // after its last request can lose it: the server may see the end before it reads the rest.
  xcb_generic_error_t* error = xcb_request_check(
      c,
      xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
  const bool sent = error == nullptr;
  free(error);  // NOLINT(cppcoreguidelines-no-malloc): xcb's reply
  xcb_disconnect(c);
  return sent;
}

// Two runs of the program on one install with the settings PrepareProgram writes (关闭时提示 and
// 最小化到系统托盘区 both off): each shows the first paper's head page, × on its window ends the
// process, and so the second start is not turned away by a first one running on hidden.
int CloseEndsTheReader() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  morvex::test::StaticNginx nginx;
  CHECK_OR(morvex::test::ServeDemoPages(sandbox, nginx), 3);
  morvex::test::Emulator em;
  CHECK_OR(PrepareProgram(sandbox, em), 4);
  setenv("NUVEL_OPEN_FIRST_PAPER", "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
  const char* shotPath = std::getenv("NUVEL_SCREENSHOT");
  const std::string shots =
      shotPath && *shotPath ? fs::path(shotPath).parent_path().string() : fs::current_path().string();
  for (int run = 1; run <= 2; ++run) {
    morvex::test::ChildProcess nuvel;
    CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel" + std::to_string(run) + ".log").string()), 5);
    // This run's own window first: until it covers the screen, the screen may still show the
    // page of the run before.
    CHECK_OR(morvex::test::PollUntil([&] { return ShownWindowOf(nuvel.Pid(), "Nuvel 3 Beta") != 0; },
                                     std::chrono::seconds(120)),
             8);
    const std::string shot = shots + "/nuvel_close_run" + std::to_string(run) + ".png";
    std::string best;
    if (!morvex::test::ScreenShowsFirstPage(display.Display(), sandbox, shot, &best)) {
      std::fprintf(stderr, "run %d: the screen (%s) is not the page; nearest %s\n", run, shot.c_str(),
                   best.c_str());
      std::fprintf(stderr, "%s\n", sandbox.ReadFile("nuvel" + std::to_string(run) + ".log").c_str());
      return 10 + run;
    }
    std::printf("run %d shows the first paper's head page (%s)\n", run, shot.c_str());
    // Found again: the toolkit may have made the window anew since.
    CHECK_OR(CloseFromTheTitleBar(display.Display(), ShownWindowOf(nuvel.Pid(), "Nuvel 3 Beta")), 20 + run);
    const bool ended = morvex::test::PollUntil([&] { return nuvel.Exited(); }, std::chrono::seconds(60),
                                               std::chrono::milliseconds(50));
    if (!ended) {
      std::fprintf(stderr, "run %d: the program runs on after its window was closed\n", run);
      std::fprintf(stderr, "%s\n", sandbox.ReadFile("nuvel" + std::to_string(run) + ".log").c_str());
      morvex::test::RunShell("xdotool search --onlyvisible --name . getwindowname %@ >&2");
    }
    CHECK_OR(ended, 30 + run);
    std::printf("run %d ended when its window was closed\n", run);
  }
  return 0;
}

// ---- annexes

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// An annex record written field by field: a remote annex with no advertiser, at the current
// fit-width zoom (reference zoom 0).
std::string AnnexRecord(uint32_t id, uint8_t kind, uint32_t paper, uint32_t part, const std::string& url,
                        int32_t l, int32_t t, int32_t r, int32_t b) {
  std::string body;
  PutLe(body, id, 4);
  body += static_cast<char>(kind);
  PutLe(body, paper, 4);
  PutLe(body, part, 4);
  PutLe(body, url.size(), 2);
  body += url;
  body += '\1';
  PutLe(body, 0, 4);
  for (int32_t v : {l, t, r, b}) PutLe(body, static_cast<uint32_t>(v), 4);
  body += '\0';
  PutLe(body, 0xFFFFFFFF, 4);
  PutLe(body, 0, 4);
  PutLe(body, 0, 4);
  PutLe(body, 0, 2);
  PutLe(body, 0, 4);
  std::string record;
  PutLe(record, body.size() + 2, 2);
  return record + body;
}

// The fields of a stored record, read at their offsets.
struct StoredAnnex {
  uint8_t kind = 0xFF;
  uint32_t paper = 0, part = 0;
  std::string url;
  uint8_t remote = 0, hidden = 0xFF;
  int32_t rect[4] = {};
  int32_t owner = 0, score = -1, zoom = 0;
  std::string ownerName;  // GBK
};

bool ReadStored(const std::string& hex, StoredAnnex* a) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(raw[at + i]);
    return v;
  };
  if (raw.size() < 57 || le(0, 2) != raw.size()) return false;
  a->kind = static_cast<uint8_t>(raw[6]);
  a->paper = static_cast<uint32_t>(le(7, 4));
  a->part = static_cast<uint32_t>(le(11, 4));
  const size_t n = le(15, 2);
  if (raw.size() < 57 + n) return false;
  const size_t m = le(51 + n, 2);
  if (raw.size() != 57 + n + m) return false;
  a->url = raw.substr(17, n);
  a->remote = static_cast<uint8_t>(raw[17 + n]);
  for (int i = 0; i < 4; ++i) a->rect[i] = static_cast<int32_t>(le(22 + n + 4 * i, 4));
  a->hidden = static_cast<uint8_t>(raw[38 + n]);
  a->owner = static_cast<int32_t>(le(39 + n, 4));
  a->score = static_cast<int32_t>(le(47 + n, 4));
  a->ownerName = raw.substr(53 + n, m);
  a->zoom = static_cast<int32_t>(le(raw.size() - 4, 4));
  return true;
}

// A movie whose first frame has a dark blue background and a yellow 4 x 4
// lossless bitmap.
std::string PosterMovie() {
  std::string body = {'\x78', '\x00', '\x05', '\x5F', '\x00', '\x00', '\x0F',
                      '\xA0', '\x00', '\x00', '\x18', '\x01', '\x00'};  // 8000 x 6000 twips, 24 fps, 1 frame
  body += std::string{'\x43', '\x02', '\x20', '\x30', '\x80'};          // SetBackgroundColor 0x203080
  std::string pixels;
  for (int i = 0; i < 16; ++i) pixels += std::string{'\0', '\xFF', '\xFF', '\0'};
  uLongf n = compressBound(pixels.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(pixels.data()),
           pixels.size());
  z.resize(n);
  std::string tag = {'\1', '\0', '\5', '\4', '\0', '\4', '\0'};
  tag += z;
  PutLe(body, 20 << 6 | 0x3F, 2);
  PutLe(body, tag.size(), 4);
  body += tag;
  body += std::string{'\x40', '\x00', '\x00', '\x00'};  // ShowFrame, End
  std::string file = "FWS\x0A";
  PutLe(file, body.size() + 8, 4);
  return file + body;
}

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 &&
         std::abs(qBlue(a) - qBlue(b)) < 24;
}

int Xdotool(const std::string& args) { return morvex::test::RunShell("xdotool " + args).exitCode; }

std::string MoveTo(int x, int y) { return "mousemove " + std::to_string(x) + " " + std::to_string(y); }
std::string MoveTo(QPoint origin, QPoint at) { return MoveTo(origin.x() + at.x(), origin.y() + at.y()); }

// Screenshots until `check` holds on one (for at most 90 s: a sanitizer build among many tests
// starts slowly); the last one stays in `file`.
bool ScreenUntil(const morvex::test::XvfbDisplay& display, const std::string& file,
                 const std::function<bool(const QImage&)>& check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    if (morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", file})
                .exitCode == 0 &&
        check(QImage(QString::fromStdString(file))))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// The emulator's stored annexes as one line of JSON, without its line end.
std::string StoredAnnexes(morvex::test::Emulator& em) {
  std::string stored = em.Command("adv-annexes");
  while (!stored.empty() && std::isspace(static_cast<unsigned char>(stored.back()))) stored.pop_back();
  return stored;
}

// The record stored under `id` in {"2": "hex", ...}.
bool StoredRecord(const std::string& stored, const std::string& id, StoredAnnex* a) {
  const std::string key = "\"" + id + "\": \"";
  const size_t at = stored.find(key);
  if (at == std::string::npos) return false;
  const size_t from = at + key.size(), to = stored.find('"', from);
  return to != std::string::npos && ReadStored(stored.substr(from, to - from), a);
}

void PrintStored(const char* what, const StoredAnnex& a) {
  std::printf(
      "%s: kind %d paper %u part %u url %s remote %d rect %d,%d,%d,%d hidden %d owner %d score %d zoom %d\n",
      what, a.kind, a.paper, a.part, a.url.c_str(), a.remote, a.rect[0], a.rect[1], a.rect[2], a.rect[3],
      a.hidden, a.owner, a.score, a.zoom);
}

// The advert editing button at the window's bottom left.
constexpr int kAdvertButtonX = 12, kAdvertButtonY = 600 - 12;

// Shown windows on the display: a menu that pops up is one more.
int ShownWindows() {
  const auto r = morvex::test::RunShell("xdotool search --onlyvisible --classname . 2>/dev/null | wc -l");
  return r.exitCode == 0 ? std::atoi(r.output.c_str()) : -1;
}

// The advert editing button clicked and its menu up (a loaded program can take a while).
bool OpenAdvertMenu() {
  const int before = ShownWindows();
  Xdotool(MoveTo(kAdvertButtonX, kAdvertButtonY) + " click 1");
  return morvex::test::PollUntil([&] { return ShownWindows() > before; }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(100));
}

// Whether the window with the keyboard focus has a title that matches `title`, within 30 s.
bool HasFocus(const std::string& title) {
  return morvex::test::PollUntil(
      [&] {
        return morvex::test::RunShell("xdotool getwindowfocus getwindowname | grep -q '" + title + "'")
                   .exitCode == 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// The advert dialog's title.
const char* const kDialogTitle = "^广告设置$";

// "插入Flash", first in the advert editing menu, then the rectangle's two corners on the page:
// the advert dialog asks for the rest.
bool DrawAnnex(QPoint from, QPoint to) {
  if (!OpenAdvertMenu()) return false;
  Xdotool("sleep 0.3 key Down Return sleep 1");
  Xdotool(MoveTo(from.x(), from.y()) + " click 1 sleep 0.5 " + MoveTo(to.x(), to.y()) +
          " sleep 0.5 click 1 sleep 2");
  return true;
}

// "保存", last in the advert editing menu (the button off and on again brings the menu up),
// until the server's records satisfy `done`. On a loaded machine a menu step can come before
// the menu: the menu is closed and the save asked again.
bool SaveUntil(morvex::test::Emulator& em, const std::function<bool(const std::string&)>& done,
               std::string* stored) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Xdotool("key Escape sleep 1");
    Xdotool(MoveTo(kAdvertButtonX, kAdvertButtonY) + " click 1 sleep 1");
    if (OpenAdvertMenu()) Xdotool("sleep 0.3 key Up Return");
    if (morvex::test::PollUntil([&] { return done(*stored = StoredAnnexes(em)); }, std::chrono::seconds(20),
                                std::chrono::milliseconds(100)))
      return true;
  }
  return false;
}

// The poster movie's first frame in an annex drawn from 400,300 to 600,450: its bitmap over
// its background.
bool ShowsPoster(const QImage& s) {
  const QRgb background = qRgb(0x20, 0x30, 0x80), yellow = qRgb(0xFF, 0xFF, 0);
  return Near(s.pixel(450, 330), yellow) && Near(s.pixel(410, 375), background);
}

// The page's web server with the sandbox's www, the operator's server with its adverts
// folder, and the program opening the first paper.
struct AdvertRoad {
  explicit AdvertRoad(morvex::test::Sandbox& s) : sandbox(s) {}
  bool Start() {
    if (!nginx.Start(sandbox.Path("www"), "", 80) ||
        !PrepareProgram(sandbox, em, {}, {"--adverts", sandbox.Path("adverts").string()}))
      return false;
    setenv("NUVEL_OPEN_FIRST_PAPER", "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
    // The advertiser's reader: the advert-edit button on the papers' pages.
    setenv("NUVEL_ADVERT_EDITING", "1", 1);  // NOLINT(concurrency-mt-unsafe)
    return nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string());
  }
  // `code`, with what failed and the logs.
  int Fail(int code, const char* what) const {
    std::fprintf(stderr, "failed: %s\n", what);
    PrintLogs(sandbox);
    return code;
  }

  morvex::test::Sandbox& sandbox;
  morvex::test::StaticNginx nginx;
  morvex::test::Emulator em;
  morvex::test::ChildProcess nuvel;
};

int ShowsDrawsSavesAndDeletesAnnexes() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  CHECK_OR(morvex::test::MakeDemoPaperSite(sandbox.Path("www")), 3);
  // The annex files on the web server, the records on the operator's server.
  sandbox.WriteFile("www/ads/movie.swf", PosterMovie());
  CHECK_OR(morvex::test::RunCommand(
               {"convert", "-size", "64x48", "xc:#E02010", sandbox.Path("www/ads/red.png").string()})
                       .exitCode == 0 &&
               morvex::test::RunCommand(
                   {"convert", "-size", "64x48", "xc:#10C040", sandbox.Path("www/ads/green.jpg").string()})
                       .exitCode == 0,
           4);
  sandbox.WriteFile("adverts/101-2-1.annex",
                    AnnexRecord(50, 1, 101, 2, "http://127.0.0.1/ads/green.jpg", 10, 10, 100, 100));
  sandbox.WriteFile("adverts/101-1-1.annex",
                    AnnexRecord(51, 1, 101, 1, "http://127.0.0.1/ads/green.jpg", 100, 100, 300, 250));
  // Listed after the one before on its page, so it is the one shown.
  sandbox.WriteFile("adverts/101-1-2.annex",
                    AnnexRecord(52, 1, 101, 1, "http://127.0.0.1/ads/red.png", 100, 100, 300, 250));
  AdvertRoad road(sandbox);
  CHECK_OR(road.Start(), 5);
  morvex::test::Emulator& em = road.em;
  auto fail = [&](int code, const char* what) { return road.Fail(code, what); };
  const std::string shots = fs::current_path().string();
  // The page's picture annex, fetched from nginx, fills its rectangle on page 1.
  const QRgb red = qRgb(0xE0, 0x20, 0x10);
  if (!ScreenUntil(display, shots + "/nuvel_annex_e2e_picture.png", [&](const QImage& s) {
        return Near(s.pixel(200, 175), red) && Near(s.pixel(110, 110), red) && Near(s.pixel(290, 240), red) &&
               !Near(s.pixel(320, 175), red);
      }))
    return fail(8, "the picture annex is not on page 1");
  CHECK_OR(em.CountFrames({"\"code\": 1201,"}) == 1, 9);
  std::printf("page 1 shows its picture annex (the newer of its two), fetched into annexcache\n");
  CHECK_OR(fs::exists(sandbox.ProgramDir() / "annexcache"), 10);
  // The program folder is under Chinese letters and a blank: no second tree named by its GBK bytes.
  CHECK_OR(!fs::exists(GbkPath(sandbox.Root())), 21);

  // Two corners on the page, then the advert dialog takes the movie's address.
  CHECK_OR(DrawAnnex({400, 300}, {600, 450}) && HasFocus(kDialogTitle), 11);
  Xdotool("type --delay 30 'http://127.0.0.1/ads/movie.swf'");
  Xdotool("key Return sleep 1");
  if (!ScreenUntil(display, shots + "/nuvel_annex_e2e_poster.png", ShowsPoster))
    return fail(11, "the drawn movie annex does not show its poster");
  std::printf("the drawn movie annex shows the movie's poster: background and first bitmap\n");

  // Picked: the handles on its corners.
  Xdotool("mousemove 500 375 click 1 sleep 0.5");
  ScreenUntil(display, shots + "/nuvel_annex_e2e_handles.png", [&](const QImage& s) {
    return !Near(s.pixel(399, 299), s.pixel(395, 295)) || !Near(s.pixel(600, 450), s.pixel(605, 455));
  });
  std::string stored;
  CHECK_OR(SaveUntil(
               em, [](const std::string& s) { return s != "{}"; }, &stored),
           12);
  std::printf("the server stored %s\n", stored.c_str());
  StoredAnnex a;
  CHECK_OR(StoredRecord(stored, "2", &a), 13);
  PrintStored("saved", a);
  CHECK_OR(a.kind == 0 && a.paper == 101 && a.part == 1 && a.url == "http://127.0.0.1/ads/movie.swf" &&
               a.remote == 1 && a.hidden == 0 && a.owner == -1 && a.score == 0 && a.ownerName.empty() &&
               a.zoom > 0,
           14);
  CHECK_OR(std::abs(a.rect[2] - a.rect[0] - 200) <= 2 && std::abs(a.rect[3] - a.rect[1] - 150) <= 2, 15);

  // Moved by a drag on it, and saved again: the record has the moved rectangle.
  Xdotool(
      "mousemove 500 375 mousedown 1 sleep 0.2 mousemove 520 385 sleep 0.2 mousemove 530 395 sleep 0.2 "
      "mouseup 1 sleep 0.5");
  CHECK_OR(SaveUntil(
               em, [](const std::string& s) { return s.find("\"3\"") != std::string::npos; }, &stored),
           16);
  StoredAnnex moved;
  CHECK_OR(StoredRecord(stored, "3", &moved), 17);
  PrintStored("moved and saved", moved);
  CHECK_OR(moved.rect[0] - a.rect[0] >= 25 && moved.rect[1] - a.rect[1] >= 15, 18);

  // Picked and deleted: the server is asked to delete it.
  Xdotool("mousemove 540 400 click 1 sleep 0.5 key Delete sleep 0.5");
  CHECK_OR(morvex::test::PollUntil([&] { return em.CountFrames({"\"code\": 1207,"}) > 0; },
                                   std::chrono::seconds(20), std::chrono::milliseconds(100)),
           19);
  CHECK_OR(StoredAnnexes(em).find("\"3\"") == std::string::npos, 20);
  std::printf("deleted at the server (1207); screenshots in %s\n", shots.c_str());
  return 0;
}

// ---- the advert dialog

// Where the advert dialog has what is looked at and clicked, from its top left corner.
constexpr int kDialogWidth = 406, kDialogHeight = 231;
const QRgb kDialogBackground = qRgb(226, 243, 255);
const QPoint kDialogBackgroundPoints[] = {{300, 12}, {401, 60}, {5, 120}, {240, 190}, {200, 226}};
const QRect kTitleText(10, 4, 200, 18);
const QRect kRemoteText(20, 46, 110, 20);
const QRect kFieldLabels(16, 110, 110, 74);  // 广告主ID, 原始积分, 广告主单位名称
const QRect kFileButton(360, 72, 26, 22);
const QRect kProblemText(16, 200, 220, 22);
const QPoint kLocalChoice(160, 56), kUrlField(188, 83), kOwnerField(258, 121), kScoreField(258, 147),
    kOwnerNameField(258, 173), kOkButton(281, 210);

bool Dark(QRgb p) { return qGray(p) < 110; }
bool Red(QRgb p) { return qRed(p) > 140 && qGreen(p) < 90 && qBlue(p) < 90; }
bool NotBackground(QRgb p) { return !Near(p, kDialogBackground); }
bool White(QRgb p) { return qRed(p) > 245 && qGreen(p) > 245 && qBlue(p) > 245; }

int CountPixels(const QImage& image, const QRect& area, bool (*match)(QRgb)) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += match(image.pixel(x, y)) ? 1 : 0;
  return n;
}

// The rightmost column of `area` with a pixel `match` takes, -1 for none.
int RightmostPixel(const QImage& image, const QRect& area, bool (*match)(QRgb)) {
  for (int x = area.right(); x >= area.left(); --x)
    for (int y = area.top(); y <= area.bottom(); ++y)
      if (match(image.pixel(x, y))) return x;
  return -1;
}

int FillsTheAdvertDialog() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  CHECK_OR(morvex::test::MakeDemoPaperSite(sandbox.Path("www")), 3);
  fs::create_directories(sandbox.Path("adverts"));
  // The publisher's own files: a movie, and a pipe named like one.
  sandbox.WriteFile("local/poster.swf", PosterMovie());
  const std::string poster = sandbox.Path("local/poster.swf").string(),
                    pipe = sandbox.Path("local/pipe.swf").string();
  CHECK_OR(mkfifo(pipe.c_str(), 0600) == 0, 4);
  AdvertRoad road(sandbox);
  CHECK_OR(road.Start(), 5);
  morvex::test::Emulator& em = road.em;
  auto fail = [&](int code, const char* what) { return road.Fail(code, what); };
  // The first paper's page 1 is open once its annexes were asked for.
  if (!morvex::test::PollUntil([&] { return em.CountFrames({"\"code\": 1201,"}) > 0; },
                               std::chrono::seconds(150), std::chrono::milliseconds(100)))
    return fail(8, "page 1 was not opened");
  const std::string shots = fs::current_path().string();
  // Its heading on white.
  if (!ScreenUntil(display, shots + "/nuvel_annex_e2e_dialog_page.png", [](const QImage& s) {
        return !s.isNull() && White(s.pixel(700, 40)) && CountPixels(s, QRect(60, 60, 390, 40), Dark) > 400;
      }))
    return fail(9, "page 1 is not on the screen");

  if (!DrawAnnex({400, 300}, {600, 450})) return fail(10, "the advert editing menu did not come up");
  QPoint origin;
  if (!morvex::test::PollUntil(
          [&] { return morvex::test::WindowOrigin(kDialogTitle, &origin.rx(), &origin.ry()); },
          std::chrono::seconds(30), std::chrono::milliseconds(100)))
    return fail(10, "no advert dialog after drawing");
  std::printf("the advert dialog \"广告设置\" is at %d,%d\n", origin.x(), origin.y());
  // The dialog cut out of the screen until `check` holds on it; saved under `name`.
  QImage dialog;
  auto shoot = [&](const char* name, const std::function<bool(const QImage&)>& check) {
    const std::string file = shots + "/" + name;
    return ScreenUntil(display, file,
                       [&](const QImage& s) {
                         dialog = s.copy(origin.x(), origin.y(), kDialogWidth, kDialogHeight);
                         return check(dialog);
                       }) &&
           dialog.save(QString::fromStdString(file));
  };
  auto describe = [&](const char* what) {
    std::printf(
        "%s: title %d dark pixels, labels %d, remote choice %d; file button %d pixels; problem %d red to x "
        "%d\n",
        what, CountPixels(dialog, kTitleText, Dark), CountPixels(dialog, kFieldLabels, Dark),
        CountPixels(dialog, kRemoteText, Dark), CountPixels(dialog, kFileButton, NotBackground),
        CountPixels(dialog, kProblemText, Red), RightmostPixel(dialog, kProblemText, Red));
  };

  // Fresh: its light blue, the title and labels written, empty white fields, "远程URL" chosen
  // and so no file button, no problem shown.
  const bool fresh = shoot("nuvel_annex_e2e_dialog.png", [](const QImage& d) {
    for (const QPoint& p : kDialogBackgroundPoints)
      if (!Near(d.pixel(p), kDialogBackground)) return false;
    for (const QPoint& p : {kUrlField, kOwnerField, kScoreField, kOwnerNameField})
      if (!White(d.pixel(p))) return false;
    return CountPixels(d, kTitleText, Dark) > 40 && CountPixels(d, kFieldLabels, Dark) > 150 &&
           CountPixels(d, kRemoteText, Dark) > 40 && CountPixels(d, kFileButton, NotBackground) < 5 &&
           CountPixels(d, kProblemText, Red) == 0;
  });
  describe("fresh");
  if (!fresh) return fail(11, "the advert dialog does not look as it should");

  // An address over an annex record's room: OK refused, with the reason under the fields.
  if (!HasFocus(kDialogTitle)) return fail(11, "the advert dialog has no focus");
  const std::string tooLong = "http://127.0.0.1/ads/" + std::string(500, 'x') + ".swf";
  // xdotool takes all after "type" as text.
  Xdotool("type --delay 4 '" + tooLong + "'");
  Xdotool("sleep 0.5 key Return sleep 1");
  int tooLongRight = -1;
  const bool refusedLong = shoot("nuvel_annex_e2e_dialog_too_long.png", [&](const QImage& d) {
    tooLongRight = RightmostPixel(d, kProblemText, Red);
    return CountPixels(d, kProblemText, Red) > 30;
  });
  describe("over-long address");
  if (!refusedLong || !morvex::test::WindowOrigin(kDialogTitle, &origin.rx(), &origin.ry()))
    return fail(12, "an over-long address was not refused");

  // "本地文件" shows the file button; a pipe named .swf is no file to upload: refused with a
  // longer reason.
  Xdotool(MoveTo(origin, kLocalChoice) + " click 1 sleep 0.5 " + MoveTo(origin, kUrlField) +
          " click 1 sleep 0.3 key ctrl+a BackSpace");
  Xdotool("type --delay 10 '" + pipe + "'");
  Xdotool("sleep 0.5 key Return sleep 1");
  const bool refusedPipe = shoot("nuvel_annex_e2e_dialog_not_a_file.png", [&](const QImage& d) {
    return CountPixels(d, kFileButton, NotBackground) > 100 &&
           RightmostPixel(d, kProblemText, Red) > tooLongRight + 40;
  });
  describe("a pipe as local file");
  if (!refusedPipe || !morvex::test::WindowOrigin(kDialogTitle, &origin.rx(), &origin.ry()))
    return fail(13, "a local file that is a pipe was not refused");

  // The advertiser: id with spaces around, score, and a name in Chinese. Typed before the file
  // is chosen: on a loaded machine keys typed just after the file dialog closed went to the
  // address.
  const std::string ownerName = "华光广告";
  Xdotool(MoveTo(origin, kOwnerField) + " click 1 sleep 0.3 type ' 4711 '");
  Xdotool(MoveTo(origin, kScoreField) + " click 1 sleep 0.3 type '250'");
  // Pasted, not typed: xdotool types a character outside the keymap through a key bound to it for
  // the moment, and on a loaded machine the last one was read after the binding had gone.
  CHECK_OR(morvex::test::RunShell("printf '%s' '" + ownerName +
                                  "' | xclip -selection clipboard -t UTF8_STRING -i >/dev/null 2>&1")
                   .exitCode == 0,
           16);
  Xdotool(MoveTo(origin, kOwnerNameField) + " click 1 sleep 0.3 key ctrl+v");
  // The file button's dialog takes the movie's path.
  const char* const kFileDialogTitle = "^请选择动画文件$";
  Xdotool(MoveTo(origin, kFileButton.center()) + " click 1");
  int fx = 0, fy = 0;
  if (!morvex::test::PollUntil([&] { return morvex::test::WindowOrigin(kFileDialogTitle, &fx, &fy); },
                               std::chrono::seconds(30), std::chrono::milliseconds(100)))
    return fail(14, "the file button opened no \"请选择动画文件\"");
  if (!HasFocus(kFileDialogTitle)) return fail(14, "the file dialog has no focus");
  morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root",
                            shots + "/nuvel_annex_e2e_file_dialog.png"});
  // Pasted whole, as the advertiser's name: typed key by key on a loaded machine, the dialog's
  // completion list came and went between the keys.
  CHECK_OR(morvex::test::RunShell("printf '%s' '" + poster +
                                  "' | xclip -selection clipboard -t UTF8_STRING -i >/dev/null 2>&1")
                   .exitCode == 0,
           16);
  Xdotool("sleep 0.5 key ctrl+a ctrl+v");
  // A completion list may take the first Return.
  bool chosen = false;
  for (int i = 0; i < 3 && !chosen; ++i) {
    Xdotool("sleep 0.5 key Return");
    chosen = morvex::test::PollUntil([&] { return !morvex::test::WindowOrigin(kFileDialogTitle, &fx, &fy); },
                                     std::chrono::seconds(20), std::chrono::milliseconds(100));
  }
  if (!chosen) {
    morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root",
                              shots + "/nuvel_annex_e2e_file_dialog_left.png"});
    return fail(15, "the file dialog did not take the movie");
  }

  // What was typed shows, and the reason of the refusal went with the changes.
  const bool filled = shoot("nuvel_annex_e2e_dialog_filled.png", [](const QImage& d) {
    for (const QPoint& p : {kUrlField, kOwnerField, kScoreField, kOwnerNameField})
      if (CountPixels(d, QRect(p.x() - 120, p.y() - 6, 240, 12), Dark) < 20) return false;
    return CountPixels(d, kProblemText, Red) == 0;
  });
  describe("filled");
  if (!filled) return fail(17, "the fields do not show what was typed");
  Xdotool(MoveTo(origin, kOkButton) + " click 1");
  if (!morvex::test::PollUntil(
          [&] { return !morvex::test::WindowOrigin(kDialogTitle, &origin.rx(), &origin.ry()); },
          std::chrono::seconds(30), std::chrono::milliseconds(100)))
    return fail(18, "OK did not close the advert dialog");
  if (!ScreenUntil(display, shots + "/nuvel_annex_e2e_local_poster.png", ShowsPoster))
    return fail(19, "the annex does not show the local movie's poster");
  std::printf("the annex shows the local movie's poster\n");

  // Picked and saved: the record holds what the dialog was given.
  Xdotool("mousemove 500 375 click 1 sleep 0.5");
  std::string stored;
  CHECK_OR(SaveUntil(
               em, [](const std::string& s) { return s != "{}"; }, &stored),
           20);
  StoredAnnex a;
  CHECK_OR(StoredRecord(stored, "2", &a), 21);
  PrintStored("saved", a);
  std::printf("advertiser name %s\n", plat::GbkToUtf8Lossy(a.ownerName).c_str());
  CHECK_OR(a.kind == 0 && a.paper == 101 && a.part == 1 && a.url == plat::Utf8ToGbk(poster) &&
               a.remote == 0 && a.hidden == 0 && a.owner == 4711 && a.score == 250 &&
               a.ownerName == plat::Utf8ToGbk(ownerName),
           22);
  CHECK_OR(std::abs(a.rect[2] - a.rect[0] - 200) <= 2 && std::abs(a.rect[3] - a.rect[1] - 150) <= 2, 23);
  std::printf("screenshots in %s\n", shots.c_str());
  return 0;
}

}  // namespace

TEST(NuvelProgramE2E, LogsInWithSavedCredentialsAndListsThePapers) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LogsInAndLists), 0);
}

TEST(NuvelProgramE2E, ReadsTheFirstPaperFromTheServersOnTheScreen) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ReadsTheFirstPaper), 0);
}

TEST(NuvelProgramE2E, ClosingTheWindowEndsTheReaderAndTheNextStartShowsIt) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(CloseEndsTheReader), 0);
}

TEST(NuvelProgramE2E, ShowsDrawsSavesMovesAndDeletesAnnexes) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ShowsDrawsSavesAndDeletesAnnexes), 0);
}

TEST(NuvelProgramE2E, FillsTheAdvertDialogOfADrawnAnnex) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(FillsTheAdvertDialog), 0);
}
