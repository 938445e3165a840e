/*
 * Runs the tray's share requests against a recording engine and fake tray services. A request goes
 * in as a code and a GBK path; the tests then look at the records posted and sent to the engine,
 * the files left on disk, and the balloons, messages and clipboard text the user would get. The
 * engine is shared by the whole process, so it is reset for each test and again wherever earlier
 * traffic would blur a check.
 */
#include "perchlight/share_requests.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <filesystem>

#include "hawser/engine_records.h"
#include "perchlight/tests/recording_engine.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"

namespace perchlight {
namespace {

using test::RecordingEngine;

std::string Gbk(const std::string& utf8) { return plat::Utf8ToGbkLossy(utf8); }

// Keeps what the user would see, with balloon titles and texts turned into UTF-8 so they can be
// compared with literals. The clipboard text stays in GBK, and it is stored even when
// clipboardWorks makes the call report failure.
struct FakeServices : TrayServices {
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon) override {
    balloons.push_back(plat::GbkToUtf8Lossy(title) + ": " + plat::GbkToUtf8Lossy(text));
  }
  bool SetClipboardText(const std::string& text) override {
    clipboard = text;
    return clipboardWorks;
  }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    messages.push_back(caption + ": " + plat::GbkToUtf8Lossy(text));
  }
  std::string DefaultFolder() override { return defaultFolder; }
  std::string ShareListFile() override { return listFile; }
  std::string IconProgram() override { return "/opt/rivlo/Kindler"; }
  std::vector<std::string> balloons, messages;
  std::string clipboard, defaultFolder, listFile;
  bool clipboardWorks = true;
};

struct ShareRequests : ::testing::Test {
  void SetUp() override {
    RecordingEngine::Instance().Reset();
    engine.Set(test::RecordingSendCommand2, test::RecordingPostCommand);
    // Requests carry GBK paths; the test folders' parent has Chinese letters.
    native = folder.Root().string();
    root = Gbk(native);
    services.listFile = root + "/sharelist.xml";
  }
  std::string Run(uint32_t code, const std::string& path) {
    return ExecuteShareRequest(code, path, engine, services);
  }
  // Turns each posted record into "path level". The path field of 260 bytes starts at offset 16,
  // so the level word follows at 276 and the record ends at 280.
  std::vector<std::string> PostedPaths() {
    std::vector<std::string> out;
    for (const auto& c : RecordingEngine::Instance().Posted()) {
      EXPECT_EQ(c.record.size(), 280u);
      out.push_back(hawser::GetText(c.record.data() + 16, 260) + " " +
                    std::to_string(hawser::GetLE32(c.record.data() + 276)));
    }
    return out;
  }
  morvex::test::TempFolder folder{"tray-shares"};
  std::string native, root;
  EngineLink engine;
  FakeServices services;
};

TEST_F(ShareRequests, AFolderOf150FilesGoesAsTwoListsAnd150Shares) {
  for (int i = 0; i < 150; ++i)
    folder.WriteFile("big/" + std::string(i < 100 ? "" : "sub/") + std::to_string(i) + ".avi", "x");
  // A link back to the folder itself: if it were walked, files would turn up again under /loop/.
  std::filesystem::create_directory_symlink(native + "/big", native + "/big/loop");  // never walked
  std::string line = Run(ShareFolderFiles, root + "/big/");
  auto sent = RecordingEngine::Instance().Sent();
  ASSERT_EQ(sent.size(), 2u) << line;
  // One list record carries at most 100 paths here, so 150 files need a full list and one of 50.
  uint32_t counts[] = {100, 50};
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = sent[i].record;
    ASSERT_EQ(r.size(), kFileListRecordSize);
    EXPECT_EQ(sent[i].Category(), 5u);
    // The header gives the number of paths and then the width of each path slot; the first path
    // starts at offset 24.
    EXPECT_EQ(hawser::GetLE32(r.data() + 16), counts[i]);
    EXPECT_EQ(hawser::GetLE32(r.data() + 20), 260u);
    EXPECT_EQ(r.back(), 0);
    std::string first = hawser::GetText(r.data() + 24, 260);
    EXPECT_EQ(first.rfind(root + "/big/", 0), 0u) << first;
  }
  auto posted = PostedPaths();
  // Besides the two lists, each file is also posted as a share of its own.
  EXPECT_EQ(posted.size(), 150u);
  for (const auto& p : posted) EXPECT_EQ(p.find("/loop/"), std::string::npos) << p;
}

