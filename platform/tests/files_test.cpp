#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/codepage.h"
#include "testing/sandbox.h"

namespace {

using namespace plat;

class Files : public ::testing::Test {
 protected:
  morvex::test::Sandbox box;
  // The sandbox folder as a GBK text in Windows form, ending in '\'.
  std::string Win(std::string_view rel = "") const {
    std::string p = "D:" + box.Root().string() + "/" + std::string(rel);
    for (auto& c : p)
      if (c == '/') c = '\\';
    return *Utf8ToGbk(p);
  }
};

TEST(Paths, WindowsFormBecomesNative) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Nuvel\\Morvex.ini", "/Program Files/Nuvel/Morvex.ini"},
      {"c:", "/"},
      {"dir\\sub/file.txt", "dir/sub/file.txt"},
      {"/already/native", "/already/native"},
      {"pdf\\\xCE\xC4\xBC\xFE.pdf", "pdf/文件.pdf"},
      {"a\\\x95\x5C", "a/" + *GbkToUtf8("\x95\x5C")},  // trail byte 0x5C is no separator
  };
  for (const auto& c : cases) {
    std::string native;
    ASSERT_TRUE(ToNativePath(c.in, native)) << c.in;
    EXPECT_EQ(native, c.out) << c.in;
  }
  std::string native = "kept";
  SetLastError(0);
  EXPECT_FALSE(ToNativePath("bad\xFF", native));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

  EXPECT_EQ(ExtractFilePath("C:\\a\\b.txt"), "C:\\a\\");
  EXPECT_EQ(ExtractFileName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(ExtractFilePath("/x/y/Nuvel"), "/x/y/");
  EXPECT_EQ(ExtractFileName("dir\\\x95\x5C.txt"), "\x95\x5C.txt");
  EXPECT_EQ(ExtractFilePath("\x95\x5C"), "");
  EXPECT_EQ(IncludeTrailingSeparator("/x"), "/x/");
  EXPECT_EQ(IncludeTrailingSeparator("C:\\x\\"), "C:\\x\\");
  EXPECT_EQ(IncludeTrailingSeparator("\x95\x5C"), "\x95\x5C/");
}

TEST_F(Files, FoldersFromTheEnvironment) {
  // GBK texts of folders whose paths have Chinese letters.
  using morvex::test::GbkPath;
  EXPECT_EQ(GetProgramDir(), GbkPath(box.ProgramDir()) + "/");
  EXPECT_EQ(GetTempPath(), GbkPath(box.TempDir()) + "/");
  EXPECT_EQ(SHGetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY), GbkPath(box.Path("desktop")));
  EXPECT_EQ(SHGetSpecialFolderPath(CSIDL_COMMON_PROGRAMS), GbkPath(box.Path("data/applications")));
  EXPECT_EQ(SHGetSpecialFolderPath(0x7777), "");
}

// Sets or drops an environment variable for as long as it lives.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests set their environment on their one thread
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvironmentVariable() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_);
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The desktop and the documents folders are where the user's desktop shows them: as xdg-user-dirs
// recorded them in user-dirs.dirs (in the language of the session that made them), unless the
// environment names them; the English names in the home folder when neither does.
class UserFolders : public Files {
 protected:
  std::string Home(const std::string& rel = "") const {
    return box.Path("home").string() + (rel.empty() ? "" : "/" + rel);
  }
  std::string Desktop() const { return *GbkToUtf8(SHGetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY)); }
  std::string Documents() const { return *GbkToUtf8(SHGetSpecialFolderPath(CSIDL_PERSONAL)); }

  const std::string home_ = Home();
  EnvironmentVariable homeVariable_{"HOME", home_.c_str()};
  EnvironmentVariable desktopVariable_{"XDG_DESKTOP_DIR", nullptr};
  EnvironmentVariable documentsVariable_{"XDG_DOCUMENTS_DIR", nullptr};
};

