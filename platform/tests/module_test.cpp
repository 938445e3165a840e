/*
 * Exercises Win32-style module calls against real shared objects on disk. The fixture installs one
 * probe library under two file names in a sandboxed program folder; the tests load it by
 * Windows-style names and check the handle, the symbols, the reported path or the error. Failures
 * surface as a null or false result, with a code in GetLastError and a text in GetModuleLoadError.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

using namespace plat;

using AnswerFn = int (*)();
using SelfFn = const char* (*)();

// The size test must come first: the subtraction is unsigned and would wrap if tail were longer
// than s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two copies of one library under the names two deliverables load.
    box.InstallProgramFile(PLATFORM_PROBE_LIB, "LibKeelson.so");
    // The prefix is lower case here but capitalised above, so lookups must ignore case in it too.
    box.InstallProgramFile(PLATFORM_PROBE_LIB, "libHawser.so");
  }
  morvex::test::Sandbox box;
};

TEST_F(Modules, WindowsNamesFindTheLibraryWhateverTheCase) {
  for (const char* name : {"Keelson.dll", "KEELSON.DLL", "keelson.dll", "Keelson", "hawser.dll"}) {
    HMODULE h = LoadLibrary(name);
    ASSERT_NE(h, nullptr) << name << ": " << GetModuleLoadError();
    auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(h, "ProbeAnswer"));
    ASSERT_NE(answer, nullptr) << name;
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(h));
  }
  // A path in Windows form: the folder is named, the file still mapped.
  std::string winPath = GetProgramDir() + "keelson.DLL";
  // The name is appended without a separator, so GetProgramDir() has to end in one. This handle
  // stays open for the truncation check below.
  HMODULE h = LoadLibrary(winPath);
  ASSERT_NE(h, nullptr) << GetModuleLoadError();
  EXPECT_TRUE(EndsWith(GetModuleFileName(h), "/LibKeelson.so"));
  // A folder relative to the program folder, whatever the current folder is.
  std::filesystem::create_directories(box.ProgramDir() / "Video");
  box.InstallProgramFile(PLATFORM_PROBE_LIB, "Video/libSnClient.so");
  HMODULE video = LoadLibrary("video\\SnClient.dll");
  ASSERT_NE(video, nullptr) << GetModuleLoadError();
  FreeLibrary(video);
  char small[8];
  // A cut path returns the buffer size, 8, not the copied length: 7 characters plus the terminator
  // fill small.
  EXPECT_EQ(GetModuleFileName(h, small, sizeof small), 8u);  // cut, still terminated
  EXPECT_EQ(std::string(small).size(), 7u);
  FreeLibrary(h);
}

TEST_F(Modules, EachLibraryKeepsItsOwnNames) {
  HMODULE keelson = LoadLibrary("Keelson.dll");
  HMODULE hawser = LoadLibrary("hawser.dll");
  ASSERT_NE(keelson, nullptr);
  ASSERT_NE(hawser, nullptr);
  ASSERT_NE(keelson, hawser);
  auto k = reinterpret_cast<SelfFn>(GetProcAddress(keelson, "ProbeSelf"));
  auto w = reinterpret_cast<SelfFn>(GetProcAddress(hawser, "ProbeSelf"));
  ASSERT_NE(k, nullptr);
  ASSERT_NE(w, nullptr);
  // Both copies export the same ProbeSelf, so a lookup not bound to its handle could return one
  // library's path for both.
  EXPECT_TRUE(EndsWith(k(), "/LibKeelson.so")) << k();
  EXPECT_TRUE(EndsWith(w(), "/libHawser.so")) << w();
  FreeLibrary(keelson);
  FreeLibrary(hawser);
}

TEST_F(Modules, FailuresAreNullWithAReason) {
  // Cleared first so that a stale code cannot satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(LoadLibrary("Perchlight.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(GetModuleLoadError().find("Perchlight.dll"), std::string::npos);

  // A file that is no library fails to load instead of crashing.
  box.WriteFile("bin/libBroken.so", "not an ELF file");
  EXPECT_EQ(LoadLibrary("Broken.dll"), nullptr);
  EXPECT_FALSE(GetModuleLoadError().empty());

  HMODULE h = LoadLibrary("Keelson.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcAddress(h, "ReqPaperDetail"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(h));
  // A freed handle is refused.
  EXPECT_EQ(GetProcAddress(h, "ProbeAnswer"), nullptr);
  // h keeps its old value after the first free, so the second call must fail by recognising a
  // closed handle.
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, ProgramFileLiesInTheProgramFolder) {
  std::string self = GetModuleFileName(nullptr);
  // A null handle stands for the running program itself.
  EXPECT_EQ(ExtractFilePath(self), GetProgramDir());
  EXPECT_EQ(ExtractFileName(self), "platform_tests");
  // A library finds its own file from one of its addresses.
  HMODULE platform = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&GetProgramDir));
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(ExtractFileName(GetModuleFileName(platform)), "libPlatform.so");
  EXPECT_TRUE(FreeLibrary(platform));
}

}  // namespace