TEST_F(ShareRequests, FoldersAreListedMarkedAndHandedOver) {
  folder.WriteFile("movies/a.avi", "a");
  Run(ShareFolder, root + "/movies");
  EXPECT_EQ(PostedPaths(), std::vector<std::string>{root + "/movies 0"});
  std::string marker = folder.ReadFile("movies/Desktop.ini");
  // The marker is compared byte for byte, with CRLF line ends and the tip in GBK. It is also what
  // tells a folder marked by the tray from one with the user's own Desktop.ini.
  EXPECT_EQ(
      marker,
      "[.ShellClassInfo]\r\nIconFile=/opt/rivlo/Kindler\r\nIconIndex=2\r\nConfirmFileOp=0\r\nNoSharing=1\r\n"
      "InfoTip=" +
          Gbk("Rivlo共享文件夹。"));
  // Unsharing sends command 4/4 through the replying entry point, not as a post, and takes the
  // marker away.
  Run(UnshareFolder, root + "/movies");
  ASSERT_EQ(RecordingEngine::Instance().CountOf(4, 4), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("movies/Desktop.ini")));

  // A Desktop.ini of the user's is neither replaced nor removed.
  folder.WriteFile("own/Desktop.ini", "[.ShellClassInfo]\r\nIconResource=x.ico\r\n");
  Run(ShareFolder, root + "/own");
  Run(UnshareFolder, root + "/own");
  EXPECT_EQ(folder.ReadFile("own/Desktop.ini"), "[.ShellClassInfo]\r\nIconResource=x.ico\r\n");

  // A system folder: nothing listed, sent or marked.
  RecordingEngine::Instance().Reset();
  // Both requests would normally post a share, so an empty log shows that they were refused before
  // reaching the engine.
  Run(ShareFolder, "/etc/");
  Run(ShareFile, "/etc/hosts");
  EXPECT_TRUE(RecordingEngine::Instance().Posted().empty());
}

TEST_F(ShareRequests, ReshareSendsFoldersAsTheyAreAndFilesWithoutTheirSeparator) {
  Run(ShareFolder, root + "/movies");
  Run(ShareFileWithLevel, root + "/clips/a.avi");
  Run(ShareFile, root + "/clips/b.avi");
  Run(ShareFile, "/x");  // too short to hand over again
  // Drops the posts made while the list was filled, so only those of the reshare remain.
  RecordingEngine::Instance().Reset();
  services.defaultFolder = root + "/Download/";
  EXPECT_EQ(ReshareAll(engine, services), 0);
  // The default folder comes first although it is not in the list. Files are stored with a
  // separator behind them, which is cut off again here, and a.avi keeps the level 2 it was shared
  // with.
  EXPECT_EQ(PostedPaths(), (std::vector<std::string>{root + "/Download/ 0", root + "/movies/ 0",
                                                     root + "/clips/a.avi 2", root + "/clips/b.avi 0"}));
  // Prune keeps the folders.
  Run(PruneShareList, "");
  RecordingEngine::Instance().Reset();
  // A default folder that is a system folder is left out, and the pruned files are gone, which
  // leaves one post.
  services.defaultFolder = "/usr/";
  ReshareAll(engine, services);
  EXPECT_EQ(PostedPaths(), std::vector<std::string>{root + "/movies/ 0"});
}