TEST_F(UserFolders, AsUserDirsRecordsThem) {
  // As xdg-user-dirs-update writes it in a Chinese session.
  const std::string chinese =
      "# This file is written by xdg-user-dirs-update\n"
      "# If you want to change or add directories, just edit the line you're\n"
      "# interested in. All local changes will be retained on the next run.\n"
      "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
      "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
      "# absolute path. No other format is supported.\n"
      "# \n"
      "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/模板\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME/公共\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"
      "XDG_MUSIC_DIR=\"$HOME/音乐\"\n"
      "XDG_PICTURES_DIR=\"$HOME/图片\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/视频\"\n";
  const struct {
    const char* name;
    std::string file;  // user-dirs.dirs; none when empty
    std::string desktop;
    std::string documents;
  } cases[] = {
      {"none", "", Home("Desktop"), Home("Documents")},
      {"Chinese session", chinese, Home("桌面"), Home("文档")},
      // Hand edits: an absolute folder with escaped characters, blanks around '=', the home
      // folder itself, a later line over an earlier one.
      {"edited",
       "XDG_DESKTOP_DIR=\"/srv/my \\\"desk\\\\top\\$/\"\n"
       "  XDG_DOCUMENTS_DIR = \"$HOME/文档\"\r\n"
       "XDG_DOCUMENTS_DIR=\"$HOME\"\n",
       "/srv/my \"desk\\top$", Home()},
      // Forms xdg-user-dirs never writes name no folder.
      {"not its forms",
       "XDG_DESKTOP_DIR=$HOME/bare\n"
       "XDG_DESKTOP_DIR=\"relative/desk\"\n"
       "XDG_DESKTOP_DIRS=\"/other\"\n"
       "#XDG_DOCUMENTS_DIR=\"/commented\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOMEWORK/docs\"\n"
       "XDG_DOCUMENTS_DIR=\"/unclosed\n",
       Home("Desktop"), Home("Documents")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(box.Path("config/user-dirs.dirs"));
    if (!c.file.empty()) box.WriteFile("config/user-dirs.dirs", c.file);
    EXPECT_EQ(Desktop(), c.desktop);
    EXPECT_EQ(SHGetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY), *Utf8ToGbk(c.desktop));
    EXPECT_EQ(Documents(), c.documents);
  }

  // Without XDG_CONFIG_HOME the file is in ~/.config.
  box.WriteFile("home/.config/user-dirs.dirs", chinese);
  std::filesystem::remove(box.Path("config/user-dirs.dirs"));
  {
    EnvironmentVariable config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(Desktop(), Home("桌面"));
  }
  EXPECT_EQ(Desktop(), Home("Desktop")) << "XDG_CONFIG_HOME names another folder, which has none";

  // The environment's own setting comes first.
  box.WriteFile("config/user-dirs.dirs", chinese);
  EnvironmentVariable desktop("XDG_DESKTOP_DIR", box.Path("desktop").c_str());
  EXPECT_EQ(Desktop(), box.Path("desktop").string());
  EXPECT_EQ(Documents(), Home("文档"));
}

// What xdg-user-dirs-update itself records when the session is Chinese: the folders it made.
TEST_F(UserFolders, OfAChineseSessionMadeByXdgUserDirs) {
  if (std::system("command -v xdg-user-dirs-update >/dev/null") != 0)
    GTEST_SKIP() << "needs xdg-user-dirs-update";
  std::filesystem::create_directories(Home());
  ASSERT_EQ(std::system("LANGUAGE=zh_CN LC_ALL=C.UTF-8 xdg-user-dirs-update"), 0);
  EXPECT_EQ(Desktop(), Home("桌面"));
  EXPECT_EQ(Documents(), Home("文档"));
  EXPECT_TRUE(DirectoryExists(SHGetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY)));
}

