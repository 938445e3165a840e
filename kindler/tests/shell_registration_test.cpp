/*
 * Registers a sandboxed program with the desktop and reads the result back from both sides:
 * through the xdg tools, as a desktop would see it, and through the registry rows. The fixture
 * points HOME and the desktop variables at a neutral setup before a case runs, because the xdg
 * tools take their behaviour from the environment. The COM cases use a fake library that notes its
 * registration in a file, which shows that it was really loaded and called.
 */
#include "kindler/shell_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "kindler/tests/test_env.h"
#include "perchlight/registry_key.h"
#include "platform/codepage.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

#ifndef KINDLER_FAKE_COM_LIB
#error "the fake COM library's path is needed"
#endif

namespace kindler {
namespace {

namespace fs = std::filesystem;
using morvex::test::RunCommand;

// Strips line ends and blanks from the end only, since the tools' output ends with a newline that
// the expected names lack.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class ShellRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = sandbox_.Path("home");
    fs::create_directories(home_);
    kindler::test::SetTestEnv("HOME", home_.c_str());
    kindler::test::SetTestEnv("XDG_DATA_DIRS", "/usr/share");
    // A generic desktop: xdg-utils then reads mimeapps.list and the mime database itself.
    kindler::test::SetTestEnv("XDG_CURRENT_DESKTOP", nullptr);
    // These variables also tell xdg-utils which desktop is running; one left over from the
    // developer's session would send the queries to that desktop's own tools.
    kindler::test::SetTestEnv("KDE_FULL_SESSION", nullptr);
    kindler::test::SetTestEnv("GNOME_DESKTOP_SESSION_ID", nullptr);
    kindler::test::SetTestEnv("DESKTOP_SESSION", nullptr);
    // The platform names the program folder in GBK.
    program_.folder = plat::Utf8ToGbkLossy(sandbox_.ProgramDir().string() + "/");
    // Appended without a separator: the folder must end with a slash, as the line above makes it.
    program_.path = program_.folder + "Kindler";
  }
  void TearDown() override {
    if (oldHome_) kindler::test::SetTestEnv("HOME", oldHome_->c_str());
  }
  // Drops the result of the read, so a missing row shows up as a mismatch with the text the caller
  // expects.
  std::string ReadHkcr(const char* key, const char* value) {
    std::string out;
    rivlo::RegistryKey(plat::HKEY_CLASSES_ROOT, "").Read(key, value, out);
    return out;
  }

  morvex::test::Sandbox sandbox_;
  // Read while the fixture is constructed, before SetUp replaces HOME. It stays empty when HOME
  // was not set, and TearDown then restores nothing.
  std::optional<std::string> oldHome_ =
      getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  fs::path home_;
  ProgramLocation program_;
};

TEST_F(ShellRegistration, TheDesktopFindsTheHandlerAndTheFileTypes) {
  kindler::test::DesktopFoldersWithoutBlanks desktopFolders(sandbox_.Root());
  ASSERT_EQ(RegisterShellIntegration(program_), 1);
  fs::path desktop = sandbox_.Path("data/applications/kindler.desktop");
  auto validate = RunCommand({"desktop-file-validate", desktop.string()});
  EXPECT_EQ(validate.exitCode, 0) << validate.output;
  auto handler = RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/rivlo"});
  EXPECT_EQ(Trim(handler.output), "kindler.desktop");
  // xdg-open without a desktop session takes Exec's first word for the program, quotes and all:
  // the program folder's name has a blank, so a link names the program there.
  const std::string entry = sandbox_.ReadFile("data/applications/kindler.desktop");
  std::smatch exec;
  // The group takes neither blanks nor quotes, so a quoted path fails here even if it is valid in
  // a desktop entry. The path it captures is then followed as a link to the real program.
  ASSERT_TRUE(std::regex_search(entry, exec, std::regex("\nExec=([^ \n\"]+) -rivlourl %u\n"))) << entry;
  EXPECT_EQ(fs::read_symlink(exec[1].str()), sandbox_.ProgramDir() / "Kindler");
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {{"a.bt", "application/x-rivlo-bt-partial"},
               {"movie.avi.rivlo", "application/x-rivlo-partial"},
               {"x.riv", "application/x-rivlo-progress"}};
  // The three files hold the same bytes, so only their names can tell the types apart. In
  // "movie.avi.rivlo" the last suffix has to win over ".avi".
  for (const Case& c : cases) {
    sandbox_.WriteFile(std::string("files/") + c.file, "\x01\x02 some bytes");
    auto type =
        RunCommand({"xdg-mime", "query", "filetype", sandbox_.Path(std::string("files/") + c.file).string()});
    EXPECT_EQ(Trim(type.output), c.type) << c.file;
  }
  // The registry rows the system's own parts read.
  EXPECT_EQ(ReadHkcr("rivlo", nullptr), "URL:rivlo Protocol");
  plat::HKEY key;
  ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_CLASSES_ROOT, "rivlo", 0, plat::KEY_READ, &key), ERROR_SUCCESS);
  uint32_t type = 0, size = 0;
  // Without a data buffer the call reports only type and size. A size of 1 is an empty text
  // counted with its terminator: the value has to exist, though it says nothing.
  EXPECT_EQ(plat::RegQueryValueEx(key, "URL Protocol", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 1u);
  plat::RegCloseKey(key);
  // Both the path and the link are quoted, so a blank in the folder's name does not split the
  // command.
  EXPECT_EQ(ReadHkcr("rivlo\\shell\\open\\command", nullptr), "\"" + program_.path + "\" -rivlourl \"%1\"");
  // The registry holds these texts in GBK while this source is UTF-8, so the expected text is
  // converted before comparing.
  EXPECT_EQ(ReadHkcr(".bt", nullptr), plat::Utf8ToGbkLossy("未完成的bt下载文件"));
  EXPECT_EQ(ReadHkcr(".rivlo", nullptr), plat::Utf8ToGbkLossy("未完成Rivlo下载文件"));
  EXPECT_EQ(ReadHkcr(".riv", nullptr), plat::Utf8ToGbkLossy("Rivlo下载进度文件"));
  std::string installFile;
  rivlo::RegistryKey().Read("install", "installFile", installFile);
  EXPECT_EQ(installFile, program_.path);
}

