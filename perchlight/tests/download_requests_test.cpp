/*
 * Checks the text helpers of download requests, then runs whole requests against a recording
 * engine and a scripted user. A request's payload goes in through Run; the test then reads the
 * records the engine received and what the user was asked, told and shown. The recording engine is
 * one shared instance, so SetUp resets it, and tests reset it again wherever earlier records or
 * settings would blur a later check. The user's lists are not reset within a test, so balloon and
 * question counts add up across its steps.
 */
#include "perchlight/download_requests.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "hawser/engine_records.h"
#include "perchlight/tests/recording_engine.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"

namespace perchlight {
namespace {

using test::RecordingEngine;

// Literals here are UTF-8 while the code under test works on GBK bytes, so expected paths and
// texts pass through this first.
std::string Gbk(const std::string& utf8) { return plat::Utf8ToGbkLossy(utf8); }

// A user who answers the save dialog and the question from a script.
struct ScriptedUser : TrayServices {
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon) override {
    balloons.push_back(plat::GbkToUtf8Lossy(title) + ": " + plat::GbkToUtf8Lossy(text));
  }
  // Notes each question as folder|name|pattern. With no choice left in the script it answers with
  // a default-made SaveChoice.
  SaveChoice AskSavePath(const std::string& folder, const std::string& name,
                         const std::string& pattern) override {
    asked.push_back(folder + "|" + name + "|" + pattern);
    if (choices.empty()) return {};
    SaveChoice c = choices.front();
    choices.pop_front();
    return c;
  }
  // Each question uses up one scripted answer; a test must queue enough of them, since front() on
  // an empty deque is undefined.
  bool AskYesNo(const std::string& text, const std::string& caption) override {
    questions.push_back(plat::GbkToUtf8Lossy(caption) + ": " + plat::GbkToUtf8Lossy(text));
    bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  int ShowTaskProgress(uint32_t task) override {
    shownTasks.push_back(task);
    return 0;
  }
  std::string DefaultFolder() override { return folder; }
  // Overwrites the starting folder, so a test can read from the field which folder a request
  // stored last.
  void SetDefaultFolder(const std::string& f) override { folder = f; }

  void Choose(const std::string& path) { choices.push_back({SaveChoice::Chosen, path}); }
  std::deque<SaveChoice> choices;
  std::deque<bool> answers;
  std::vector<std::string> balloons, asked, questions;
  std::vector<uint32_t> shownTasks;
  std::string folder;
};

TEST(DownloadTexts, DecodingUrls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http%3A%2F%2Fa.b%2Fx%20y.avi", "http://a.b/x y.avi"},
      {"%e6%96%b0%E9%97%BB.avi", Gbk("新闻") + ".avi"},  // 3-byte UTF-8
      {"%C3%A9", "\xA8\xA6"},                            // 2-byte UTF-8 é in GBK
      {"%F0%9F%98%80x", "\xF0\x9F\x98\x80x"},            // 4-byte, no GBK form: kept
      {"%D0%C2%CE%C5", "\xD0\xC2\xCE\xC5"},              // GBK escapes stay GBK
      {"abc%4", "abc"},                                  // a cut escape ends it
      {"abc%", "abc"},
      {"%E6%96", "\xE6\x96"},  // a cut sequence stays
      {"%zz%41", "%zzA"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUrlText(c.in), c.out) << c.in;

  struct Url {
    const char* decoded;
    const char* url;
  } urls[] = {
      {"http://a.b/f.avi", "http://a.b/f.avi"},
      {"http://r.example/go?u=http://c.d/x.avi&ref=1", "http://c.d/x.avi"},
      {"go.php?to=HTTP://c.d/x.avi&a=b", "HTTP://c.d/x.avi"},
      {"http://r.example/?f=ftp://c.d/x.zip&k=1", "ftp://c.d/x.zip"},
      {"ftp://c.d/x.zip", "ftp://c.d/x.zip"},
      {"ftp://c.d/?to=http://e.f/y&z", "http://e.f/y"},
  };
  // An address inside the text wins over the outer one and ends at the next '&'; its scheme is
  // matched in either case, and an http address inside an ftp one wins too.
  for (const Url& c : urls) EXPECT_EQ(TransferUrlOf(c.decoded), c.url) << c.decoded;

  EXPECT_EQ(UrlFileName("http://a.b/dir/f.avi"), "f.avi");
  EXPECT_EQ(UrlFileName("http://a.b/get?id=9"), "9");
  EXPECT_EQ(UrlFileName("plain"), "plain");
  EXPECT_EQ(SavePatternOf("f.avi"), "*.avi");
  EXPECT_EQ(SavePatternOf("noext"), "*.noext");
  // An extension of nine characters still makes a pattern; with ten the pattern falls back to "*".
  EXPECT_EQ(SavePatternOf("f.123456789"), "*.123456789");
  EXPECT_EQ(SavePatternOf("f.1234567890"), "*");
  EXPECT_EQ(CutExtension("/d/movie.riv"), "/d/movie");
  // With no dot in the last component, that whole component goes, and a dot in a folder name does
  // not count as an extension.
  EXPECT_EQ(CutExtension("/d/movie"), "/d");
  EXPECT_EQ(CutExtension("/d.x/movie"), "/d.x");
  EXPECT_TRUE(MentionsWebDomain("http://WWW.Rivlo.NET/page"));
  EXPECT_FALSE(MentionsWebDomain("http://example.org/"));
}

TEST(DownloadTexts, TheOverwriteQuestionBreaksEvery50Characters) {
  std::string path(120, 'a');
  std::string q = OverwriteQuestion(path);
  // The first piece holds 49 characters and the later ones up to 50: 49 + 50 + 21 = 120.
  EXPECT_EQ(q, std::string(49, 'a') + "\n" + std::string(50, 'a') + "\n" + std::string(21, 'a') +
                   Gbk(" 已存在,\n要替换它吗？"));
  // Characters, not bytes: 60 two-byte characters break once, between two of them.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += Gbk("体");
  std::string w = OverwriteQuestion(wide);
  // 49 characters of two bytes each make 98 bytes, so the break sits at byte offset 98.
  EXPECT_EQ(w.substr(0, 98), wide.substr(0, 98));
  EXPECT_EQ(w[98], '\n');
}

// Gives each test a temp folder, a linked recording engine and a user whose default folder does
// not exist yet. The folder is kept in two spellings: native for file system checks, root in GBK
// for what requests carry.
struct Downloads : ::testing::Test {
  void SetUp() override {
    RecordingEngine::Instance().Reset();
    engine.Set(test::RecordingSendCommand2, test::RecordingPostCommand);
    // The tray's paths are GBK; the test folders' parent has Chinese letters.
    native = folder.Root().string();
    root = Gbk(native);
    user.folder = root + "/Download/new/";
  }
  std::string Run(uint32_t code, const std::string& payload) {
    return ExecuteDownloadRequest(code, payload, engine, user);
  }
  // Returns the first record of that category and command, or an empty one when none was sent; the
  // size checks rely on that to tell the two apart.
  std::vector<uint8_t> OnlySent(uint32_t category, uint32_t command) {
    for (const auto& c : RecordingEngine::Instance().Sent())
      if (c.Category() == category && c.Command() == command) return c.record;
    return {};
  }
  morvex::test::TempFolder folder{"tray-downloads"};
  std::string native, root;
  EngineLink engine;
  ScriptedUser user;
};

TEST_F(Downloads, ByUrl) {
  struct Case {
    std::string payload, url, name, f2, f3, f4;
  } cases[] = {
      {"http%3A%2F%2Fa.b%2Fdir%2Ff%20g.avi|http://ref.x/|cookie=1|four", "http://a.b/dir/f g.avi", "f g.avi",
       "http://ref.x/", "cookie=1", "four"},
      {"http://r.x/go?u=http://c.d/x.avi&z=1|http://www.rivlo.net/p||four", "http://c.d/x.avi", "x.avi",
       "http://www.rivlo.net/p", "", ""},  // the product's own page: field 4 stays empty
      {"ftp://h/a.zip|r||www.rivlo.net", "ftp://h/a.zip", "a.zip", "r", "", ""},
      {"ftp://h/a.zip|r|c|x|y", "ftp://h/a.zip", "a.zip", "r", "c", "x|y"},  // the fourth runs to the end
  };
  for (const Case& c : cases) {
    RecordingEngine::Instance().Reset();
    user.Choose(root + "/" + c.name);
    std::string line = Run(DownloadUrl, c.payload);
    auto r = OnlySent(2, 3);
    // A 16-byte header, a 1024-byte URL slot and four 260-byte slots: 16 + 1024 + 4 * 260 = 2080,
    // which also gives the offsets read below.
    ASSERT_EQ(r.size(), 2080u) << line;
    EXPECT_EQ(hawser::GetText(r.data() + 16, 1024), c.url);
    EXPECT_EQ(hawser::GetText(r.data() + 1040, 260), root + "/" + c.name);
    EXPECT_EQ(hawser::GetText(r.data() + 1300, 260), c.f2);
    EXPECT_EQ(hawser::GetText(r.data() + 1560, 260), c.f3);
    EXPECT_EQ(hawser::GetText(r.data() + 1820, 260), c.f4);
    // Compared from the first '|' on, because the folder differs: the first case starts in the
    // default folder, the later ones in the folder chosen before.
    EXPECT_EQ(user.asked.back().substr(user.asked.back().find('|')),
              "|" + c.name + "|" + SavePatternOf(c.name));
  }
  EXPECT_EQ(user.shownTasks, std::vector<uint32_t>(4, 77));
  // The cases all save directly under root, so this directory can only come from the default
  // folder set in SetUp.
  EXPECT_TRUE(std::filesystem::is_directory(native + "/Download/new"));  // made with its parents
  EXPECT_EQ(user.folder, root + "/");                                    // the folder last chosen

  // Three fields: nothing. A URL over its slot, or an engine that makes no task: the balloon.
  RecordingEngine::Instance().Reset();
  Run(DownloadUrl, "http://a/b|c|d");
  EXPECT_TRUE(RecordingEngine::Instance().Sent().empty());
  EXPECT_TRUE(user.balloons.empty());
  std::string exact = "http://a/" + std::string(1023 - 9, 'x');
  user.Choose(root + "/x");
  Run(DownloadUrl, exact + "|||");
  EXPECT_EQ(hawser::GetText(OnlySent(2, 3).data() + 16, 1024), exact);
  // No save choice is queued here; the balloon alone is expected.
  Run(DownloadUrl, exact + "y|||");
  EXPECT_EQ(user.balloons, std::vector<std::string>{"出现异常: " + exact + "y"});
  // Stays 0 for the rest of the test, as no reset follows, so the refused link below runs with it
  // as well.
  RecordingEngine::Instance().addedTask = 0;
  user.Choose(root + "/x");
  Run(DownloadUrl, "http://a/b|||");
  EXPECT_EQ(user.balloons.size(), 2u);
  // The engine refused it and told the user why (a link to this machine): its notice is the one
  // word the user gets, and no dialog opens.
  const size_t shown = user.shownTasks.size();
  RecordingEngine::Instance().addedTold = true;
  user.Choose(root + "/x");
  Run(DownloadUrl, "http://127.0.0.1/b|||");
  EXPECT_EQ(user.balloons.size(), 2u);
  EXPECT_EQ(user.shownTasks.size(), shown);
}

TEST_F(Downloads, ByInfoHash) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  user.Choose(root + "/clip.mp4");
  Run(DownloadInfoHash, hash + "|clip.mp4");
  auto query = OnlySent(3, 5);
  // The 16-byte header plus a 41-byte slot, room for 40 digits and the closing zero.
  ASSERT_EQ(query.size(), 57u);
  EXPECT_EQ(hawser::GetText(query.data() + 16, 41), hash);
  auto r = OnlySent(2, 2);
  // The name slot comes last: 577 + 260 = 837. The bytes from 317 to 576 are not checked here.
  ASSERT_EQ(r.size(), 837u);
  EXPECT_EQ(hawser::GetText(r.data() + 16, 260), root + "/clip.mp4");
  EXPECT_EQ(hawser::GetText(r.data() + 276, 41), hash);
  EXPECT_EQ(hawser::GetText(r.data() + 577, 260), "clip.mp4");
  EXPECT_EQ(user.shownTasks, std::vector<uint32_t>{77});

