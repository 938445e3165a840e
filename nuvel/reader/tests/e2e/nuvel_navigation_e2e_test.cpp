// The Nuvel program on an X display of its own against the operator emulator with a catalogue
// of 30 papers and 20 magazines: its first screen is the navigation window, which lists the
// newspapers with the subscribed ones marked; a double click on one opens it in the reader.
// The kinds and the list's pages, subscribing and unsubscribing through the list with
// "Subscribes.dat" following; a paper of 31 parts from nginx, its head page slow enough for the
// progress dialog to show, and its page index paged to part 31; a paper's past issue picked on
// the calendar and a magazine's from the list of its issues.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";
constexpr const char* kNavigationTitle = "内容导航";
constexpr const char* kMainTitle = "^Nuvel 3 Beta$";
constexpr const char* kIndexTitle = "版面导航";
constexpr const char* kProgressTitle = "消息提示";
// The message boxes carry the application title.
constexpr const char* kBoxTitle = "晨星阅览";

// Papers 101-130 then magazines 201-220, each of 5 March 2008 with one part nowhere; `fields`
// replaces those two fields of a paper (JSON fields: "date", "parts", "history"; a "name" there
// comes after the list's own and replaces it).
std::string Catalogue(const std::map<int, std::string>& fields = {}) {
  std::string json = "{\"papers\": [";
  for (int i = 0; i < 50; ++i) {
    const bool paper = i < 30;
    const int id = paper ? 101 + i : 201 + (i - 30);
    const auto own = fields.find(id);
    if (i) json += ",";
    json += "{\"id\": " + std::to_string(id) + ", \"type\": " + (paper ? "1" : "2") +
            ", \"order\": " + std::to_string(i + 1) + ", \"name\": \"" + (paper ? "Daily " : "Monthly ") +
            std::to_string(id) + "\", \"description\": \"1\", \"texts\": {\"7\": " + "\"Morvex Press\"}, " +
            (own != fields.end()
                 ? own->second
                 : R"("date": "2008-03-05", "parts": [{"id": 1, "url": "http://127.0.0.1/none/p1.pdf"}])") +
            "}";
  }
  return json + "]}";
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// The visible window of that title, false when there is none.
bool WindowGeometry(const std::string& title, Geometry* g) {
  const auto r =
      morvex::test::RunShell("w=$(xdotool search --onlyvisible --name '" + title +
                             "' | head -1); test -n \"$w\" && xdotool getwindowgeometry --shell $w");
  if (r.exitCode != 0) return false;
  const auto field = [&](const char* name, int* out) {
    const size_t at = r.output.find(name);
    if (at == std::string::npos) return false;
    *out = std::stoi(r.output.substr(at + std::char_traits<char>::length(name)));
    return true;
  };
  return field("X=", &g->x) && field("Y=", &g->y) && field("WIDTH=", &g->w) && field("HEIGHT=", &g->h);
}

bool WindowShown(const std::string& title) {
  Geometry g;
  return WindowGeometry(title, &g);
}

int Click(int x, int y, int count) {
  return morvex::test::RunShell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                " click " + (count > 1 ? "--repeat 2 --delay 80 " : "") + "1")
      .exitCode;
}

// The whole screen, saved to `file` too; a null image when import failed.
QImage Screen(const morvex::test::XvfbDisplay& display, const std::string& file) {
  if (morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", file})
          .exitCode != 0)
    return {};
  return QImage(QString::fromStdString(file));
}

// Takes screenshots until `shows` holds for one (generous: the sanitizers on a loaded machine);
// the last one stays in `file`.
bool ScreenShows(const morvex::test::XvfbDisplay& display, const std::string& file,
                 const std::function<bool(const QImage&)>& shows) {
  return morvex::test::PollUntil(
      [&] {
        const QImage screen = Screen(display, file);
        return !screen.isNull() && shows(screen);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300));
}

int CountPixels(const QImage& screen, int left, int top, int width, int height,
                const std::function<bool(const QColor&)>& counts) {
  int n = 0;
  for (int yy = std::max(0, top); yy < top + height && yy < screen.height(); ++yy)
    for (int xx = std::max(0, left); xx < left + width && xx < screen.width(); ++xx)
      n += counts(screen.pixelColor(xx, yy));
  return n;
}

// Red, also as a selected row tints it.
bool Red(const QColor& c) { return c.red() > 150 && c.red() > c.green() + 60 && c.red() > c.blue() + 60; }
bool Dark(const QColor& c) { return c.red() < 100 && c.green() < 100 && c.blue() < 100; }
// The selected row's background.
bool Highlight(const QColor& c) {
  return c.red() < 100 && c.green() > 100 && c.green() < 180 && c.blue() > 170;
}

// The paper list inside the navigation window at `nav`: 15 rows of 20 pixels from its top, the
// mark column first, the name column after the number.
constexpr int kListLeft = 35 + 10, kListTop = 84 + 8, kRowHeight = 20;

std::set<int> MarkedRows(const QImage& screen, const Geometry& nav) {
  std::set<int> rows;
  for (int r = 0; r < 15; ++r)
    if (CountPixels(screen, nav.x + kListLeft + 2, nav.y + kListTop + r * kRowHeight + 1, 20, kRowHeight - 2,
                    Red) > 0)
      rows.insert(r);
  return rows;
}

int RowsWithText(const QImage& screen, const Geometry& nav) {
  int n = 0;
  for (int r = 0; r < 15; ++r)
    n += CountPixels(screen, nav.x + kListLeft + 72, nav.y + kListTop + r * kRowHeight + 1, 200,
                     kRowHeight - 2, [](const QColor& c) { return Dark(c) || Highlight(c); }) > 0;
  return n;
}

// A point of the navigation window's controls: the kind buttons along its top, the list's rows,
// the frame's buttons below the list.
struct NavPoint {
  int x, y;
};
constexpr NavPoint kPapers{56, 55}, kMagazines{144, 55}, kSubscribed{232, 55};
constexpr NavPoint kFirstPage{35 + 250 + 32, 84 + 350 + 12}, kNextPage{35 + 390 + 32, 84 + 350 + 12},
    kLastPage{35 + 460 + 36, 84 + 350 + 12}, kBook{35 + 600 + 40, 84 + 350 + 12};
NavPoint Row(int r) { return {kListLeft + 200, kListTop + r * kRowHeight + kRowHeight / 2}; }

std::string Printed(const std::set<int>& rows) {
  std::string s;
  for (int r : rows) s += (s.empty() ? "" : ",") + std::to_string(r);
  return "{" + s + "}";
}

// The main window's bar along its bottom: the row of buttons after the advert-edit corner,
// two or three characters wide.
enum BarButton { kChangePaper = 0, kIndexButton = 10, kPastIssues = 12 };

bool ClickBar(BarButton button) {
  Geometry main;
  // The window fills the screen: the screen's bottom when the window is not found by its name.
  if (!WindowGeometry(kMainTitle, &main)) {
    const auto r = morvex::test::RunShell("xdotool getdisplaygeometry");
    if (r.exitCode != 0 || std::sscanf(r.output.c_str(), "%d %d", &main.w, &main.h) != 2) return false;
  }
  int x = main.x + 84;
  for (int i = 0; i < button; ++i) x += (i == 1 || i == 2 ? 46 : 38) + 1;
  return Click(x + 19, main.y + main.h - 15, 1) == 0;
}

int PressKeys(const std::string& title, const std::string& keys) {
  return morvex::test::RunShell("w=$(xdotool search --onlyvisible --name '" + title +
                                "' | head -1); test -n \"$w\" && xdotool windowfocus --sync $w key " + keys)
      .exitCode;
}

// Clicks the bar's button until the window it opens shows (the reader takes no command while
// it waits for a page). A window titled `stale` that comes up instead is closed and the click
// repeated: the paper read before stays the current one until the new one's page shows.
bool OpenFromBar(BarButton button, const std::string& title, Geometry* window,
                 const std::string& stale = "") {
  const bool shown = morvex::test::PollUntil(
      [&] {
        ClickBar(button);
        return morvex::test::PollUntil(
            [&] {
              if (stale.empty() || !WindowShown(stale)) return WindowGeometry(title, window);
              std::printf("\"%s\" came up for the paper read before: closed\n", stale.c_str());
              PressKeys(stale, "Escape");
              return false;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(100));
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  if (!shown) morvex::test::RunShell("import -window root nuvel_bar_command_failed.png");
  if (!shown)
    std::fprintf(stderr, "no \"%s\"; the windows shown:\n%s", title.c_str(),
                 morvex::test::RunShell("for w in $(xdotool search --onlyvisible --name ''); do xdotool "
                                        "getwindowname $w; xdotool getwindowgeometry $w; done")
                     .output.c_str());
  return shown;
}

// The program in its sandbox against the emulator, on a display of its own.
class NuvelRun {
 public:
  // Starts it and waits for the navigation window. On a `desktop` (a window manager and a
  // notification area) the settings are the defaults a user starts with: the close reminder on.
  // Without `saved` credentials it waits for the login dialog instead.
  int Start(const std::string& catalogue, const std::string& subscriptions, bool desktop = false,
            bool saved = true) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CHECK_OR(display_.Running(), 2);
    if (desktop) {
      CHECK_OR(
          wm_.Start({morvex::test::FindProgram("openbox"), "--sm-disable"}, sandbox_.Path("wm.log").string()),
          80);
      CHECK_OR(tray_.Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                            "--widthtype", "pixel", "--width", "120", "--height", "32"},
                           sandbox_.Path("trayer.log").string()),
               81);
      CHECK_OR(
          morvex::test::PollUntil(
              [] {
                return morvex::test::RunShell("xdotool search --class trayer >/dev/null 2>&1").exitCode == 0;
              },
              std::chrono::seconds(30), std::chrono::milliseconds(50)),
          82);
    }
    sandbox_.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
    sandbox_.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
    // The navigation window's pictures, as the build puts them beside the program.
    for (const char* picture : {"Nav.png", "Logo.png"})
      sandbox_.InstallProgramFile(fs::path(NUVEL_PROGRAM).parent_path() / picture, picture);
    const std::string user = Encrypted("alice"), password = Encrypted("apw");
    CHECK_OR(!user.empty() && !password.empty(), 3);
    sandbox_.WriteFile("bin/Morvex.ini",
                       "[CFGSYSTEM]\r\nVersion=0\r\nTRACELEVEL=0\r\n" +
                           (saved ? "E164NAME=" + user + "\r\nPASSWORD=" + password + "\r\n" : "") +
                           "[IPConfig]\r\nServerIP=127.0.0.1\r\n" +
                           (desktop ? "" : "[UserConfig]\r\nClosePrompt=0\r\n"));
    sandbox_.WriteFile("bin/Subscribes.dat", subscriptions);
    sandbox_.WriteFile("accounts.json", kAccounts);
    sandbox_.WriteFile("catalogue.json", catalogue);
    CHECK_OR(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode == 0, 4);
    CHECK_OR(em_.Start({"--tcp-port", "16000", "--accounts", sandbox_.Path("accounts.json").string(),
                        "--papers", sandbox_.Path("catalogue.json").string()},
                       16091, sandbox_.Path("emulator.log").string()),
             5);
    CHECK_OR(nuvel_.Start({NUVEL_PROGRAM}, sandbox_.Path("nuvel.log").string()), 6);
    const bool shown =
        morvex::test::PollUntil([&] { return WindowGeometry(saved ? kNavigationTitle : "^登录$", &nav_); },
                                std::chrono::seconds(150), std::chrono::milliseconds(100));
    if (!shown) {
      // Tells a display that went away from a program that could not use it.
      const auto probe = morvex::test::RunShell("xdotool getdisplaygeometry");
      std::fprintf(stderr, "display %s answers: %s\n", display_.Display().c_str(),
                   probe.exitCode == 0 ? probe.output.c_str() : "no\n");
      PrintLog();
    }
    CHECK_OR(shown, 7);
    std::printf("navigation window at %d,%d\n", nav_.x, nav_.y);
    return 0;
  }

  int ClickNav(NavPoint p, int count = 1) const { return Click(nav_.x + p.x, nav_.y + p.y, count); }

  // Double-clicks the row until the navigation window goes (the paper opens).
  bool OpenRow(int row) const {
    return morvex::test::PollUntil(
        [&] {
          ClickNav(Row(row), 2);
          return morvex::test::PollUntil([] { return !WindowShown(kNavigationTitle); },
                                         std::chrono::seconds(10), std::chrono::milliseconds(100));
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
  }

  // Screenshots until the list's marks are on `rows` (and `textRows` rows are filled, when given).
  bool ListShows(const std::set<int>& rows, const std::string& shot, int textRows = -1) const {
    std::set<int> seen;
    int filled = 0;
    const bool ok = ScreenShows(display_, shot, [&](const QImage& screen) {
      seen = MarkedRows(screen, nav_);
      filled = RowsWithText(screen, nav_);
      return seen == rows && (textRows < 0 || filled == textRows);
    });
    std::printf("%s: marks on rows %s, %d rows filled\n", shot.c_str(), Printed(seen).c_str(), filled);
    if (!ok) PrintLog();
    return ok;
  }

  // Answers the message box that comes up with its default button.
  bool AnswerBox() const {
    if (!morvex::test::PollUntil([] { return WindowShown(kBoxTitle); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(100)))
      return false;
    return morvex::test::PollUntil(
        [] {
          PressKeys(kBoxTitle, "Return");
          return morvex::test::PollUntil([] { return !WindowShown(kBoxTitle); }, std::chrono::seconds(3),
                                         std::chrono::milliseconds(100));
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  std::string Subscriptions() const { return sandbox_.ReadFile("bin/Subscribes.dat"); }
  // The file's ids, one a line.
  std::vector<int> SubscribedIds() const {
    std::vector<int> ids;
    std::istringstream lines(Subscriptions());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line != "\r") ids.push_back(std::atoi(line.c_str()));
    return ids;
  }

  // The program's output and the end of the reader's trace. Either may not exist yet (the
  // program still starting): what is there is printed, so that the failed check is named after.
  void PrintLog() const {
    const std::string trace = morvex::test::ReadWholeFile(sandbox_.Path("bin/traceclient.txt"));
    const size_t keep = 24 * 1024;
    std::fprintf(stderr, "%s\n--- the trace's end:\n%s\n",
                 morvex::test::ReadWholeFile(sandbox_.Path("nuvel.log")).c_str(),
                 trace.substr(trace.size() > keep ? trace.size() - keep : 0).c_str());
  }

  // False once the program has ended.
  bool ReaderRunning() { return !nuvel_.Exited(); }

  const morvex::test::XvfbDisplay& Display() const { return display_; }
  morvex::test::Sandbox& Box() { return sandbox_; }
  morvex::test::Emulator& Em() { return em_; }
  Geometry& Nav() { return nav_; }

 private:
  morvex::test::XvfbDisplay display_;
  morvex::test::ChildProcess wm_, tray_;
  morvex::test::Sandbox sandbox_;
  morvex::test::Emulator em_;
  morvex::test::ChildProcess nuvel_;
  Geometry nav_;
};

int ListsAndOpens() {
  NuvelRun run;
  if (const int failed = run.Start(Catalogue(), "102\r\n104\r\n205\r\n")) return failed;
  // The newspapers: the button, then the list fills with the subscribed ones marked.
  CHECK_OR(run.ClickNav(kPapers) == 0, 8);
  CHECK_OR(run.ListShows({1, 3}, "nuvel_navigation_e2e.png", 15), 9);
  // A double click on a row near the top opens that paper: the window goes, the reader asks
  // for its parts.
  const int partLists = run.Em().CountFrames({"\"code\": 1306,"});
  CHECK_OR(run.ClickNav(Row(2), 2) == 0, 10);
  const bool opened = morvex::test::PollUntil(
      [&] { return !WindowShown(kNavigationTitle) && run.Em().CountFrames({"\"code\": 1306,"}) > partLists; },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!opened) run.PrintLog();
  CHECK_OR(opened, 11);
  return 0;
}

TEST(NuvelNavigationE2E, ListsTheCatalogueAndOpensAPaper) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ListsAndOpens), 0);
}

// Papers 102, 104 and 120 (second page, row 4) and magazine 203 subscribed; each view shows
// its own marks. Magazine 219 (the last page's row 3) subscribed and unsubscribed again.
int KindsPagesAndSubscriptions() {
  NuvelRun run;
  if (const int failed = run.Start(Catalogue(), "102\r\n104\r\n120\r\n203\r\n")) return failed;
  CHECK_OR(run.ClickNav(kPapers) == 0, 8);
  CHECK_OR(run.ListShows({1, 3}, "nuvel_navigation_papers_1.png", 15), 9);
  // The background picture from the program folder (under Chinese letters and a blank): its
  // blue band behind the kind buttons, where the bare window is light.
  QColor band;
  const bool background = ScreenShows(run.Display(), "nuvel_navigation_background.png", [&](const QImage& s) {
    band = s.pixelColor(run.Nav().x + 630, run.Nav().y + 60);
    return band.red() < 150 && band.blue() > 180;
  });
  std::printf("navigation background at 630,60: %s\n", band.name().toStdString().c_str());
  CHECK_OR(background, 30);
  CHECK_OR(run.ClickNav(kNextPage) == 0, 10);
  CHECK_OR(run.ListShows({4}, "nuvel_navigation_papers_2.png", 15), 11);
  CHECK_OR(run.ClickNav(kFirstPage) == 0, 12);
  CHECK_OR(run.ListShows({1, 3}, "nuvel_navigation_papers_1.png", 15), 13);
  CHECK_OR(run.ClickNav(kMagazines) == 0, 14);
  CHECK_OR(run.ListShows({2}, "nuvel_navigation_magazines_1.png", 15), 15);
  // The last page: magazines 216 to 220.
  CHECK_OR(run.ClickNav(kLastPage) == 0, 16);
  CHECK_OR(run.ListShows({}, "nuvel_navigation_magazines_2.png", 5), 17);
  CHECK_OR(run.ClickNav(Row(3)) == 0 && run.ClickNav(kBook) == 0, 18);
  CHECK_OR(run.AnswerBox(), 19);
  const bool added = morvex::test::PollUntil(
      [&] {
        return run.SubscribedIds() == std::vector<int>{102, 104, 120, 203, 219};
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  std::printf("Subscribes.dat after subscribing:\n%s", run.Subscriptions().c_str());
  CHECK_OR(added, 20);
  CHECK_OR(run.ListShows({3}, "nuvel_navigation_magazines_2.png", 5), 21);
  // The subscribed view: the five in the file's order, all marked.
  CHECK_OR(run.ClickNav(kSubscribed) == 0, 22);
  CHECK_OR(run.ListShows({0, 1, 2, 3, 4}, "nuvel_navigation_subscribed.png", 5), 23);
  CHECK_OR(run.ClickNav(kMagazines) == 0 && run.ClickNav(kLastPage) == 0, 24);
  CHECK_OR(run.ListShows({3}, "nuvel_navigation_magazines_2.png", 5), 25);
  CHECK_OR(run.ClickNav(Row(3)) == 0 && run.ClickNav(kBook) == 0, 26);
  CHECK_OR(run.AnswerBox(), 27);
  const bool removed = morvex::test::PollUntil(
      [&] {
        return run.SubscribedIds() == std::vector<int>{102, 104, 120, 203};
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  std::printf("Subscribes.dat after unsubscribing:\n%s", run.Subscriptions().c_str());
  CHECK_OR(removed, 28);
  CHECK_OR(run.ListShows({}, "nuvel_navigation_magazines_2.png", 5), 29);
  // Nothing went to a folder named by the GBK bytes of the sandbox's Chinese path.
  CHECK_OR(!fs::exists(GbkPath(run.Box().Root())), 31);
  return 0;
}

TEST(NuvelNavigationE2E, SwitchesKindsPagesAndSubscribes) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(KindsPagesAndSubscriptions), 0);
}

// The page index's labels: two columns of 15 from the window's top left.
int IndexLabelPixels(const QImage& screen, const Geometry& index, int label,
                     const std::function<bool(const QColor&)>& counts) {
  const int onPage = label % 30;
  return CountPixels(screen, index.x + (onPage > 14 ? 266 : 16), index.y + (onPage % 15) * 18 + 32, 120, 16,
                     counts);
}

bool IndexBlue(const QColor& c) { return c.blue() > 140 && c.red() < 90 && c.green() < 150; }

// Only the first label of the index page shows, in `colour`.
bool IndexShowsOnlyFirstLabel(const QImage& screen, const Geometry& index,
                              const std::function<bool(const QColor&)>& colour) {
  if (IndexLabelPixels(screen, index, 0, colour) == 0) return false;
  for (int k = 1; k < 30; ++k)
    if (IndexLabelPixels(screen, index, k, IndexBlue) + IndexLabelPixels(screen, index, k, Red) > 0)
      return false;
  return true;
}

// Paper 101 of 31 parts from nginx, its head page slow: the progress dialog shows while it
// comes; then the page index over the page, paged to its last page where part 31 stands alone,
// and part 31 opened from there.
int ProgressAndPageIndex(bool pageIndex) {
  NuvelRun run;
  const fs::path www = run.Box().Path("www");
  CHECK_OR(morvex::test::MakeDemoPaperSite(www), 30);
  std::error_code ec;
  fs::create_directories(www / "slow", ec);
  CHECK_OR(fs::copy_file(www / "courier/0305/p1.pdf", www / "slow/p1.pdf", ec), 31);
  // Some twenty seconds for the head page, whatever its size.
  const auto bytes = static_cast<long>(fs::file_size(www / "slow/p1.pdf"));
  const long rate = std::max(64L, bytes / 20);
  morvex::test::StaticNginx nginx;
  CHECK_OR(nginx.Start(www, "    location /slow/ { limit_rate " + std::to_string(rate) + "; }\n", 80), 32);
  std::string parts = R"([{"id": 1, "url": "http://127.0.0.1/slow/p1.pdf"})";
  for (int i = 2; i <= 31; ++i)
    parts += ", {\"id\": " + std::to_string(i) + ", \"url\": \"http://127.0.0.1/courier/0305/p" +
             std::to_string(1 + (i - 1) % 4) + ".pdf\"}";
  // The paper's name in Chinese: the core hands it over in GBK, the progress dialog shows it.
  if (const int failed = run.Start(
          Catalogue({{101, "\"name\": \"晨星日报\", \"date\": \"2008-03-05\", \"parts\": " + parts + "]"}}),
          ""))
    return failed;
  CHECK_OR(run.ClickNav(kPapers) == 0, 33);
  CHECK_OR(run.ListShows({}, "nuvel_page_index_list.png", 15), 34);
  CHECK_OR(run.OpenRow(0), 35);
  // The progress dialog while the head page comes: its bar part of the way, the speed below.
  const std::string progressShot = "nuvel_download_progress_e2e.png";
  Geometry dialog;
  int bar = 0;
  const bool progress = morvex::test::PollUntil(
      [&] {
        if (!WindowGeometry(kProgressTitle, &dialog)) return false;
        const QImage s = Screen(run.Display(), progressShot);
        if (s.isNull()) return false;
        bar = CountPixels(s, dialog.x + 18, dialog.y + 79, 560, 1, [](const QColor& c) {
          return std::abs(c.red() - 0x2F) < 12 && std::abs(c.green() - 0x6F) < 12 &&
                 std::abs(c.blue() - 0xC0) < 12;
        });
        // The speed line is written once bytes come (not while it still connects).
        const int speed = CountPixels(s, dialog.x + 18, dialog.y + 95, 560, 20, Dark);
        return bar > 0 && bar < 560 && speed > 0 && WindowShown(kProgressTitle);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  if (!progress) run.PrintLog();
  CHECK_OR(progress, 36);
  std::printf("progress dialog at %d,%d, its bar %d of 560 pixels; screenshot %s\n", dialog.x, dialog.y, bar,
              progressShot.c_str());
  // It closes when the page is there.
  const bool arrived = morvex::test::PollUntil([] { return !WindowShown(kProgressTitle); },
                                               std::chrono::seconds(150), std::chrono::milliseconds(200));
  if (!arrived) run.PrintLog();
  CHECK_OR(arrived, 37);
  Geometry index;
  if (!pageIndex) {
    // Down, pressed again and again from the top of the head page, scrolls it and then turns
    // to part 2, which the page index then marks.
    int presses = 0;
    const bool turned = morvex::test::PollUntil(
        [&] {
          if (presses == 8) return false;
          CHECK_OR(PressKeys(kMainTitle, "Down") == 0, false);
          ++presses;
          Screen(run.Display(), "nuvel_down_" + std::to_string(presses) + ".png");
          if (!OpenFromBar(kIndexButton, kIndexTitle, &index)) return false;
          // The index drawn (its first label in either colour), then part 2's label red or not.
          QImage shot;
          ScreenShows(run.Display(), "nuvel_down_index.png", [&](const QImage& s) {
            shot = s;
            return IndexLabelPixels(s, index, 0, IndexBlue) + IndexLabelPixels(s, index, 0, Red) > 0;
          });
          const bool onPart2 = !shot.isNull() && IndexLabelPixels(shot, index, 1, Red) > 0;
          PressKeys(kIndexTitle, "Escape");
          return onPart2;
        },
        std::chrono::seconds(300), std::chrono::milliseconds(100));
    std::printf("part 2 reached after %d presses of Down\n", presses);
    if (!turned) run.PrintLog();
    CHECK_OR(turned, 38);
    return 0;
  }
  const bool indexShown = OpenFromBar(kIndexButton, kIndexTitle, &index);
  if (!indexShown) run.PrintLog();
  CHECK_OR(indexShown, 39);
  std::printf("page index at %d,%d\n", index.x, index.y);
  // The first page: part 1 red, the 29 others blue.
  CHECK_OR(ScreenShows(run.Display(), "nuvel_page_index_1.png",
                       [&](const QImage& s) {
                         if (IndexLabelPixels(s, index, 0, Red) == 0) return false;
                         for (int k = 1; k < 30; ++k)
                           if (IndexLabelPixels(s, index, k, IndexBlue) == 0) return false;
                         return true;
                       }),
           40);
  // The last page: part 31 alone.
  CHECK_OR(Click(index.x + 410 + 40, index.y + 322 + 12, 1) == 0, 41);
  const std::string indexShot = "nuvel_page_index_e2e.png";
  CHECK_OR(ScreenShows(run.Display(), indexShot,
                       [&](const QImage& s) { return IndexShowsOnlyFirstLabel(s, index, IndexBlue); }),
           42);
  std::printf("page index on its last page: screenshot %s\n", indexShot.c_str());
  // The 31st part opened from there: the index goes, and opened again it shows part 31 in red.
  CHECK_OR(Click(index.x + 16 + 20, index.y + 32 + 8, 1) == 0, 43);
  CHECK_OR(morvex::test::PollUntil([] { return !WindowShown(kIndexTitle); }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(100)),
           44);
  const bool reopened = morvex::test::PollUntil(
      [&] {
        if (!OpenFromBar(kIndexButton, kIndexTitle, &index)) return false;
        const QImage s = Screen(run.Display(), "nuvel_page_index_31.png");
        if (!s.isNull() && IndexShowsOnlyFirstLabel(s, index, Red)) return true;
        // Not yet on part 31 (its page still on the way): closed and asked again.
        PressKeys(kIndexTitle, "Escape");
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500));
  if (!reopened) run.PrintLog();
  CHECK_OR(reopened, 45);
  return 0;
}

TEST(NuvelNavigationE2E, ShowsDownloadProgress) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return ProgressAndPageIndex(false); }), 0);
}

TEST(NuvelNavigationE2E, PagesTheIndexToPart31) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return ProgressAndPageIndex(true); }), 0);
}

