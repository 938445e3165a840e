/*
 * Checks that a sandbox redirects the platform's directories through environment variables while
 * it lives and undoes this when it is destroyed. The test plants known values, opens one sandbox
 * inside another, creates a registry key in the outer one, and looks at the directory and the
 * variables once both are gone. The environment belongs to the whole process, so the values found
 * at the start are put back at the end.
 */
#include "testing/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The test changes the environment while no other thread runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(Sandbox, PointsThePlatformInsideAndPutsEverythingBack) {
  const auto programDir = Env("MORVEX_PROGRAM_DIR");
  const auto registryDir = Env("MORVEX_REGISTRY_DIR");
  // One variable is set and the other removed, so that restoring is checked for a value and for an
  // absence.
  setenv("MORVEX_PROGRAM_DIR", "/before", 1);
  unsetenv("MORVEX_REGISTRY_DIR");
  const auto tmp = Env("TMPDIR");
  std::filesystem::path root;
  {
    morvex::test::Sandbox box;
    // Kept outside the block because the path is needed after box is destroyed.
    root = box.Root();
    EXPECT_EQ(plat::GetProgramDir(), morvex::test::GbkPath(box.ProgramDir()) + "/");
    EXPECT_EQ(plat::RegistryDirectory(), box.RegistryDir().string());
    EXPECT_EQ(Env("MORVEX_RUNTIME_DIR"), box.RuntimeDir().string());
    {
      // A sandbox inside another one restores the outer one's settings.
      morvex::test::Sandbox inner;
      EXPECT_EQ(plat::GetProgramDir(), morvex::test::GbkPath(inner.ProgramDir()) + "/");
    }
    EXPECT_EQ(plat::GetProgramDir(), morvex::test::GbkPath(box.ProgramDir()) + "/");
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_CURRENT_USER, "Software\\rivlo", 0, plat::KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    plat::RegCloseKey(key);
    EXPECT_TRUE(std::filesystem::exists(box.RegistryDir() / "HKCU.hive"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(Env("MORVEX_PROGRAM_DIR"), "/before");
  EXPECT_EQ(Env("MORVEX_REGISTRY_DIR"), std::nullopt);
  EXPECT_EQ(Env("TMPDIR"), tmp);
  if (programDir)
    setenv("MORVEX_PROGRAM_DIR", programDir->c_str(), 1);
  else
    unsetenv("MORVEX_PROGRAM_DIR");
  // Needs no else branch, since the variable is expected to be absent already.
  if (registryDir) setenv("MORVEX_REGISTRY_DIR", registryDir->c_str(), 1);
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
