// The main job: the program Nuvel reading the demo papers end to end. The operator emulator with
// the demo catalogue and nginx serving its pages listen on a loopback address of the job's own
// (the reader dials port 16000 there), so it needs neither root nor a network namespace. Nuvel
// logs in with the credentials its settings keep and opens the first paper.
// With DISPLAY naming a display the program shows there until the user closes its window, and
// the servers stop with it. Without one it runs on an Xvfb of its own, and a screenshot of the
// head page is compared with pdftoppm's picture of it and kept.
//   nuvel_reader_demo <folder for the screenshot, the logs and the program's own folder>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "nuvel/reader/tests/e2e/first_paper_reading.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using morvex::test::ReaderServers;

volatile sig_atomic_t interrupted = 0;

void Interrupt(int) { interrupted = 1; }

int Fail(const char* what) {
  std::fprintf(stderr, "reader demo: %s\n", what);
  return 1;
}

// Until the user closes the program's window (or ends the job).
void WaitForTheWindowToClose(morvex::test::ChildProcess& nuvel) {
  struct sigaction action = {};
  action.sa_handler = Interrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  while (!interrupted && !nuvel.Exited()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

int Run(int argc, char** argv) {
  if (argc != 2) return Fail("usage: nuvel_reader_demo <output folder>");
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  ReaderServers servers;
  servers.address = morvex::test::FreeLoopbackAddress(16000);
  servers.pagePort = morvex::test::FreeLoopbackPort();
  servers.control = morvex::test::FreeLoopbackPort();
  servers.logs = out;
  if (servers.address.empty() || servers.pagePort == 0 || servers.control == 0)
    return Fail("no free loopback address and ports");
  // What this run makes only (the programs append to their logs).
  for (const char* made : {"nuvel.log", "emulator.log", "nuvel_reader_screen.png"}) fs::remove(out / made);

  const char* display = std::getenv("DISPLAY");
  const bool userDisplay = display != nullptr && *display != '\0';
  std::unique_ptr<morvex::test::XvfbDisplay> xvfb;
  if (!userDisplay) {
    xvfb = std::make_unique<morvex::test::XvfbDisplay>();
    if (!xvfb->Running()) return Fail("no DISPLAY, and Xvfb did not start (is it installed?)");
  }
  morvex::test::Sandbox sandbox(out);
  morvex::test::StaticNginx nginx;
  if (!morvex::test::ServeDemoPages(sandbox, nginx, servers)) return Fail("the page server did not start");
  morvex::test::Emulator em;
  if (!morvex::test::PrepareProgram(sandbox, em, servers, {}))
    return Fail("the program folder or the operator emulator could not be prepared");
  std::printf("operator emulator with the demo papers on %s:16000, their pages on http://%s/\n",
              servers.address.c_str(), servers.PageHost().c_str());
  // The navigation window's stand-in picks the first paper.
  setenv("NUVEL_OPEN_FIRST_PAPER", "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
  morvex::test::ChildProcess nuvel;
  if (!nuvel.Start({NUVEL_PROGRAM}, servers.Log(sandbox, "nuvel.log"))) return Fail("Nuvel did not start");
  std::printf("Nuvel started on display %s\n", userDisplay ? display : xvfb->Display().c_str());
  if (!morvex::test::LoggedInAndListed(em, sandbox, servers)) return Fail("Nuvel did not log in");
  std::printf("Nuvel logged in as alice with its saved credentials and asked for the paper list\n");
  const bool saved = morvex::test::FirstPaperSaved(sandbox, servers);
  if (saved) std::printf("the first paper, Morning Courier, was downloaded: its four pages are saved\n");

  if (userDisplay) {
    if (!saved) std::fprintf(stderr, "reader demo: the first paper's pages were not all saved\n");
    std::printf("Nuvel shows the first paper on %s; close its window to end (the servers stop with it)\n",
                display);
    WaitForTheWindowToClose(nuvel);
    std::printf("Nuvel %s; the operator emulator and the page server stop; logs in %s\n",
                interrupted ? "is stopped" : "was closed", out.c_str());
    return saved ? 0 : 1;
  }
  if (!saved) return Fail("the first paper's pages were not all saved");
  const std::string shot = (out / "nuvel_reader_screen.png").string();
  std::string best;
  if (!morvex::test::ScreenShowsFirstPage(xvfb->Display(), sandbox, shot, &best)) {
    std::fprintf(stderr, "reader demo: the screen (%s) is not the page; nearest %s\n", shot.c_str(),
                 best.c_str());
    morvex::test::PrintLogs(sandbox, servers);
    return 1;
  }
  std::printf("the screen shows page 1 of Morning Courier as pdftoppm draws it (%s)\nscreenshot %s\n",
              best.c_str(), shot.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Caught, so that what the demo started (the display, the servers, Nuvel) is ended on the way out.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader demo: %s\n", e.what());
    return 1;
  }
}
