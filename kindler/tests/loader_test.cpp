#include "kindler/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "perchlight/registry_key.h"
#include "testing/test_support.h"

namespace kindler {
namespace {

TEST(Loader, WaitsForThirtySecondsOfUptime) {
  morvex::test::VirtualClockGuard clock;
  uint64_t bootAtStart = 12000;
  uint64_t start = clock.Now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    WaitForSystemUptime([&] { return bootAtStart + (plat::GetTickCount64() - start); });
    done = true;
  });
  EXPECT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 10000, 60000));
  t.join();
  EXPECT_EQ(clock.Now() - start, 20000u);  // two sleeps of 10 s: 32 s of uptime
}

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
