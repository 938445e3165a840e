// Real Kindlers with the real engine and tray module, in a sandboxed program folder, on a
// virtual display with a notification area (trayer): forwarding between copies, the desktop's
// URL handler, the icon and its menu, and the ways Kindler ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kindler/tests/e2e/keyboard.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "testing/netns.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::RunCommand;

const char* const kInstance = "CB7D8DA6-B211-4dae-B1D9-34F8D21BE21D";
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// A Kindler of the test: started with its output in a log file, waited for with its exit code.
class KindlerProcess {
 public:
  KindlerProcess(const fs::path& program, std::vector<std::string> args, const fs::path& log) : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      std::string p = program.string();
      argv.push_back(p.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(p.c_str(), argv.data());
      _exit(127);
    }
  }
  ~KindlerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when it did not end in time or died of a signal.
  int Wait(std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;  // waitpid(-1) would reap any child, the notification area's too
    int status = 0;
    bool ended = PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit, 20ms);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  pid_t Pid() const { return pid_; }
  // Never kill(-1, ...): a copy already waited for has no process left to signal.
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

class TwoKindlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engines take fixed ports: the case runs in a network namespace of its own
    // (testing/netns-run), never beside another case's engines.
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    ASSERT_TRUE(display_.Running()) << "Xvfb did not come up";
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    kindler::test::PrepareKindlerProgram(sandbox_.ProgramDir(), sandbox_.Path("home"));
    desktopFolders_ = std::make_unique<kindler::test::DesktopFoldersWithoutBlanks>(sandbox_.Root());
    StartTrayer();
  }
  void TearDown() override { kindler::test::SetTestEnv("HOME", oldHome_.c_str()); }

  void StartTrayer() {
    trayer_ = std::make_unique<morvex::test::ChildProcess>();
    ASSERT_TRUE(trayer_->Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                                "--widthtype", "pixel", "--width", "200", "--height", "24"},
                               sandbox_.Path("trayer.log").string()));
  }
  fs::path Program() const { return sandbox_.ProgramDir() / "Kindler"; }
  std::unique_ptr<KindlerProcess> Start(std::vector<std::string> args, const char* log) {
    return std::make_unique<KindlerProcess>(Program(), std::move(args), sandbox_.Path(log));
  }
  static bool TrayWindowExists() { return static_cast<bool>(plat::FindWindow("rvmorvex", "rvmorvex")); }
  // Kindler's shown windows, an id a line. The xdotool of the test machines (3.20160805) ends
  // with an X error and lists nothing when a window goes away while it walks the tree, as each
  // of the tray's balloons does 2 s after it came: an empty answer is no proof of anything.
  static std::string ShownWindows() {
    return RunCommand({"xdotool", "search", "--onlyvisible", "--class", "Kindler"}).output;
  }
  // The icon: the window of Kindler's class that the notification area took in.
  static std::string IconWindow() {
    std::istringstream ids(ShownWindows());
    for (std::string id; std::getline(ids, id);) {
      auto geometry = RunCommand({"xdotool", "getwindowgeometry", id});
      if (geometry.output.find("22x22") != std::string::npos) return id;
    }
    return "";
  }
  // The icon's window once the notification area has it, kept for later steps; empty if it never came.
  static std::string AwaitIcon(std::chrono::seconds limit) {
    std::string icon;
    PollUntil(
        [&] {
          icon = IconWindow();
          return !icon.empty();
        },
        limit);
    return icon;
  }
  // Whether a window was destroyed or is not on the screen, asked of that window alone, so that
  // no other window's end spoils the answer (xwininfo ends with 1 when the window is no more).
  static bool Hidden(const std::string& window) {
    auto info = RunCommand({"xwininfo", "-id", window});
    return info.exitCode == 1 || (info.exitCode == 0 && info.output.find("IsViewable") == std::string::npos);
  }
  static void KeepScreenshot(const char* name) {
    RunCommand({"import", "-window", "root", (fs::current_path() / name).string()});
  }
  static bool LogHas(const KindlerProcess& k, const std::string& text) {
    return k.Log().find(text) != std::string::npos;
  }
  // What the runtime folder holds besides the count of window changes, which stays for all.
  std::set<std::string> LeftInRuntime() const {
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(sandbox_.RuntimeDir()))
      if (e.path().filename() != "wnd.gen") left.insert(e.path().filename().string());
    return left;
  }
  static std::string PlayLine(const char* name) {
    return "CmdPlayMedia hash " + kHash + " name \"" + name + "\" flag 1";
  }

  morvex::test::Sandbox sandbox_;
  std::unique_ptr<kindler::test::DesktopFoldersWithoutBlanks> desktopFolders_;
  morvex::test::XvfbDisplay display_;
  std::unique_ptr<morvex::test::ChildProcess> trayer_;
  std::string oldHome_;
};