std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string IsoDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day d(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

// Paper 101 with an issue of yesterday, chosen on the calendar (one day back from today);
// magazine 201 of this year with two past issues this year, the second taken from the list.
int OpensPastIssues() {
  NuvelRun run;
  CHECK_OR(morvex::test::MakeDemoPaperSite(run.Box().Path("www")), 50);
  morvex::test::StaticNginx nginx;
  CHECK_OR(nginx.Start(run.Box().Path("www"), "", 80), 51);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::string yesterday = IsoDate(today - std::chrono::days(1));
  const std::string year = IsoDate(today).substr(0, 4);
  // After the magazine's past issues of 1 and 2 January.
  const std::string magazineDate = std::max(IsoDate(today), year + "-01-03");
  const std::string pages = R"("parts": [{"id": 1, "url": "http://127.0.0.1/courier/0305/p1.pdf"}, )"
                            R"({"id": 2, "url": "http://127.0.0.1/courier/0305/p2.pdf"}])";
  const std::string issueParts = R"("parts": [{"id": 1, "url": "http://127.0.0.1/courier/0305/p3.pdf"}])";
  const std::string catalogue = Catalogue(
      // A date before the paper's own is a past issue: the paper is of today.
      {{101, "\"date\": \"" + IsoDate(today) + "\", " + pages + R"(, "history": [{"id": 50101, "date": ")" +
                 yesterday + "\", " + issueParts + "}]"},
       // The magazine's own issue is of this year, as are its past ones: knowing its own issue,
       // the core still asks the server for the year's list.
       {201, "\"date\": \"" + magazineDate + "\", " + pages + R"(, "history": [{"id": 50201, "date": ")" +
                 year + "-01-01\", " + issueParts + R"(}, {"id": 50202, "date": ")" + year + "-01-02\", " +
                 issueParts + "}]"}});
  if (const int failed = run.Start(catalogue, "")) return failed;
  CHECK_OR(run.ClickNav(kPapers) == 0, 52);
  CHECK_OR(run.ListShows({}, "nuvel_past_issue_papers.png", 15), 53);
  CHECK_OR(run.OpenRow(0), 54);
  // The calendar.
  Geometry calendar;
  const bool calendarShown = OpenFromBar(kPastIssues, "往期报纸", &calendar);
  if (!calendarShown) run.PrintLog();
  CHECK_OR(calendarShown, 55);
  // Today's cell, selected, below the month bar and the weekdays, inside the window's border.
  int cellX = 0, cellY = 0;
  CHECK_OR(ScreenShows(run.Display(), "nuvel_past_issue_calendar.png",
                       [&](const QImage& s) {
                         int n = 0, sumX = 0, sumY = 0;
                         for (int yy = calendar.y + 80; yy < calendar.y + 178 && yy < s.height(); ++yy)
                           for (int xx = calendar.x + 8; xx < calendar.x + 268 && xx < s.width(); ++xx)
                             if (Highlight(s.pixelColor(xx, yy))) {
                               ++n;
                               sumX += xx;
                               sumY += yy;
                             }
                         if (n == 0) return false;
                         cellX = sumX / n;
                         cellY = sumY / n;
                         return true;
                       }),
           56);
  // Yesterday's cell, double-clicked: the one on the left, or on a Sunday the row above's last
  // (seven columns of 268 / 7 pixels from the calendar's left, rows of 21).
  const double column = 268.0 / 7;
  const int todayColumn = static_cast<int>((cellX - calendar.x - 4) / column);
  const int dayX =
      todayColumn > 0 ? cellX - static_cast<int>(column) : calendar.x + 4 + static_cast<int>(6.5 * column);
  const int dayY = todayColumn > 0 ? cellY : cellY - 21;
  CHECK_OR(Click(dayX, dayY, 2) == 0, 57);
  const bool byDate = morvex::test::PollUntil(
      [&] {
        return run.Em().CountFrames({"\"code\": 1306,", "[1112, \"" + Hex(yesterday)}) > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (!byDate) run.PrintLog();
  CHECK_OR(byDate, 58);
  std::printf("the issue of %s asked for by its date\n", yesterday.c_str());
  // Another paper: the magazine, through the navigation window again.
  const bool navigation = morvex::test::PollUntil(
      [&] {
        ClickBar(kChangePaper);
        return morvex::test::PollUntil([&] { return WindowGeometry(kNavigationTitle, &run.Nav()); },
                                       std::chrono::seconds(5), std::chrono::milliseconds(100));
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  CHECK_OR(navigation, 59);
  CHECK_OR(run.ClickNav(kMagazines) == 0, 60);
  CHECK_OR(run.ListShows({}, "nuvel_past_issue_magazines.png", 15), 61);
  CHECK_OR(run.OpenRow(0), 62);
  Geometry list;
  const bool listShown = OpenFromBar(kPastIssues, "历史期刊", &list, "往期报纸");
  if (!listShown) run.PrintLog();
  CHECK_OR(listShown, 63);
  // Its two past issues and its own listed, the newest (its own) selected.
  CHECK_OR(ScreenShows(run.Display(), "nuvel_past_issue_list.png",
                       [&](const QImage& s) {
                         // Rows of 18 below the header: the third selected, not the first two.
                         return CountPixels(s, list.x + 152, list.y + 88, 290, 14, Highlight) > 0 &&
                                CountPixels(s, list.x + 152, list.y + 52, 290, 32, Highlight) == 0;
                       }),
           64);
  // The second past issue, then OK.
  CHECK_OR(Click(list.x + 152 + 60, list.y + 70 + 7, 1) == 0, 65);
  CHECK_OR(ScreenShows(run.Display(), "nuvel_past_issue_list.png",
                       [&](const QImage& s) {
                         return CountPixels(s, list.x + 152, list.y + 70, 290, 14, Highlight) > 0 &&
                                CountPixels(s, list.x + 152, list.y + 88, 290, 14, Highlight) == 0;
                       }),
           65);
  CHECK_OR(Click(list.x + 392 + 32, list.y + 272 + 13, 1) == 0, 65);
  const bool byList = morvex::test::PollUntil(
      [&] {
        return run.Em().CountFrames({"\"code\": 1306,", "[1107, \"" + Hex(std::string("\0\0\xc4\x1a", 4))}) >
               0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (!byList) run.PrintLog();
  CHECK_OR(byList, 66);
  std::printf("issue 50202 asked for from the list\n");
  return 0;
}

TEST(NuvelNavigationE2E, OpensPastIssuesByCalendarAndByList) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(OpensPastIssues), 0);
}

// The reader's own windows (its icon in the notification area among them), the shown ones.
constexpr const char* kReaderWindows = "xdotool search --onlyvisible --classname 'Nuvel'";

// Double-clicks the reader's icon in the notification area, or right-clicks it.
bool ClickTrayIcon(bool twice) {
  const std::string icon = std::string("for w in $(") + kReaderWindows +
                           "); do eval $(xdotool getwindowgeometry --shell $w); "
                           "[ $WIDTH -le 40 ] && [ $HEIGHT -le 40 ] && echo $w && break; done";
  return morvex::test::RunShell("w=$(" + icon +
                                "); test -n \"$w\" && xdotool mousemove --window $w 10 10 click " +
                                (twice ? "--repeat 2 --delay 60 1" : "3"))
             .exitCode == 0;
}

// The shown menu of the reader: a window of its own larger than its icon, below it at the top of
// the screen (where no dialog of the reader stands).
bool MenuGeometry(Geometry* g) {
  const auto r = morvex::test::RunShell(std::string("for w in $(") + kReaderWindows +
                                        "); do eval $(xdotool getwindowgeometry --shell $w); "
                                        "[ $WIDTH -gt 60 ] && [ $HEIGHT -gt 60 ] && [ $Y -le 40 ] && echo "
                                        "\"$X $Y $WIDTH $HEIGHT\" && break; done");
  return r.exitCode == 0 && std::sscanf(r.output.c_str(), "%d %d %d %d", &g->x, &g->y, &g->w, &g->h) == 4;
}

// The close reminder's answer: 确定 clicked with 最小化到系统托盘区 (its default) chosen, or
// Esc pressed while its radio button holds the focus (a click on the chosen one).
bool AnswerCloseReminder(bool ok) {
  Geometry prompt;
  if (!morvex::test::PollUntil([&] { return WindowGeometry("关闭提醒", &prompt); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(100))) {
    morvex::test::RunShell("import -window root nuvel_no_close_reminder.png");
    std::fprintf(stderr, "no close reminder; the windows shown:\n%s",
                 morvex::test::RunShell("for w in $(xdotool search --onlyvisible --name ''); do xdotool "
                                        "getwindowname $w; xdotool getwindowgeometry $w; done")
                     .output.c_str());
    return false;
  }
  if (!ok) Click(prompt.x + 40 + 8, prompt.y + 64 + 10, 1);
  morvex::test::RunShell("import -window root nuvel_close_reminder.png");
  const bool answered = ok ? Click(prompt.x + 150 + 32, prompt.y + 154 + 12, 1) == 0
                           : morvex::test::RunShell("xdotool key Escape").exitCode == 0;
  return answered && morvex::test::PollUntil([] { return !WindowShown("关闭提醒"); },
                                             std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// With the default settings the first navigation window is put away (its × and, in the close
// reminder, Esc or 确定 with the tray chosen); the tray brings it back and a paper
// double-clicked there opens in the main window, the reader going on. `byMenu`: through the
// tray menu's 阅读其他报刊 instead of a double click on the icon.
int PaperAfterTheFirstWindowWasPutAway(bool byMenu) {
  NuvelRun run;
  if (const int failed = run.Start(Catalogue(), "", true)) return failed;
  const Geometry nav = run.Nav();
  // Clicked until the reminder shows (the window takes no click before its list is filled).
  CHECK_OR(morvex::test::PollUntil(
               [&] {
                 Click(nav.x + 770 - 48 + 20, nav.y + 2 + 8, 1);
                 return morvex::test::PollUntil([] { return WindowShown("关闭提醒"); },
                                                std::chrono::seconds(5), std::chrono::milliseconds(100));
               },
               std::chrono::seconds(60), std::chrono::milliseconds(100)),
           83);
  CHECK_OR(AnswerCloseReminder(byMenu), 84);
  const bool putAway =
      morvex::test::PollUntil([] { return !WindowShown(kNavigationTitle) && !WindowShown(kMainTitle); },
                              std::chrono::seconds(30), std::chrono::milliseconds(100));
  morvex::test::RunShell("import -window root nuvel_put_away.png");
  CHECK_OR(putAway && run.ReaderRunning(), 85);
  if (byMenu) {
    CHECK_OR(ClickTrayIcon(false), 86);
    Geometry menu;
    const bool menuShown = morvex::test::PollUntil([&] { return MenuGeometry(&menu); },
                                                   std::chrono::seconds(30), std::chrono::milliseconds(100));
    if (!menuShown) {
      morvex::test::RunShell("import -window root nuvel_put_away_no_menu.png");
      std::fprintf(
          stderr, "no menu; the reader's windows shown:\n%s",
          morvex::test::RunShell(std::string("for w in $(") + kReaderWindows +
                                 "); do xdotool getwindowname $w; xdotool getwindowgeometry $w; done")
              .output.c_str());
    }
    CHECK_OR(menuShown, 87);
    morvex::test::RunShell("import -window root nuvel_put_away_tray_menu.png");
    // 阅读其他报刊, the first item shown.
    CHECK_OR(Click(menu.x + menu.w / 2, menu.y + 12, 1) == 0, 88);
  } else {
    CHECK_OR(ClickTrayIcon(true), 86);
  }
  CHECK_OR(morvex::test::PollUntil([&] { return WindowGeometry(kNavigationTitle, &run.Nav()); },
                                   std::chrono::seconds(60), std::chrono::milliseconds(100)),
           89);
  CHECK_OR(run.ClickNav(kPapers) == 0, 90);
  CHECK_OR(run.ListShows({}, "nuvel_put_away_papers.png", 15), 91);
  CHECK_OR(run.OpenRow(0), 92);
  // The paper in the main window; the reader stays.
  const bool shown = morvex::test::PollUntil([&] { return WindowShown(kMainTitle) || !run.ReaderRunning(); },
                                             std::chrono::seconds(60), std::chrono::milliseconds(100));
  morvex::test::RunShell("import -window root nuvel_put_away_paper.png");
  if (!shown || !run.ReaderRunning()) run.PrintLog();
  CHECK_OR(run.ReaderRunning(), 93);
  CHECK_OR(shown && !WindowShown(kNavigationTitle), 94);
  return 0;
}

// The start-up's login dialog up, modal: a right click on the tray icon opens the menu, and its
// 退出 ends the reader.
int TrayMenuOverTheStartUpLogin() {
  NuvelRun run;
  if (const int failed = run.Start(Catalogue(), "", true, false)) return failed;
  Geometry menu;
  const bool menuShown = morvex::test::PollUntil(
      [&] {
        ClickTrayIcon(false);
        return morvex::test::PollUntil([&] { return MenuGeometry(&menu); }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(100));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  morvex::test::RunShell("import -window root nuvel_tray_menu_over_login.png");
  CHECK_OR(menuShown && WindowShown("^登录$"), 100);
  // 退出, the last item.
  CHECK_OR(Click(menu.x + menu.w / 2, menu.y + menu.h - 14, 1) == 0, 101);
  const bool ended = morvex::test::PollUntil([&] { return !run.ReaderRunning(); }, std::chrono::seconds(60),
                                             std::chrono::milliseconds(100));
  if (!ended) run.PrintLog();
  CHECK_OR(ended, 102);
  return 0;
}

TEST(NuvelNavigationE2E, TrayMenuOverTheStartUpLoginEndsTheReader) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(TrayMenuOverTheStartUpLogin), 0);
}

TEST(NuvelNavigationE2E, OpensAPaperAfterTheFirstWindowWasPutAway) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return PaperAfterTheFirstWindowWasPutAway(false); }), 0);
}

TEST(NuvelNavigationE2E, OpensAPaperFromTheTrayMenuAfterTheFirstWindowWasPutAway) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return PaperAfterTheFirstWindowWasPutAway(true); }), 0);
}

}  // namespace
