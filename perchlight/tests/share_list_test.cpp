/*
 * Covers the path rules and the XML file behind the list of shared folders and files. The path
 * tests call the free functions directly; the fixture tests change the list through ShareList and
 * then parse the saved file on their own, so they check what reached the disk. Each test has its
 * own temporary folder, known by a GBK name for the list and a native name for the file system.
 * Two tests fork a child, one to kill it in the middle of saving and one to give it a private
 * mount.
 */
#include "perchlight/share_list.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>

#include "platform/codepage.h"
#include "testing/temp_folder.h"

namespace perchlight {
namespace {

std::string Gbk(const std::string& utf8) { return plat::Utf8ToGbkLossy(utf8); }

TEST(SharePaths, DriveRootsSystemFoldersAndRelations) {
  // The mount points /dev and /dev/shm count as roots, also when reached through "..", but "/"
  // does not. A drive letter counts only in upper case.
  struct Root {
    const char* path;
    bool root;
  } roots[] = {
      {"C:", true},       {"C:\\", true},      {"c:\\", false}, {"C:\\a", false},          {"/", false},
      {"/dev/shm", true}, {"/dev/shm/", true}, {"/dev", true},  {"/tmp/../dev/shm", true}, {"/usr", false}};
  for (const Root& c : roots) EXPECT_EQ(IsDriveRoot(c.path), c.root) << c.path;

  // The rules differ by folder: /usr, /opt and Program Files are refused themselves while folders
  // below them are allowed, but /etc, /var and /proc are refused with what lies below. The Windows
  // name matches as a bare prefix, so Windowsless is caught as well, whereas /variable is not
  // taken for /var.
  struct System {
    const char* path;
    bool system;
  } systems[] = {
      {"C:\\Program Files", true},
      {"C:\\PROGRAM FILES\\", true},
      {"C:\\Program Files\\Rivlo\\", false},
      {"D:\\windows\\", true},
      {"C:\\Windows\\System32\\", true},
      {"C:\\WinNT", true},
      {"C:\\Windowsless\\", true},
      {"C:\\Movies\\", false},
      {"/", true},
      {"/usr", true},
      {"/usr/", true},
      {"/usr/share/", false},
      {"/opt/", true},
      {"/opt/rivlo/", false},
      {"/etc/", true},
      {"/etc/ssl/certs/", true},
      {"/var/lib/x/", true},
      {"/proc/1/", true},
      {"/variable/", false},
      {"/home/u/", false},
      {"/run", true},
  };
  for (const System& c : systems) EXPECT_EQ(IsSystemFolder(c.path), c.system) << c.path;

  EXPECT_EQ(Relate("C:\\a\\", "c:\\A\\"), PathRelation::Equal);
  EXPECT_EQ(Relate("C:\\a\\", "C:\\a\\b\\"), PathRelation::PathInsideEntry);
  EXPECT_EQ(Relate("C:\\a\\b\\", "C:\\a\\"), PathRelation::EntryInsidePath);
  // The separator is part of the comparison, so a name that merely begins with the other one is
  // not inside it.
  EXPECT_EQ(Relate("C:\\ab\\", "C:\\a\\"), PathRelation::Unrelated);
  EXPECT_EQ(Relate("/home/u/", "/home/u/x/"), PathRelation::PathInsideEntry);
  // 乗 is 81 5C in GBK: its trail byte is no separator.
  std::string jou = Gbk("乗");
  EXPECT_EQ(WithSeparator("C:\\" + jou), "C:\\" + jou + "\\");
  EXPECT_EQ(WithSeparator("/a/" + jou), "/a/" + jou + "/");
  EXPECT_FALSE(EndsInSeparator(jou));
  EXPECT_EQ(Relate("C:\\" + jou + "\\", "C:\\" + jou + "\\x\\"), PathRelation::PathInsideEntry);
  // Without a separator behind the entry, only the trail byte 5C stands at that place, and it must
  // not pass for one.
  EXPECT_EQ(Relate("C:\\" + jou, "C:\\" + jou + "\\x\\"), PathRelation::Unrelated);
}

// The list takes and keeps paths in GBK, as the tray gets them; the disk below them is reached
// here by the native names (the test folders' parent has Chinese letters).
struct ShareListFile : ::testing::Test {
  void SetUp() override {
    native = folder.Root().string();
    // Both names lead to the same folder: paths given to the list start with root, while direct
    // disk access goes through native.
    root = Gbk(native);
    nativeFile = native + "/sharelist.xml";
    file = root + "/sharelist.xml";
  }
  // The list as "dir count flag level" lines.
  std::vector<std::string> Lines() {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.LoadFile(nativeFile.c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> out;
    auto* rootElement = doc.FirstChildElement("rivlo");
    if (!rootElement) return out;
    EXPECT_STREQ(rootElement->Attribute("func"), "sharelist");
    for (auto* e = rootElement->FirstChildElement("share"); e; e = e->NextSiblingElement("share")) {
      std::string dir = e->Attribute("dir");
      // The temporary folder differs from run to run, so its prefix is shortened to "~". tinyxml2
      // returns the stored bytes unconverted, which is why the GBK root can be compared with them.
      if (dir.rfind(root, 0) == 0) dir = "~" + dir.substr(root.size());
      const char* level = e->Attribute("level");
      out.push_back(dir + " " + e->Attribute("count") + " " + e->Attribute("flag") +
                    (level ? std::string(" ") + level : ""));
    }
    return out;
  }
  // Creates the folder under its native name and returns its GBK name. The relative part goes into
  // both unconverted, so it has to be ASCII.
  std::string Dir(const char* relative) {
    std::filesystem::create_directories(native + "/" + relative);
    return root + "/" + relative;
  }
  morvex::test::TempFolder folder{"tray-sharelist"};
  std::string native, root, nativeFile, file;
};

TEST_F(ShareListFile, SharingFoldersAndFiles) {
  ShareList list(file);
  folder.WriteFile("movies/a.avi", "a");
  folder.WriteFile("movies/sub/b.avi", "b");
  folder.WriteFile("movies/1/2/3/4/deep.avi", "4 below");
  folder.WriteFile("movies/1/2/3/4/5/deeper.avi", "5 below");
  EXPECT_EQ(list.ShareFolder(Dir("movies")), 0);
  // The three are a.avi, sub/b.avi and the file four folders down; the file five folders down lies
  // beyond the depth that is counted.
  EXPECT_EQ(Lines(), std::vector<std::string>{"~/movies/ 3 true"});
  // Inside a shared folder: refused, nothing saved.
  EXPECT_EQ(list.ShareFolder(Dir("movies/sub")), 1);
  EXPECT_EQ(list.ShareFile(root + "/movies/a.avi", false), 1);
  // The same folder again counts anew.
  folder.WriteFile("movies/c.avi", "c");
  // The trailing separator makes no difference: this is the entry already listed, so its count
  // rises from 3 to 4 and no second entry appears.
  EXPECT_EQ(list.ShareFolder(Dir("movies/")), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"~/movies/ 4 true"});