TEST_F(TwoKindlers, LinksReachTheRunningCopyAndTheMenuEndsIt) {
  auto first = Start({}, "first.log");
  ASSERT_TRUE(
      PollUntil([] { return static_cast<bool>(plat::OpenEvent(plat::SYNCHRONIZE, FALSE, kInstance)); }, 30s));
  // Started while the first is still bringing its modules up: it waits for the tray window.
  auto second = Start({"-rivlourl", "rivlo://|play|clip%20a.mp4|0|" + kHash + "|"}, "second.log");
  EXPECT_EQ(second->Wait(90s), 0) << second->Log();
  ASSERT_TRUE(PollUntil([&] { return LogHas(*first, PlayLine("clip a.mp4")); }, 30s)) << first->Log();

  const std::string icon = AwaitIcon(30s);
  ASSERT_FALSE(icon.empty()) << "no icon in the notification area";

  // The desktop's handler, as a browser would call it.
  ASSERT_TRUE(kindler::test::RegisteredForLinks(sandbox_.Path("config"))) << first->Log();
  auto open = RunCommand({"xdg-open", "rivlo://|play|clip%20b.mp4|0|" + kHash + "|"});
  EXPECT_EQ(open.exitCode, 0) << open.output;
  EXPECT_TRUE(PollUntil([&] { return LogHas(*first, PlayLine("clip b.mp4")); }, 60s)) << first->Log();

  // Another user neither finds the window nor reaches it (its platform layer says on the test's
  // output that the runtime folder is not its own).
  auto other = RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KINDLER_TRAYREQUEST,
                           "9", kHash + "|intruder.mp4"});
  EXPECT_EQ(other.output, "no tray window\n");
  EXPECT_EQ(other.exitCode, 1);
  // The browser add-ins' way in, from this user.
  auto self = RunCommand({KINDLER_TRAYREQUEST, "16", kHash + "|page.asf"});
  EXPECT_EQ(self.output, "answer 0\n");
  EXPECT_TRUE(PollUntil(
      [&] {
        return LogHas(*first, "PlayPageMedia: CmdPlayMedia hash " + kHash + " name \"page.asf\" flag 0");
      },
      20s));

  // The icon's menu: "退出(&X)" by its key. The balloons of the plays that found nothing to play
  // go first, so that the one window that then comes beside the icon is the menu.
  bool iconAlone = PollUntil([&] { return ShownWindows() == icon + "\n"; }, 20s);
  if (!iconAlone) KeepScreenshot("two_kindlers_icon.png");
  ASSERT_TRUE(iconAlone) << "the icon went, or a window of Kindler's stayed beside it";
  RunCommand({"xdotool", "mousemove", "--window", icon, "5", "5", "click", "1"});
  std::string menu;
  bool menuOpen = PollUntil(
      [&] {
        std::istringstream shown(ShownWindows());
        for (std::string id; std::getline(shown, id);)
          if (id != icon) menu = id;
        return !menu.empty();
      },
      10s);
  if (!menuOpen) KeepScreenshot("two_kindlers_menu.png");
  ASSERT_TRUE(menuOpen);
  EXPECT_TRUE(kindler::test::PressUntil(menu, "x", [] {
    plat::HANDLE marker = plat::OpenSemaphore(plat::SYNCHRONIZE, FALSE, "RivloExit");
    return static_cast<bool>(marker);
  }));
  EXPECT_EQ(first->Wait(30s), 0) << first->Log();
  EXPECT_FALSE(TrayWindowExists());
  EXPECT_TRUE(LogHas(*first, "hawser")) << first->Log();
  // Every Kindler of the case has ended: none left its window socket or its named objects.
  EXPECT_EQ(LeftInRuntime(), std::set<std::string>{});
  std::error_code ec;
  EXPECT_GT(fs::file_size(sandbox_.ProgramDir() / "rivlo.cfg", ec), 0u) << ec.message();
}