TEST_F(Files, ExistingElementsAreFoundWithoutCase) {
  box.WriteFile("bin/Pdf/Page1.PDF", "%PDF");
  EXPECT_EQ(GetFileAttributes(Win("BIN\\pdf\\page1.pdf")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(DirectoryExists(Win("bin\\PDF")));
  EXPECT_FALSE(FileExists(Win("bin\\PDF")));
  EXPECT_EQ(GetFileSize(Win("bin\\pdf\\PAGE1.pdf")), 4);
  // An exact match wins over a case variant.
  box.WriteFile("bin/pdf/page1.pdf", "exact");
  EXPECT_EQ(GetFileSize(Win("bin\\pdf\\page1.pdf")), 5);
  // A new file below an existing folder lands in that folder, under the name given.
  ASSERT_TRUE(CopyFile(Win("BIN\\PDF\\PAGE1.PDF"), Win("Bin\\Pdf\\New.pdf"), true));
  EXPECT_TRUE(std::filesystem::exists(box.Path("bin/Pdf/New.pdf")));
  EXPECT_EQ(GetFileAttributes(Win("nothing\\here")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributes(Win("bin\\none.txt")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Each new name in a big folder used to read the whole folder; the lookup now keeps an index of
// the folder that follows this process's own changes, and is read again only for changes made
// behind its back.
TEST_F(Files, LookupsInABigFolderDoNotReadItAgain) {
  constexpr int kFiles = 20000;
  ASSERT_TRUE(ForceDirectories(Win("many")));
  auto name = [](const char* stem, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "many\\%s%05d.txt", stem, i);
    return std::string(buf);
  };
  const uint64_t before = CaseLookupFolderReads();
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(SetFileLength(Win(name("File", i)), 0)) << i;
  for (int i = 0; i < kFiles; i += 97) ASSERT_TRUE(FileExists(Win(name("FILE", i)))) << i;
  EXPECT_FALSE(FileExists(Win("many\\absent.txt")));
  ASSERT_TRUE(MoveFileEx(Win(name("file", 1)), Win("many\\Moved.TXT"), 0));
  ASSERT_TRUE(DeleteFile(Win(name("FILE", 2))));
  EXPECT_FALSE(FileExists(Win(name("File", 2))));
  EXPECT_TRUE(FileExists(Win("many\\moved.txt")));
  EXPECT_LE(CaseLookupFolderReads() - before, 2u);

  // Another process's change is seen, with one more read.
  box.WriteFile("many/Foreign.Txt", "x");
  const uint64_t beforeForeign = CaseLookupFolderReads();
  EXPECT_EQ(GetFileSize(Win("many\\FOREIGN.TXT")), 1);
  EXPECT_EQ(GetFileSize(Win("many\\foreign.txt")), 1);
  EXPECT_EQ(CaseLookupFolderReads() - beforeForeign, 1u);
  std::filesystem::remove(box.Path("many/Foreign.Txt"));
  EXPECT_FALSE(FileExists(Win("many\\FOREIGN.TXT")));

  // Names the caller holds in their on-disk form reach the disk as they stand.
  std::string native;
  ASSERT_TRUE(ResolveNativeCase(box.Path("MANY/smile😀.txt").string(), native));
  EXPECT_EQ(native, box.Path("many/smile😀.txt").string());
  ASSERT_TRUE(ForceNativeDirectories(box.Path("many/über/ß").string()));
  EXPECT_TRUE(std::filesystem::is_directory(box.Path("many/über/ß")));
}

TEST_F(Files, EnumerationMapsAttributesAndNames) {
  box.WriteFile("list/a.txt", "1");
  box.WriteFile("list/.hidden", "22");
  box.WriteFile("list/文件.PDF", "333");
  std::filesystem::create_directories(box.Path("list/Sub"));
  chmod(box.Path("list/a.txt").c_str(), 0444);

  auto list = [](const std::string& pattern) {
    std::map<std::string, WIN32_FIND_DATA> found;
    WIN32_FIND_DATA fd;
    HFIND h = FindFirstFile(pattern, fd);
    if (!h) return found;
    do found[fd.cFileName] = fd;
    while (FindNextFile(h, fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(h);
    return found;
  };
  auto all = list(Win("LIST\\*.*"));
  const std::string gbkName = "\xCE\xC4\xBC\xFE.PDF";
  ASSERT_EQ(all.size(), 6u);  // ".", "..", four entries
  EXPECT_EQ(all["."].dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(all["a.txt"].dwFileAttributes,
            static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(all[".hidden"].dwFileAttributes,
            static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(all["Sub"].dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  ASSERT_TRUE(all.count(gbkName));
  EXPECT_EQ(all[gbkName].nFileSize, 3u);

  auto pdfs = list(Win("list\\*.pdf"));
  ASSERT_EQ(pdfs.size(), 1u);
  EXPECT_TRUE(pdfs.count(gbkName));
  auto one = list(Win("list\\?.TXT"));
  EXPECT_EQ(one.size(), 1u);
  auto exact = list(Win("list\\SUB"));
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(exact.count("Sub"));

  WIN32_FIND_DATA fd;
  EXPECT_EQ(FindFirstFile(Win("list\\*.doc"), fd), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFile(Win("absent\\*.*"), fd), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, CopyMoveDeleteAndFoldersFollowWin32) {
  box.WriteFile("src.txt", "source");
  box.WriteFile("dst.txt", "target");
  // CopyFile: refuses an existing target when asked to, else replaces it.
  EXPECT_FALSE(CopyFile(Win("src.txt"), Win("dst.txt"), true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(box.ReadFile("dst.txt"), "target");
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, box.Path("src.txt").c_str(), old, 0), 0);
  EXPECT_TRUE(CopyFile(Win("src.txt"), Win("dst.txt"), false));
  EXPECT_EQ(box.ReadFile("dst.txt"), "source");
  EXPECT_EQ(GetFileTime(Win("dst.txt")), 1000000000);  // the source's write time
  EXPECT_FALSE(CopyFile(Win("none.txt"), Win("x.txt"), false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // MoveFile never replaces; MoveFileEx does when told to.
  box.WriteFile("dst.txt", "target");
  EXPECT_FALSE(MoveFile(Win("src.txt"), Win("dst.txt")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(box.ReadFile("src.txt"), "source");
  EXPECT_EQ(box.ReadFile("dst.txt"), "target");
  EXPECT_TRUE(MoveFileEx(Win("src.txt"), Win("dst.txt"), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(box.ReadFile("dst.txt"), "source");
  EXPECT_FALSE(FileExists(Win("src.txt")));
  EXPECT_TRUE(MoveFile(Win("DST.TXT"), Win("moved.txt")));
  EXPECT_EQ(box.ReadFile("moved.txt"), "source");
  // A move that changes only the case of the name renames the file.
  EXPECT_TRUE(MoveFile(Win("moved.txt"), Win("Moved.TXT")));
  EXPECT_TRUE(std::filesystem::exists(box.Path("Moved.TXT")));
  EXPECT_FALSE(std::filesystem::exists(box.Path("moved.txt")));
  EXPECT_TRUE(MoveFile(Win("Moved.TXT"), Win("moved.txt")));

  EXPECT_TRUE(DeleteFile(Win("moved.txt")));
  EXPECT_FALSE(DeleteFile(Win("moved.txt")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(CreateDirectory(Win("updFileTmp")));
  EXPECT_FALSE(CreateDirectory(Win("UPDFILETMP")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectory(Win("a\\b\\c")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(ForceDirectories(Win("a\\b\\c")));
  EXPECT_FALSE(DeleteFile(Win("a")));  // a folder is not a file
  box.WriteFile("a/b/c/f", "x");
  EXPECT_FALSE(RemoveDirectory(Win("a\\b\\c")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(DeleteFile(Win("a\\b\\c\\f")));
  EXPECT_TRUE(RemoveDirectory(Win("a\\b\\c")));
}

TEST_F(Files, FileLengthIsAllocatedAndCut) {
  ASSERT_TRUE(SetFileLength(Win("data.bin"), 1 << 20));
  EXPECT_EQ(GetFileSize(Win("data.bin")), 1 << 20);
  struct stat st;
  ASSERT_EQ(stat(box.Path("data.bin").c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);  // really allocated, not a hole
  ASSERT_TRUE(SetFileLength(Win("data.bin"), 10));
  EXPECT_EQ(GetFileSize(Win("data.bin")), 10);
  EXPECT_FALSE(SetEndOfFile(-1, 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