  // Files: listed with a separator behind them, flag false, level 2 when asked for.
  EXPECT_EQ(list.ShareFile(root + "/other/x.avi", false), 0);
  EXPECT_EQ(list.ShareFile(root + "/other/y.avi", true), 0);
  EXPECT_EQ(list.ShareFile(root + "/other/y.avi", true), 0);  // equal: counted again, not doubled
  // Sharing a folder passes over the files listed in it.
  EXPECT_EQ(list.ShareFolder(Dir("other")), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"~/movies/ 4 true", "~/other/x.avi/ 0 false",
                                               "~/other/y.avi/ 0 false 2", "~/other/ 0 true"}));
  // Inside a shared folder no file is listed.
  EXPECT_EQ(list.ShareFile(Dir("other/inner"), false), 1);

  // The entry is stored with a separator behind it but is found without one.
  EXPECT_EQ(list.UnshareFolder(root + "/other"), 0);
  EXPECT_EQ(list.UnshareFolder(root + "/nothing"), 1);
  EXPECT_EQ(list.Prune(), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"~/movies/ 4 true"});
  // A file share over a listed file inside it takes that file's place.
  EXPECT_EQ(list.ShareFile(root + "/f/a.avi", false), 0);
  EXPECT_EQ(list.ShareFile(root + "/f", true), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"~/movies/ 4 true", "~/f/ 0 false 2"}));
}

