#include "platform/process.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"

namespace {

using namespace plat;

bool Contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Waits (bounded) until `done` holds; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done) {
  return morvex::test::PollUntil(done, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

std::string CwdOf(uint32_t pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program under a name of the system's own: a copy of sleep.
    // Each test has a name of its own, so tests running side by side never see each other's.
    box.InstallProgramFile("/bin/sleep", "Sleeper");
    box.InstallProgramFile("/bin/sleep", "Napper");
    std::filesystem::create_directories(box.Path("work folder"));
  }
  morvex::test::Sandbox box;
};

TEST_F(Processes, StartFindAndTerminate) {
  const std::string work = box.Path("work folder").string();
  uint32_t pid = CreateProcess("", "\"Sleeper.exe\" 60", morvex::test::GbkPath(work));
  ASSERT_NE(pid, 0u) << GetLastError();
  EXPECT_EQ(CwdOf(pid), work);
  EXPECT_TRUE(IsProcessRunning(pid));
  EXPECT_TRUE(Contains(FindProcessesByName("SLEEPER.EXE"), pid));
  EXPECT_TRUE(Contains(FindProcessesByName("C:\\somewhere\\sleeper"), pid));
  EXPECT_FALSE(Contains(FindProcessesByName("Nuvel.exe"), pid));
  auto all = EnumProcesses();
  auto me = std::find_if(all.begin(), all.end(), [](const PROCESSENTRY32& p) {
    return p.th32ProcessID == static_cast<uint32_t>(getpid());
  });
  ASSERT_NE(me, all.end());
  EXPECT_EQ(me->szExeFile, "platform_tests");

  EXPECT_TRUE(TerminateProcess(pid, 0));
  // Killed and reaped: it leaves the list instead of lingering as a zombie.
  // (While it exits its image may already be unreadable, so the two views settle one by one.)
  EXPECT_TRUE(Eventually([&] { return !Contains(FindProcessesByName("Sleeper"), pid); }));
  EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(pid); }));
  EXPECT_FALSE(TerminateProcess(pid, 0));
}

TEST_F(Processes, StartFailuresAreReported) {
  EXPECT_EQ(CreateProcess("", "NoSuchProgram.exe", ""), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateProcess("Sleeper.exe", "Sleeper.exe 1", box.Path("no folder").string()), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateProcess("", "", ""), 0u);
}

TEST(CommandLine, SplitsLikeTheCRuntime) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"Kindler.exe -weburl http://x/y?a=1", {"Kindler.exe", "-weburl", "http://x/y?a=1"}},
      {"\"C:\\Program Files\\Rivlo\\Kindler.exe\" -rivlourl \"rivlo://a b\"",
       {"C:\\Program Files\\Rivlo\\Kindler.exe", "-rivlourl", "rivlo://a b"}},
      {"p a\\\\\"b c\" d", {"p", "a\\b c", "d"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p C:\\dir\\ x", {"p", "C:\\dir\\", "x"}},
      {"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
      {"  p   \t x  ", {"p", "x"}},
      {"p \"\"", {"p", ""}},
      {"p \xCE\xC4\x95\x5C\"x y\"", {"p", "\xCE\xC4\x95\x5Cx y"}},  // trail byte 0x5C
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.args) << c.line;
}

TEST_F(Processes, ShellOpenStartsProgramsAndHandsTheRestToTheDesktop) {
  // The desktop's opener, replaced by a script that notes what it was given.
  const std::string log = box.Path("opened.txt").string();
  box.WriteFile("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + log + "'\n");
  std::filesystem::permissions(box.Path("bin/xdg-open"), std::filesystem::perms::owner_all);
  box.WriteFile("docs/读我.txt", "x");

  auto opened = [&] {
    std::error_code ec;
    return std::filesystem::exists(log, ec) ? box.ReadFile("opened.txt") : std::string();
  };
  EXPECT_GT(ShellExecute("open", "http://example.invalid/paper", "", "", SW_SHOWNORMAL), 32);
  EXPECT_TRUE(Eventually([&] { return opened() == "http://example.invalid/paper\n"; })) << opened();
  EXPECT_GT(ShellExecute("open", "IEXPLORE.EXE", "http://example.invalid/home", "", SW_SHOWNORMAL), 32);
  EXPECT_TRUE(Eventually([&] { return opened().find("home\n") != std::string::npos; }));
  std::string doc = morvex::test::GbkPath(box.Path("docs")) + "\\\xB6\xC1\xCE\xD2.txt";  // 读我.txt in GBK
  EXPECT_GT(ShellExecute("", doc, "", "", SW_SHOWNORMAL), 32);
  EXPECT_TRUE(Eventually([&] { return opened().find("读我.txt\n") != std::string::npos; })) << opened();

  // A program is started itself, in the folder given.
  EXPECT_GT(
      ShellExecute("Open", "Napper.exe", "60", morvex::test::GbkPath(box.Path("work folder")), SW_SHOWNORMAL),
      32);
  std::vector<uint32_t> pids;
  EXPECT_TRUE(Eventually([&] { return !(pids = FindProcessesByName("Napper.exe")).empty(); }));
  for (uint32_t pid : pids) {
    EXPECT_EQ(CwdOf(pid), box.Path("work folder").string());
    TerminateProcess(pid, 0);
  }

  EXPECT_EQ(ShellExecute("print", "Napper.exe", "", "", SW_SHOWNORMAL), SE_ERR_NOASSOC);
  EXPECT_EQ(ShellExecute("open", morvex::test::GbkPath(box.Path("absent.doc")), "", "", SW_SHOWNORMAL),
            SE_ERR_FNF);
}

}  // namespace