TEST_F(TwoKindlers, SigtermEndsKindlerAsTheMenuDoes) {
  auto k = Start({}, "k.log");
  ASSERT_TRUE(PollUntil(TrayWindowExists, 60s)) << k->Log();
  k->Signal(SIGTERM);
  // The tray's exit marker, held from here on as an installer waiting for the tray to leave holds it.
  plat::HANDLE marker;
  EXPECT_TRUE(PollUntil(
      [&] {
        marker = plat::OpenSemaphore(plat::SYNCHRONIZE, FALSE, "RivloExit");
        return static_cast<bool>(marker);
      },
      20s));
  EXPECT_EQ(k->Wait(30s), 0) << k->Log();
  // A new copy stays up whoever holds the marker; a second copy started with nothing to forward
  // ends at once and starts nothing.
  auto again = Start({}, "again.log");
  ASSERT_TRUE(PollUntil(TrayWindowExists, 60s)) << again->Log();
  auto idle = Start({}, "idle.log");
  EXPECT_EQ(idle->Wait(30s), 0);
  // Taken for the tray's own exit, the marker used to end the new copy a few seconds after it came.
  EXPECT_EQ(again->Wait(5s), -1) << "the new copy ended by itself\n" << again->Log();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(30s), 0) << again->Log();
  if (marker) plat::CloseHandle(marker);
}

// The Kindler of a PID namespace of its own (testing/pidns-run started as `runner`), as this
// machine numbers it: the namespace's first process is a shell whose child is Kindler.
pid_t KindlerInNamespace(pid_t runner) {
  std::vector<pid_t> pending{runner};
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "Kindler") return p;
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t child; children >> child;) pending.push_back(child);
  }
  return -1;
}

// A Kindler that ends (by SIGTERM here, by its menu above) takes its window socket and named
// objects along; what a killed one left, and what other processes that ended so left, goes at the
// next start. Each Kindler runs in a PID namespace of its own: the numbers in the socket names
// mean nothing across them, and the two Kindlers here get the same one.
TEST_F(TwoKindlers, AnEndedKindlerLeavesNothingInTheRuntimeFolderAndTheNextStartClearsWhatAKilledOneLeft) {
  const fs::path run = sandbox_.RuntimeDir();
  auto startInNamespace = [&](const char* log) {
    return std::make_unique<KindlerProcess>(KINDLER_PIDNS_RUN, std::vector<std::string>{Program().string()},
                                            sandbox_.Path(log));
  };
  auto killed = startInNamespace("killed.log");
  ASSERT_TRUE(PollUntil(TrayWindowExists, 60s)) << killed->Log();
  const pid_t killedPid = KindlerInNamespace(killed->Pid());
  ASSERT_GT(killedPid, 0);
  kill(killedPid, SIGKILL);
  EXPECT_EQ(killed->Wait(30s), 128 + SIGKILL) << killed->Log();
  const std::set<std::string> leftByTheKill = LeftInRuntime();
  EXPECT_FALSE(leftByTheKill.empty());

  // What other processes left when they ended without a word: a socket nobody listens on, and a
  // named semaphore's files that nobody holds.
  const std::string deadSocket = (run / "wnd-424242.sock").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(deadSocket.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, deadSocket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const char* part : {"guard", "ref", "state"})
    morvex::test::WriteWholeFile(run / (std::string("sm.Installer.") + part), "");

  auto ended = startInNamespace("ended.log");
  ASSERT_TRUE(PollUntil(TrayWindowExists, 60s)) << ended->Log();
  // The killed Kindler's instance marker stopped nothing: this one runs, and cleared the rest.
  std::set<std::string> running;
  EXPECT_TRUE(PollUntil(
      [&] {
        running = LeftInRuntime();
        return !running.count("wnd-424242.sock") && !running.count("sm.Installer.ref");
      },
      10s))
      << ::testing::PrintToString(running);
  const pid_t endedPid = KindlerInNamespace(ended->Pid());
  ASSERT_GT(endedPid, 0);
  kill(endedPid, SIGTERM);
  EXPECT_EQ(ended->Wait(30s), 0) << ended->Log();
  EXPECT_TRUE(LogHas(*ended, "signal 15: ending")) << ended->Log();
  EXPECT_EQ(LeftInRuntime(), std::set<std::string>{})
      << "the killed Kindler left " << ::testing::PrintToString(leftByTheKill);
}

TEST_F(TwoKindlers, TheIconComesBackWhenTheNotificationAreaRestarts) {
  auto k = Start({}, "k.log");
  const std::string icon = AwaitIcon(60s);
  ASSERT_FALSE(icon.empty()) << k->Log();
  trayer_.reset();
  ASSERT_TRUE(PollUntil([&] { return Hidden(icon); }, 20s));
  StartTrayer();
  EXPECT_FALSE(AwaitIcon(30s).empty()) << k->Log();
  EXPECT_TRUE(TrayWindowExists());  // requests went on meanwhile
  k->Signal(SIGHUP);
  EXPECT_EQ(k->Wait(30s), 0) << k->Log();
}

}  // namespace
