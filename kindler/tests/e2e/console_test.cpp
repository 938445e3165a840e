// Kindler and the registration command started from a console or by a link handler, where no
// display may be reached: Kindler says it needs one and starts nothing, a link still reaches the
// copy that runs on the desktop, and the installation's registrations run without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "kindler/loader.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/registry.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::RunShell;

// A word for the shell, quoted.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a folder holds, by name.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    kindler::test::PrepareKindlerProgram(box_.ProgramDir(), box_.Path("home"));
  }

  // Runs a program of the program folder with `environment` ("env" arguments: "-u DISPLAY",
  // "DISPLAY=:5"), its standard output and error together; one that does not end is killed.
  morvex::test::CommandResult Run(const std::string& environment, const std::string& program,
                                  const std::string& arguments = "") const {
    return RunShell("exec timeout -s KILL 90 env " + environment + " " +
                    Quoted((box_.ProgramDir() / program).string()) + " " + arguments + " 2>&1");
  }

  morvex::test::Sandbox box_;
};

struct NoDisplay {
  const char* name;
  const char* environment;  // for "env"
  const char* reason;       // what Kindler's line names
};

class KindlerWithoutADisplay : public Console, public ::testing::WithParamInterface<NoDisplay> {};

// The tray cannot come up: Kindler says so before its engine starts, ends with a code of its own,
// and leaves no socket, no engine files and no instance marker that would stop the next start.
TEST_P(KindlerWithoutADisplay, SaysSoAndLeavesNothing) {
  const std::set<std::string> programFolder = Entries(box_.ProgramDir());
  const auto run = Run(GetParam().environment, "Kindler");
  EXPECT_EQ(run.exitCode, kindler::kExitNoDisplay) << run.output;
  EXPECT_NE(run.output.find("Kindler needs a display"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(GetParam().reason), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("hawser"), std::string::npos) << "the engine started:\n" << run.output;
  EXPECT_EQ(Entries(box_.ProgramDir()), programFolder);
  for (const std::string& name : Entries(box_.RuntimeDir()))
    EXPECT_EQ(name.find(".sock"), std::string::npos) << name << " was left behind";

  // On a display the next start goes ahead.
  morvex::test::XvfbDisplay display;
  ASSERT_TRUE(display.Running());
  morvex::test::ChildProcess kindler;
  ASSERT_TRUE(kindler.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path("kindler.log").string()));
  EXPECT_TRUE(PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); }, 60s, 50ms))
      << ReadWholeFile(box_.Path("kindler.log").string());
}

// A display number that no server has.
INSTANTIATE_TEST_SUITE_P(
    Consoles, KindlerWithoutADisplay,
    ::testing::Values(NoDisplay{"unset", "-u DISPLAY -u WAYLAND_DISPLAY", "DISPLAY is not set"},
                      NoDisplay{"unserved", "-u WAYLAND_DISPLAY DISPLAY=:1789", ":1789"}),
    [](const ::testing::TestParamInfo<NoDisplay>& info) { return std::string(info.param.name); });

// A link opened from a console reaches the copy that runs on the desktop: only a copy that would
// start the tray needs a display.
TEST_F(Console, ALinkReachesTheCopyOnTheDesktop) {
  morvex::test::XvfbDisplay display;
  ASSERT_TRUE(display.Running());
  morvex::test::ChildProcess kindler;
  ASSERT_TRUE(kindler.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path("kindler.log").string()));
  ASSERT_TRUE(PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); }, 60s, 50ms))
      << ReadWholeFile(box_.Path("kindler.log").string());
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  const auto link = Run("-u DISPLAY -u WAYLAND_DISPLAY", "Kindler",
                        Quoted("-rivlourl") + " " + Quoted("rivlo://|play|clip.mp4|0|" + hash + "|"));
  EXPECT_EQ(link.exitCode, 0) << link.output;
  EXPECT_EQ(link.output, "");
  EXPECT_TRUE(PollUntil(
      [&] {
        return ReadWholeFile(box_.Path("kindler.log").string())
                   .find("CmdPlayMedia hash " + hash + " name \"clip.mp4\" flag 1") != std::string::npos;
      },
      30s))
      << ReadWholeFile(box_.Path("kindler.log").string());
}

struct Registration {
  const char* name;
  const char* program;
  const char* arguments;
};

class InstallControlRegistration : public Console, public ::testing::WithParamInterface<Registration> {
 protected:
  void SetUp() override {
    Console::SetUp();
    for (const char* f : {REGISTER_CONTROLS, WAVELUMEN_LIB, MEDIAPLAYERS_LIB, SEEDLING_LIB})
      fs::create_symlink(f, box_.ProgramDir() / fs::path(f).filename());
  }
};

// Either way an installation registers its controls, the web-install control is among them, found
// in the program folder; and neither says a word about add-ins that do not come with the system.
TEST_P(InstallControlRegistration, RegistersTheControlFromTheProgramFolderQuietly) {
  const auto run = Run("-u DISPLAY -u WAYLAND_DISPLAY", GetParam().program, GetParam().arguments);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "");
  plat::HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_CLASSES_ROOT,
                               "CLSID\\{F6119B33-74FB-42C8-862E-FA3A5AAB9F5A}\\InprocServer32", 0,
                               plat::KEY_READ, &key),
            ERROR_SUCCESS)
      << "the web-install control is not registered";
  std::string server;
  uint32_t type = 0;
  EXPECT_EQ(plat::RegQueryValueEx(key, nullptr, &type, server), ERROR_SUCCESS);
  plat::RegCloseKey(key);
  std::string native;
  ASSERT_TRUE(plat::ToNativePath(server.c_str(), native)) << server;
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(native, box_.ProgramDir() / "libSeedling.so", ec)) << server;
}

INSTANTIATE_TEST_SUITE_P(Installations, InstallControlRegistration,
                         ::testing::Values(Registration{"kindler", "Kindler", "-regist"},
                                           Registration{"register_controls", "register_controls", ""}),
                         [](const ::testing::TestParamInfo<Registration>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
