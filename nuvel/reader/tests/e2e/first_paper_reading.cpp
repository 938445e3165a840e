/*
 * Sets up a sandboxed reading session and judges its progress from outside the program.
 * PrepareProgram writes the settings with the saved login and starts the emulator, and
 * ServeDemoPages starts nginx; both take their addresses from one ReaderServers, so what the
 * settings name is what listens. The caller starts the program after them. The checks then follow
 * its progress: the emulator's frames for the login, the index file for the saved pages, a
 * screenshot held against pdftoppm's picture for the display.
 */
#include "nuvel/reader/tests/e2e/first_paper_reading.h"

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "nuvel/reader/tests/page_compare.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace morvex::test {

namespace fs = std::filesystem;

namespace {

// Has to stay the pair that PrepareProgram encrypts into the settings; LoggedInAndListed looks for
// the same name among those online.
constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";

// Counts line ends, not lines: "a\r\nb\r\nc" gives 2, so an entry still being written does not
// count until its line break is there.
int IndexLines(const fs::path& file) {
  const std::string text = ReadWholeFile(file);
  int n = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

// The screen shows the page when pdftoppm's picture of it at some width the view may have
// fitted it to matches the page panel from its top left corner (the window has the whole
// screen, less the left panel's strip and the button bar; a vertical scroll bar may take the
// right edge).
bool ScreenShowsPage(const QImage& screenShot, const std::string& pdf, const std::string& work,
                     std::string* best) {
  if (screenShot.isNull()) return false;
  const QImage shot = screenShot.copy(kLeftPanelHidden, 0, screenShot.width() - kLeftPanelHidden,
                                      screenShot.height() - kButtonBarHeight);
  // The paper's title at the top left lies over the page: that corner is not compared.
  const QRect controls[] = {QRect(0, 0, 320, 26)};
  constexpr int kScrollBar = 24;
  double bestMean = 1e9;
  // Tries 25 widths: a panel 1000 wide is compared with pictures 1000 down to 976 wide.
  for (int w = shot.width(); w >= shot.width() - kScrollBar; --w) {
    // A4's proportions in points: a width of 1000 gives a height of 1414.
    const int h = static_cast<int>(std::lround(w * 841.89 / 595.28));
    const QImage ref = PdftoppmPicture(pdf, w, h, work + "/ref");
    if (ref.isNull()) return false;
    // A fresh copy for each width, because the loop below paints this width's reference into it.
    QImage screen = shot.convertToFormat(ref.format());
    for (const QRect& c : controls)
      for (int y = c.top(); y <= c.bottom() && y < ref.height(); ++y)
        for (int x = c.left(); x <= c.right() && x < ref.width(); ++x) screen.setPixel(x, y, ref.pixel(x, y));
    // The right 24 columns are left out at every width, so a panel 1000 wide compares 976 columns
    // whether or not a scroll bar shows. Downwards, only the part of the page that fits the panel
    // counts.
    const int cw = std::min(w, screen.width() - kScrollBar), ch = std::min(h, screen.height());
    const PageDifference d = ComparePages(screen, ref, cw, ch);
    if (d.mean < bestMean) {
      bestMean = d.mean;
      *best = "width " + std::to_string(w) + ": mean " + std::to_string(d.mean) + ", " +
              std::to_string(d.off) + " of " + std::to_string(d.pixels) + " pixels off";
    }
    // Both limits have to hold. Fewer than one pixel in a thousand may be off: of 500000 compared,
    // 499 pass and 500 do not.
    if (d.mean < 0.5 && d.off * 1000 < d.pixels) {
      *best = "width " + std::to_string(w) + ": mean difference " + std::to_string(d.mean);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ReaderServers::PageHost() const {
  return pagePort == 80 ? address : address + ":" + std::to_string(pagePort);
}

std::string ReaderServers::Log(const Sandbox& sandbox, const char* name) const {
  return ((logs.empty() ? sandbox.Root() : logs) / name).string();
}

// The settings and accounts files are written before the emulator is started with the accounts'
// path. A failed step returns false at once and leaves in the sandbox what was already written.
bool PrepareProgram(Sandbox& sandbox, Emulator& em, const ReaderServers& servers,
                    const std::vector<std::string>& emulatorArgs) {
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(HANDBILL_LIBRARY, "libHandbill.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  const std::string user = Encrypted("alice"), password = Encrypted("apw");
  if (user.empty() || password.empty()) return false;
  // The update check and the start page go to the page server too: nothing else is dialled.
  sandbox.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nVersion=0\r\nE164NAME=" + user + "\r\nPASSWORD=" +
                                          password + "\r\n[IPConfig]\r\nServerIP=" + servers.address +
                                          "\r\nURLServerName=" + servers.PageHost() +
                                          "\r\n[UserConfig]\r\nClosePrompt=0\r\nCloseMin=0\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  if (RunCommand({NUVEL_REGISTER_FLASH}).exitCode != 0) return false;  // a path with blanks, taken whole
  std::vector<std::string> args = {"--bind",          servers.address, "--tcp-port",
                                   "16000",           "--accounts",    sandbox.Path("accounts.json").string(),
                                   "--papers",        "demo",          "--page-host",
                                   servers.PageHost()};
  args.insert(args.end(), emulatorArgs.begin(), emulatorArgs.end());
  return em.Start(args, servers.control, servers.Log(sandbox, "emulator.log"));
}

bool ServeDemoPages(const Sandbox& sandbox, StaticNginx& nginx, const ReaderServers& servers) {
  if (!MakeDemoPaperSite(sandbox.Path("www"))) return false;
  if (nginx.Start(sandbox.Path("www"), "", servers.pagePort, servers.address)) return true;
  std::fprintf(stderr, "%s\n", nginx.Error().c_str());
  return false;
}

void PrintLogs(const Sandbox& sandbox, const ReaderServers& servers) {
  std::fprintf(stderr, "%s\n%s\n", ReadWholeFile(servers.Log(sandbox, "nuvel.log")).c_str(),
               ReadWholeFile(servers.Log(sandbox, "emulator.log")).c_str());
}

// The comma in the pattern ends the number, so a code such as 13021 does not match. The online
// list is asked for once, after the frame has been seen, and is not polled.
bool LoggedInAndListed(Emulator& em, const Sandbox& sandbox, const ReaderServers& servers) {
  const bool listed = PollUntil([&] { return em.CountFrames({"\"code\": 1302,"}) > 0; },
                                // Generous: start-up under the sanitizers on a loaded machine, then a login.
                                std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!listed) PrintLogs(sandbox, servers);
  // The server has the account online.
  return listed && em.Command("im-online").find("\"alice\"") != std::string::npos;
}

bool FirstPaperSaved(const Sandbox& sandbox, const ReaderServers& servers) {
  const bool saved = PollUntil([&] { return IndexLines(sandbox.ProgramDir() / "indexs.dat") >= 4; },
                               std::chrono::seconds(150), std::chrono::milliseconds(100));
  if (!saved) PrintLogs(sandbox, servers);
  return saved;
}

// Each try writes its screenshot to the same file, so the last one is left to look at after a
// failure. The 60 pauses alone make 30 seconds; taking and comparing the pictures comes on top.
bool ScreenShowsFirstPage(const std::string& display, const Sandbox& sandbox, const std::string& shot,
                          std::string* best) {
  for (int i = 0; i < 60; ++i) {
    if (RunCommand({"/usr/bin/import", "-display", display, "-window", "root", shot}).exitCode == 0 &&
        ScreenShowsPage(QImage(QString::fromStdString(shot)),
                        sandbox.Path("www/courier/0305/p1.pdf").string(), sandbox.Path("").string(), best))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace morvex::test