TEST_F(ShareRequests, ShareLinks) {
  // The tilde is escaped while the other marks at the end stay as they are. The accented letter
  // becomes two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(EncodeLinkName("a b&c~d/é!$'()*+,-._"), "a%20b%26c%7Ed%2F%C3%A9!$'()*+,-._");
  std::string name = Gbk("新闻 1&2.avi");
  // The first line carries the name as it is; the link escapes its GBK bytes, so the first
  // character becomes %D0%C2.
  EXPECT_EQ(ShareLinkText(name, 123456, "0123456789abcdef0123456789abcdef01234567"),
            name + "\r\nhttp://www.rivlo.net/go?n=%D0%C2%CE%C5%201%262.avi&s=123456&h=" +
                "0123456789abcdef0123456789abcdef01234567&t=8");

  // Not shared yet: a balloon, and the file is shared.
  RecordingEngine::Instance().queryResult = 0;
  folder.WriteFile(plat::GbkToUtf8Lossy(name), std::string(65536, 'v'));
  const std::string path = root + "/" + name;
  Run(CopyShareLink, path);
  EXPECT_EQ(services.balloons, std::vector<std::string>{"正在共享文件，请稍后再试: 新闻 1&2.avi"});
  EXPECT_EQ(PostedPaths(), std::vector<std::string>{path + " 0"});
  auto query = RecordingEngine::Instance().Sent().at(0).record;
  EXPECT_EQ(query.size(), 276u);
  EXPECT_EQ(hawser::GetText(query.data() + 16, 260), path);

  // Shared: the link from the reply goes to the clipboard, then the box.
  std::vector<uint8_t> reply(641, 0);
  hawser::PutLE32(reply.data() + 12, 9);
  // The reply gives a size of 700 while the file has 65536 bytes, so the expected link proves that
  // size and hash come from the engine and not from the disk.
  hawser::PutLE32(reply.data() + 601, 700);
  hawser::PutText(reply.data() + 552, 41, "89abcdef0123456789abcdef0123456789abcdef");
  RecordingEngine::Instance().queryReply = reply;
  Run(CopyShareLink, path);
  EXPECT_EQ(services.clipboard, ShareLinkText(name, 700, "89abcdef0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(services.messages.size(), 1u);
  EXPECT_EQ(services.messages[0],
            "Rivlo: 已经将内容复制到剪贴板,你可以使用Ctrl+V将内容转贴到QQ/MSN/Email/BBS中!");
  services.clipboardWorks = false;
  Run(CopyShareLink, path);
  // The box says the text was copied, so it must not appear when the clipboard refused; the count
  // stays at 1 from the run before.
  EXPECT_EQ(services.messages.size(), 1u);
  RecordingEngine::Instance().queryResult = 1;  // the engine refused: nothing
  Run(CopyShareLink, path);
  // Still only the balloon from the first run: a refused query adds none.
  EXPECT_EQ(services.balloons.size(), 1u);
}

// A file the engine will never share is not promised as "being shared": the user reads why, and
// nothing is handed to the engine.
TEST_F(ShareRequests, AFileThatIsNeverSharedIsToldWhy) {
  // The lengths lie just outside the limits: 65535 is one byte below 64 KB, and the huge file is
  // one byte above 4 GB. The upper-case DLL shows that the extension is matched without regard to
  // case, and README that a name without one is refused.
  struct Case {
    const char* name;
    int64_t length;  // -1: no such file
    const char* balloon;
  } cases[] = {
      {"clip.avi", 65535, "文件小于64KB，不能共享: clip.avi"},
      {"empty.avi", 0, "文件小于64KB，不能共享: empty.avi"},
      {"huge.avi", (int64_t(1) << 32) + 1, "文件大于4GB，不能共享: huge.avi"},
      {"setup.DLL", 100000, "这类文件不能共享: setup.DLL"},
      {"notes.nfo", 100000, "这类文件不能共享: notes.nfo"},
      {"README", 100000, "这类文件不能共享: README"},
      {"gone.avi", -1, "文件不存在，无法共享: gone.avi"},
  };
  RecordingEngine::Instance().queryResult = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.balloons.clear();
    const std::string path = root + "/" + c.name;
    if (c.length >= 0) {
      folder.WriteFile(c.name, "");
      // Sets the length without writing data, so the file above 4 GB costs next to nothing to
      // create.
      std::filesystem::resize_file(plat::GbkToUtf8Lossy(path),
                                   uint64_t(c.length));  // sparse: no disk is taken
    }
    Run(CopyShareLink, path);
    EXPECT_EQ(services.balloons, std::vector<std::string>{c.balloon});
    // The recorder is not reset between the cases, so this also covers the ones before.
    EXPECT_TRUE(PostedPaths().empty());
  }
  // One byte more than the shortest refused, with an extension that is shared: shared.
  services.balloons.clear();
  folder.WriteFile("clip2.avi", std::string(65536, 'v'));
  Run(CopyShareLink, root + "/clip2.avi");
  EXPECT_EQ(services.balloons, std::vector<std::string>{"正在共享文件，请稍后再试: clip2.avi"});
  EXPECT_EQ(PostedPaths(), std::vector<std::string>{root + "/clip2.avi 0"});
}

}  // namespace
}  // namespace perchlight