TEST_F(ShellRegistration, OtherHandlersInMimeappsAreKept) {
  sandbox_.WriteFile("config/mimeapps.list",
                     "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
                     "x-scheme-handler/rivlo=old.desktop\ntext/html=web.desktop\n");
  RegisterShellIntegration(program_);
  // Compared as a whole: only the rivlo line changes, in its old place, and the other sections,
  // entries and blank lines stay as they were.
  EXPECT_EQ(sandbox_.ReadFile("config/mimeapps.list"),
            "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/rivlo=kindler.desktop\ntext/html=web.desktop\n");
}

// A blank or "$" calls for quotes, and the "$" gets two backslashes in the file: one for the
// quoting, doubled by the escaping of desktop entry strings. A "%" is doubled so that it does not
// start a field code, but needs no quotes.
TEST(DesktopExec, QuotesOnlyWhereItMust) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/rivlo/Kindler", "/opt/rivlo/Kindler"},
      {"/opt/my rivlo/Kindler", "\"/opt/my rivlo/Kindler\""},
      {"/opt/a$b/Kindler", "\"/opt/a\\\\$b/Kindler\""},
      {"/opt/100%/Kindler", "/opt/100%%/Kindler"},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopExecValue(c.path), c.exec) << c.path;
}

TEST_F(ShellRegistration, ComLibrariesAreLoadedAndRegistered) {
  fs::copy_file(KINDLER_FAKE_COM_LIB, sandbox_.ProgramDir() / "libseedling.so");
  kindler::test::SetTestEnv("KINDLER_FAKE_COM_MARK", sandbox_.Path("registered").c_str());
  // The caller passes the Windows name; "seedling.dll" is looked up as "libseedling.so" in the
  // program folder.
  EXPECT_EQ(RegisterComDll(program_, "seedling.dll"), 1);
  EXPECT_EQ(sandbox_.ReadFile("registered"), "registered\n");
  EXPECT_EQ(RegisterComDll(program_, "rivlocatch.dll"), 0);  // not there
}

// With only "seedling.JPG" present, registering has to move it to the library's name before
// loading it. The checks cover both halves: the old name is gone, and the library under the new
// one was called once.
TEST_F(ShellRegistration, AComLibraryNamedJpgIsRenamedIntoPlace) {
  fs::copy_file(KINDLER_FAKE_COM_LIB, sandbox_.ProgramDir() / "seedling.JPG");
  kindler::test::SetTestEnv("KINDLER_FAKE_COM_MARK", sandbox_.Path("registered").c_str());
  EXPECT_EQ(RegisterComDll(program_, "seedling.dll"), 1);
  EXPECT_FALSE(fs::exists(sandbox_.ProgramDir() / "seedling.JPG"));
  EXPECT_TRUE(fs::exists(sandbox_.ProgramDir() / "libseedling.so"));
  EXPECT_EQ(sandbox_.ReadFile("registered"), "registered\n");
}

}  // namespace
}  // namespace kindler