  // The engine has that task already.
  RecordingEngine::Instance().Reset();
  // Set after the reset, which would otherwise put the default back. With 0 as the answer, the
  // request stops after the query and sends no add command.
  RecordingEngine::Instance().queryResult = 0;
  Run(DownloadInfoHash, hash + "|clip.mp4");
  EXPECT_EQ(user.balloons.back(), "文件已经存在: clip.mp4");
  EXPECT_TRUE(OnlySent(2, 2).empty());

  // No '|', or not 40 hexadecimal digits: the balloon, nothing asked.
  RecordingEngine::Instance().Reset();
  size_t asked = user.asked.size();
  Run(DownloadInfoHash, hash);
  Run(DownloadInfoHash, "0123|clip.mp4");
  // Dropping one digit and adding "g" keeps the length at 40, so this tests the digit check and
  // not the length check.
  Run(DownloadInfoHash, hash.substr(1) + "g|clip.mp4");
  EXPECT_EQ(user.asked.size(), asked);
  // One from the task that exists already and three from the malformed payloads; index 1 is the
  // first of those three.
  EXPECT_EQ(user.balloons.size(), 4u);
  EXPECT_EQ(user.balloons[1], "下载异常，文件已经存在: ");
  // Not even the query goes out for a malformed payload.
  EXPECT_TRUE(RecordingEngine::Instance().Sent().empty());
}

// The engine gets the chosen path with its extension cut, and the metainfo file's own path
// unchanged. A choice without an extension loses its last component: "/d/movie" is sent as "/d".
TEST_F(Downloads, FromAMetainfoFile) {
  struct Case {
    std::string chosen, sent;
  } cases[] = {
      {"/d/movie.riv", "/d/movie"},
      {"/d/movie", "/d"},
      {"/d.x/movie", "/d.x"},
  };
  for (const Case& c : cases) {
    RecordingEngine::Instance().Reset();
    user.Choose(c.chosen);
    Run(DownloadMetainfo, "/home/u/" + Gbk("体育") + ".riv");
    auto r = OnlySent(2, 1);
    // The header and two path slots: 16 + 260 + 260 = 536.
    ASSERT_EQ(r.size(), 536u);
    EXPECT_EQ(hawser::GetText(r.data() + 16, 260), c.sent);
    EXPECT_EQ(hawser::GetText(r.data() + 276, 260), "/home/u/" + Gbk("体育") + ".riv");
  }
  EXPECT_EQ(user.asked.back().substr(user.asked.back().find('|')), "|" + Gbk("体育") + ".riv|*.riv");
  RecordingEngine::Instance().addResult = 1;
  user.Choose("/d/x.riv");
  Run(DownloadMetainfo, "/home/u/a.riv");
  EXPECT_EQ(user.balloons.back(), "出现异常: /home/u/a.riv");
  // Refused with the engine's own notice of the cause (a duplicate): no second balloon.
  const size_t balloons = user.balloons.size();
  // addResult is still 1, so the add fails again; only this flag differs from the step above.
  RecordingEngine::Instance().addedTold = true;
  user.Choose("/d/y.riv");
  Run(DownloadMetainfo, "/home/u/b.riv");
  EXPECT_EQ(user.balloons.size(), balloons);
}

TEST_F(Downloads, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
  folder.WriteFile("old.avi", "old");
  std::string existing = root + "/old.avi";
  user.Choose(existing);  // No: the dialog comes again with that name
  user.Choose(existing);  // Yes
  user.answers = {false, true};
  Run(DownloadUrl, "http://a/old.avi|||");
  ASSERT_EQ(user.questions.size(), 2u);
  EXPECT_EQ(user.questions[0], "保存: " + plat::GbkToUtf8Lossy(existing) + " 已存在,\n要替换它吗？");
  // The second dialog opens in the folder of the declined choice, no longer in the default folder.
  EXPECT_EQ(user.asked[1], root + "/|old.avi|*.avi");
  // After Yes the old file is gone by the time the request returns, and the download is still
  // sent.
  EXPECT_FALSE(std::filesystem::exists(native + "/old.avi"));
  EXPECT_EQ(OnlySent(2, 3).size(), 2080u);

  // A name the system cannot write.
  user.choices.push_back({SaveChoice::InvalidName, ""});
  // Drops the record sent above, so the empty result below speaks for this request only.
  RecordingEngine::Instance().Reset();
  Run(DownloadUrl, "http://a/b.avi|||");
  EXPECT_EQ(user.balloons.back(), "文件名称异常，无法下载: b.avi");
  EXPECT_TRUE(OnlySent(2, 3).empty());
}

}  // namespace
}  // namespace perchlight
