// The Nuvel program itself on an X display of its own, in a network namespace with the
// operator emulator on port 16000: it logs in with the credentials its settings file keeps
// and lists the papers. With nginx serving the demo paper's pages on port 80 it reads too: the
// first paper opened through the navigation window, its pages downloaded in the background and
// the head page on demand, and the page on the screen as pdftoppm draws it.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "nuvel/reader/tests/page_compare.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/static_nginx.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";

// The program folder, the settings with the saved credentials, the Flash key and the emulator.
bool PrepareProgram(morvex::test::Sandbox& sandbox, morvex::test::Emulator& em) {
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  const std::string user = Encrypted("alice"), password = Encrypted("apw");
  if (user.empty() || password.empty()) return false;
  sandbox.WriteFile("bin/Morvex.ini",
                    "[CFGSYSTEM]\r\nVersion=0\r\nE164NAME=" + user + "\r\nPASSWORD=" + password +
                        "\r\n[IPConfig]\r\nServerIP=127.0.0.1\r\n[UserConfig]\r\nClosePrompt=0\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  if (morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode != 0) return false;
  return em.Start(
      {"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string(), "--papers", "demo"},
      16091, sandbox.Path("emulator.log").string());
}

void PrintLogs(const morvex::test::Sandbox& sandbox) {
  std::fprintf(stderr, "%s\n%s\n", sandbox.ReadFile("nuvel.log").c_str(),
               sandbox.ReadFile("emulator.log").c_str());
}

int LogsInAndLists() {
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  morvex::test::Emulator em;
  CHECK_OR(PrepareProgram(sandbox, em), 3);
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  const bool listed =
      morvex::test::PollUntil([&] { return em.CountFrames({"\"code\": 1302,"}) > 0; },
                              // Generous: start-up under the sanitizers on a loaded machine, then a login.
                              std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!listed) PrintLogs(sandbox);
  CHECK_OR(listed, 7);
  // The server has the account online.
  CHECK_OR(em.Command("im-online").find("\"alice\"") != std::string::npos, 8);
  return 0;
}

int IndexLines(const fs::path& file) {
  const std::string text = morvex::test::ReadWholeFile(file);
  int n = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

// The screen shows the page when pdftoppm's picture of it at some width the view may have
// fitted it to matches the screenshot from the top left corner (the window has the whole
// screen; a vertical scroll bar may take the right edge).
bool ScreenShowsPage(const QImage& screen, const std::string& pdf, const std::string& work,
                     std::string* best) {
  if (screen.isNull()) return false;
  constexpr int kScrollBar = 24;
  double bestMean = 1e9;
  for (int w = screen.width(); w >= screen.width() - kScrollBar; --w) {
    const int h = static_cast<int>(std::lround(w * 841.89 / 595.28));
    const QImage ref = PdftoppmPicture(pdf, w, h, work + "/ref");
    if (ref.isNull()) return false;
    const int cw = std::min(w, screen.width() - kScrollBar), ch = std::min(h, screen.height());
    const PageDifference d = ComparePages(screen, ref, cw, ch);
    if (d.mean < bestMean) {
      bestMean = d.mean;
      *best = "width " + std::to_string(w) + ": mean " + std::to_string(d.mean) + ", " +
              std::to_string(d.off) + " of " + std::to_string(d.pixels) + " pixels off";
    }
    if (d.mean < 0.5 && d.off * 1000 < d.pixels) {
      *best = "width " + std::to_string(w) + ": mean difference " + std::to_string(d.mean);
      return true;
    }
  }
  return false;
}

int ReadsTheFirstPaper() {
  // What it did, line by line: the namespace's process ends without flushing.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  CHECK_OR(morvex::test::MakeDemoPaperSite(sandbox.Path("www")), 3);
  morvex::test::StaticNginx nginx;
  CHECK_OR(nginx.Start(sandbox.Path("www"), "", 80), 4);
  morvex::test::Emulator em;
  CHECK_OR(PrepareProgram(sandbox, em), 5);
  // The navigation window's stand-in picks the first paper (the child takes it over).
  setenv("NUVEL_OPEN_FIRST_PAPER", "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  const bool listed = morvex::test::PollUntil([&] { return em.CountFrames({"\"code\": 1302,"}) > 0; },
                                              std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!listed) PrintLogs(sandbox);
  CHECK_OR(listed && em.Command("im-online").find("\"alice\"") != std::string::npos, 7);
  std::printf("Nuvel logged in as alice with its saved credentials and asked for the paper list\n");
  const fs::path index = sandbox.ProgramDir() / "indexs.dat";
  // Every page of the first paper saved and listed.
  const bool saved = morvex::test::PollUntil([&] { return IndexLines(index) >= 4; },
                                             std::chrono::seconds(150), std::chrono::milliseconds(100));
  if (!saved) PrintLogs(sandbox);
  CHECK_OR(saved, 8);
  std::printf("indexs.dat lists the saved pages:\n%s", morvex::test::ReadWholeFile(index).c_str());
  const char* shotPath = std::getenv("NUVEL_SCREENSHOT");
  const std::string shot =
      shotPath && *shotPath ? shotPath : (fs::current_path() / "nuvel_reader_screen.png").string();
  // The head page, opened on demand, on the screen as pdftoppm draws it.
  bool shown = false;
  std::string best;
  for (int i = 0; i < 60 && !shown; ++i) {
    if (morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", shot})
            .exitCode == 0)
      shown =
          ScreenShowsPage(QImage(QString::fromStdString(shot)),
                          sandbox.Path("www/courier/0305/p1.pdf").string(), sandbox.Path("").string(), &best);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!shown) {
    std::fprintf(stderr, "the screen (%s) is not the page; nearest %s\n", shot.c_str(), best.c_str());
    PrintLogs(sandbox);
  }
  CHECK_OR(shown, 9);
  std::printf("the screen shows page 1 as pdftoppm draws it (%s); screenshot %s\n", best.c_str(),
              shot.c_str());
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

}  // namespace

TEST(NuvelProgramE2E, LogsInWithSavedCredentialsAndListsThePapers) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LogsInAndLists), 0);
}

TEST(NuvelProgramE2E, ReadsTheFirstPaperFromTheServersOnTheScreen) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ReadsTheFirstPaper), 0);
}