TEST_F(ShareListFile, SystemFoldersAreRefusedAndTheEncodingIsKept) {
  ShareList list(file);
  // A refusal returns 1, just like a path that is already covered by a shared folder.
  EXPECT_EQ(list.ShareFolder("/usr"), 1);
  EXPECT_EQ(list.ShareFile("/etc/passwd", true), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(list.ShareFolder("C:\\Program Files\\Rivlo"), 0);  // inside program files is fine
  // 體 is F3 77 in GBK: stored as those bytes and read back as them.
  std::string ti = Gbk("體");
  EXPECT_EQ(list.ShareFile("/data/" + ti + ".avi", false), 0);
  auto entries = list.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The second byte, 77, is also the letter w, so the character survives only if the bytes pass
  // through unconverted. The separator is added to files as well.
  EXPECT_EQ(entries[1].dir, "/data/\xF3\x77.avi/");
  EXPECT_FALSE(entries[1].folder);
  std::string bytes = folder.ReadFile("sharelist.xml");
  EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"GB2312\"?>", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\xF3\x77"), std::string::npos);
}

TEST_F(ShareListFile, AnUnparsableListIsKeptAside) {
  folder.WriteFile("sharelist.xml", "<rivlo func=\"sharelist\"><share dir=");
  std::string aside;
  ShareList list(file, [&](const std::string& f) { aside = f; });
  // The damaged file is met on this call. It is moved aside, the callback learns its new name, and
  // the list counts as empty, so there is nothing to unshare.
  EXPECT_EQ(list.UnshareFolder("/x/"), 1);
  EXPECT_EQ(aside, nativeFile + ".bad");
  EXPECT_EQ(folder.ReadFile("sharelist.xml.bad"), "<rivlo func=\"sharelist\"><share dir=");
  // Saving works again afterwards and starts a fresh list.
  EXPECT_EQ(list.ShareFolder(Dir("kept")), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"~/kept/ 0 true"});
}

TEST_F(ShareListFile, LinksAreNotFollowedWhenCounting) {
  folder.WriteFile("loop/a.avi", "a");
  // This link leads back to its own parent, so following it would count the same file again and
  // again; the file link would count it a second time.
  std::filesystem::create_directory_symlink(native + "/loop", native + "/loop/again");
  std::filesystem::create_symlink(native + "/loop/a.avi", native + "/loop/link.avi");
  EXPECT_EQ(CountFiles(root + "/loop"), 1u);
}

TEST_F(ShareListFile, AKillWhileSavingLeavesTheOldOrTheNewList) {
  ShareList list(file);
  ASSERT_EQ(list.ShareFolder(Dir("first")), 0);
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child works on its own list object over the same file and loops without end, so it
      // never returns into the test framework.
      ShareList mine(file);
      for (int i = 0;; ++i) {
        std::string dir = root + "/d" + std::to_string(i % 50);
        mine.ShareFolder(dir);
        mine.UnshareFolder(dir);
      }
    }
    // The wait grows from 2 ms to 11.5 ms over the rounds, so the kill lands at different moments
    // of the save.
    usleep(2000 + round * 500);
    kill(child, SIGKILL);
    // The child must be gone before the file is read, or it could still be writing.
    waitpid(child, nullptr, 0);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(nativeFile.c_str()), tinyxml2::XML_SUCCESS) << "round " << round;
    ASSERT_TRUE(doc.FirstChildElement("rivlo"));
  }
}

TEST_F(ShareListFile, AMountPointIsSharedAsADriveRoot) {
  std::string mountPoint = Dir("disk");
  const std::string nativeMountPoint = native + "/disk";
  folder.WriteFile("disk-files/a.avi", "a");
  ShareList list(file);
  ASSERT_EQ(list.ShareFolder(Dir("disk/shows")), 0);
  // The mount is made in a child, so neither the test process nor the rest of the system sees it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount of our own, seen by this process alone.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    if (mount("tray-test", nativeMountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    // _exit skips the destructors and exit handlers, which belong to the parent's copy of the
    // test. The list file lies outside the mount, so the parent can read what was saved.
    _exit(ShareList(file).ShareFolder(mountPoint) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Exit code 77 is this test's own sign that the mount could not be set up, for example for lack
  // of rights.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The root is listed with level 1 and replaces the entry for disk/shows inside it. Its count is
  // 0 because the new mount is empty.
  EXPECT_EQ(Lines(), std::vector<std::string>{"~/disk/ 0 true 1"});
}

}  // namespace
}  // namespace perchlight
