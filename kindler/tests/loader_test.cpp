/*
 * Checks the start-up helpers one by one and then the installation switches through KindlerMain.
 * Cases that touch the registry, the program folder or the tray make a sandbox first, so each
 * begins without stored settings, modules or a running copy. The uptime case needs a virtual clock
 * instead.
 */
#include "kindler/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kindler/tests/test_env.h"
#include "perchlight/registry_key.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

namespace kindler {
namespace {

TEST(Loader, WaitsForThirtySecondsOfUptime) {
  morvex::test::VirtualClockGuard clock;
  uint64_t bootAtStart = 12000;
  uint64_t start = clock.Now();
  std::atomic<bool> done{false};
  // The wait blocks, so it gets a thread of its own while this one moves the clock. The uptime it
  // sees is 12 s at first, then 22 s, then 32 s, the first value past thirty.
  std::thread t([&] {
    WaitForSystemUptime([&] { return bootAtStart + (plat::GetTickCount64() - start); });
    done = true;
  });
  // Patience for a loaded machine: the waiting thread must see each step before the next.
  EXPECT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 10000, 60000, std::chrono::milliseconds(250)));
  t.join();
  EXPECT_EQ(clock.Now() - start, 20000u);  // two sleeps of 10 s: 32 s of uptime
}

// The default of 8080 applies only while nothing is stored: text that is no number gives 0 and
// does not fall back to it.
TEST(Loader, AdminPort) {
  morvex::test::Sandbox sandbox;
  EXPECT_EQ(GetAdminPort(), 8080);
  rivlo::RegistryKey().Write("admin", "adminport", "abc");
  EXPECT_EQ(GetAdminPort(), 0);
  rivlo::RegistryKey().Write("admin", "adminport", "9191");
  EXPECT_EQ(GetAdminPort(), 9191);
}

TEST(Loader, NoTrayAndNoRunningCopyDropsTheRequestAtOnce) {
  morvex::test::Sandbox sandbox;
  EXPECT_EQ(SendTrayRequest(9, "hash|name"), 1);
  EXPECT_EQ(ForwardCommandLine({"Kindler", "-weburl", "a|b"}), 0);
}

TEST(Loader, MissingModulesBindNothing) {
  morvex::test::Sandbox sandbox;  // an empty program folder
  ModuleTable modules;
  EXPECT_EQ(BindEngineModules(modules), 0);
  EXPECT_EQ(modules.engine, nullptr);
  EXPECT_EQ(modules.tray, nullptr);
}

}  // namespace
}  // namespace kindler

namespace kindler {
namespace {

TEST(Loader, InstallationSwitchesDoTheirWorkAndEnd) {
  morvex::test::Sandbox sandbox;
  std::filesystem::copy_file(KINDLER_FAKE_COM_LIB, sandbox.ProgramDir() / "libseedling.so");
  kindler::test::SetTestEnv("KINDLER_FAKE_COM_MARK", sandbox.Path("registered").c_str());
  EXPECT_EQ(KindlerMain({"Kindler", "/INIT"}), 0);
  std::string text;
  EXPECT_EQ(rivlo::RegistryKey().Read("install", "setxpsp1firewall", text), 1);
  EXPECT_EQ(text, "OK");
  EXPECT_EQ(KindlerMain({"Kindler", "-Regist"}), 0);
  EXPECT_EQ(rivlo::RegistryKey(plat::HKEY_LOCAL_MACHINE, "")
                .Read("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "removeupdate", text),
            1);
  // The file name follows the folder directly, so the folder has to carry its trailing slash.
  EXPECT_EQ(text, CurrentProgram().folder + "rivloau.exe -deleteinstallfile");
  EXPECT_EQ(rivlo::RegistryKey(plat::HKEY_CLASSES_ROOT, "").Read("rivlo", nullptr, text), 1);
  // The fake library appends a line at each call, so a single line shows that the runs of /INIT
  // and -Regist registered it once between them.
  EXPECT_EQ(sandbox.ReadFile("registered"), "registered\n");
  EXPECT_EQ(KindlerMain({"Kindler", "-uninstall"}), 0);
}

}  // namespace
}  // namespace kindler
