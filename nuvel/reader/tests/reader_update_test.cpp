// The update check: the description files byte for byte, the version and name checks, and the
// whole check against nginx serving a description and its modules.
#include "nuvel/reader/reader_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/update_description.h"
#include "nuvel/reader/update_handover.h"
#include "nuvel/reader/update_prompt.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/sync.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"

namespace fs = std::filesystem;

namespace {

// Lines end in CR LF and modules are numbered from 1: a single {"Nuvel", "1.9"} gives Modeuls=1,
// ModuleName_1=Nuvel and VerNo_1=1.9. The odd key spellings and the blank before PicCount belong
// to the format and must stay as they are.
std::string Description(const std::vector<std::pair<std::string, std::string>>& modules,
                        const std::string& verUrl) {
  std::string text =
      "[PaperURL]\r\nURLLastModied=Mon, 01 Dec 2026\r\n[PICCONFIG]\r\n PicCount=1\r\n"
      "SrcURL_1=http://s/a.png\r\nDestURL_1=a.png\r\nFileName_1=a.png\r\nSrcLastModiedDate_1=d1\r\n"
      "[VerDisp]\r\nModeuls=" +
      std::to_string(modules.size()) + "\r\nVerURL=" + verUrl + "\r\n";
  for (size_t i = 0; i < modules.size(); ++i)
    text += "ModuleName_" + std::to_string(i + 1) + "=" + modules[i].first + "\r\nVerNo_" +
            std::to_string(i + 1) + "=" + modules[i].second + "\r\n";
  return text;
}

TEST(UpdateDescriptionTest, LoadsAndSavesByteForByte) {
  morvex::test::TempFolder folder("update-description");
  // Saving has to give this same text again, so a change in key order, numbering or line ends
  // shows as a difference.
  const std::string text = Description({{"Nuvel", "1.2"}, {"Keelson.dll", "1.10"}}, "http://h/mods");
  folder.WriteFile("d.ini", text);
  TShakeHandConfig config;
  ASSERT_TRUE(config.LoadFromFile(GbkPath(folder.Path("d.ini"))));
  ASSERT_EQ(config.pictures.size(), 1u);  // the count's key keeps its leading blank
  EXPECT_EQ(config.pictures[0].SrcLastModiedDate, "d1");
  ASSERT_EQ(config.modules.size(), 2u);
  // Versions stay text; read as a number, 1.10 would become 1.1.
  EXPECT_EQ(config.modules[1].VerNo, "1.10");
  ASSERT_TRUE(config.SaveLocal(GbkPath(folder.Path("UpdVer10.ini"))));
  EXPECT_EQ(folder.ReadFile("UpdVer10.ini"), text);

  // Missing keys read as empty or 0; a missing file leaves the object alone.
  folder.WriteFile("e.ini", "[VerDisp]\r\nModeuls=2\r\n");
  // A successful load replaces what the object held: the picture is gone, and the count of 2 alone
  // makes two entries with empty names.
  ASSERT_TRUE(config.LoadFromFile(GbkPath(folder.Path("e.ini"))));
  EXPECT_TRUE(config.pictures.empty());
  EXPECT_EQ(config.modules.size(), 2u);
  EXPECT_EQ(config.modules[0].ModuleName, "");
  EXPECT_FALSE(config.LoadFromFile(GbkPath(folder.Path("none.ini"))));
  EXPECT_EQ(config.modules.size(), 2u);

  // More than 256 entries refuse the description.
  std::vector<std::pair<std::string, std::string>> many(300, {"m", "1"});
  // The 300 entries are over the limit, so the load fails as a whole, logs one line and keeps the
  // two modules loaded before.
  folder.WriteFile("many.ini", Description(many, "x"));
  std::vector<std::string> log;
  EXPECT_FALSE(
      config.LoadFromFile(GbkPath(folder.Path("many.ini")), [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(config.modules.size(), 2u);
  EXPECT_EQ(log.size(), 1u);
}

// A module's name becomes a file name in the update folder, hence no separators, colons, dot
// names, control characters or empty names, and at most 200 characters.
TEST(UpdateDescriptionTest, NamesAndVersions) {
  for (const char* good : {"Nuvel", "Keelson.dll", "Freshet.exe", "a b.zip"})
    EXPECT_TRUE(IsPlainModuleName(good));
  for (const char* bad : {"", ".", "..", "..\\x", "../x", "a/b", "c:x", "a\tb", "a\x7f"})
    EXPECT_FALSE(IsPlainModuleName(bad)) << bad;
  EXPECT_FALSE(IsPlainModuleName(std::string(201, 'a')));
  EXPECT_TRUE(IsPlainModuleName(std::string(200, 'a')));
  // order is empty where a is not a version: letters, blanks, signs or empty parts. Parts compare
  // as numbers, so 1.10 comes after 1.9 because 10 is above 9, and a missing part counts as 0,
  // which makes 1.2 equal to 1.2.0.
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {{"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"1.2", "1.2.0", 0}, {"2", "1.99", 1},
               {"1.2", "1.2", 0},  {"1.x", "1", {}},    {"", "1", {}},       {"1..2", "1", {}},
               {"-1", "1", {}},    {" 1", "1", {}},     {"1.", "1", {}}};
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
  // Case does not matter and .exe may be missing, but the whole name has to match.
  EXPECT_TRUE(IsUpdaterModule("freshet.EXE"));
  EXPECT_TRUE(IsUpdaterModule("Freshet"));
  EXPECT_FALSE(IsUpdaterModule("Freshet2"));
}

TEST(UpdateDescriptionTest, MergeTakesNewerAndUnknownModules) {
  TShakeHandConfig local, server;
  local.modules = {{"Nuvel", "1.9"}, {"Keelson.dll", "1.10"}, {"Bad", "abc"}, {"Same", "3"}};
  server.VerURL = "http://h/mods";
  server.modules = {{"Nuvel", "1.10"}, {"Keelson.dll", "1.9"}, {"Bad", "2"},   {"Same", "3"},
                    {"New.zip", "1"},  {"..\\x", "9"},         {"Odd", "1.2b"}};
  std::vector<std::string> log;
  // Seven server entries leave five local ones. Nuvel rises to 1.10 and New.zip is added, both
  // marked for fetching; Keelson.dll and Same have nothing newer. Bad cannot be compared with the
  // local "abc", while ..\x has a refused name and Odd a refused version.
  EXPECT_TRUE(MergeServerModules(local, server, [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(local.VerURL, "http://h/mods");
  ASSERT_EQ(local.modules.size(), 5u);
  EXPECT_TRUE(local.modules[0].updateNeeded);
  EXPECT_EQ(local.modules[0].VerNo, "1.10");
  EXPECT_FALSE(local.modules[1].updateNeeded);  // 1.10 is newer than 1.9
  EXPECT_FALSE(local.modules[2].updateNeeded);
  EXPECT_FALSE(local.modules[3].updateNeeded);
  EXPECT_EQ(local.modules[4].ModuleName, "New.zip");
  EXPECT_TRUE(local.modules[4].updateNeeded);
  EXPECT_EQ(log.size(), 3u);  // "Bad", "..\x", "Odd"
  TShakeHandConfig same = local;
  // With the marks cleared, a second merge of the same server list finds nothing newer and returns
  // false. The refused entries come up again, so a null log has to be accepted.
  for (auto& m : same.modules) m.updateNeeded = false;
  EXPECT_FALSE(MergeServerModules(same, server, nullptr));
}

TEST(UpdateDescriptionTest, ExchangeListByteForByte) {
  morvex::test::TempFolder folder("exchange");
  const std::string dir = GbkPath(folder.Path(""));
  // The list holds one full path per line in the order given, and no temporary file may stay
  // beside it.
  ASSERT_TRUE(WriteExchangeList(dir, {dir + "updFileTmp\\Nuvel", dir + "updFileTmp\\a.zip"}));
  EXPECT_EQ(folder.ReadFile("exchangeUpd.txt"),
            dir + "updFileTmp\\Nuvel\r\n" + dir + "updFileTmp\\a.zip\r\n");
  EXPECT_FALSE(fs::exists(folder.Path("exchangeUpd.txt.tmp")));
}

// The whole check on the GUI thread against nginx.
class ReaderUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    www_.WriteFile("mods/Nuvel", std::string(300000, 'n'));
    www_.WriteFile("mods/pack.zip", std::string(1000, 'z'));
    www_.WriteFile("mods/Freshet", "#!/bin/sh\necho new applier\n");
    // 8 MB at 256 KB/s take about 32 seconds, long enough to look at the running download and to
    // cancel it.
    www_.WriteFile("slow/Nuvel", std::string(8 << 20, 's'));
    ASSERT_TRUE(nginx_.Start(www_.Root(), "    location /slow/ { limit_rate 256k; }\n")) << nginx_.Error();
    sandbox_.WriteFile("bin/Freshet", "#!/bin/sh\necho old applier\n");
    // Against the served description Nuvel and Freshet are older and Keelson.dll is newer. The
    // address "unused" is replaced by the server's when the two are merged.
    sandbox_.WriteFile("bin/updFileTmp/UpdVer10.ini",
                       Description({{"Nuvel", "1.9"}, {"Freshet", "1.0"}, {"Keelson.dll", "2.0"}}, "unused"));
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    hand_ = std::make_unique<TFastDown>(true);
    modules_ = std::make_unique<TFastDown>(true);
    hand_->InitDownloader();
    modules_->InitDownloader();
  }
  void TearDown() override {
    // The channels end before the message loop adapter, the reverse of the order in SetUp.
    hand_.reset();
    modules_.reset();
    adapter_.reset();
  }
  std::string Prog() const { return plat::GetProgramDir(); }  // GBK, as the reader names it
  // The folder becomes the address the modules are fetched from, so it picks the case: "mods" has
  // them all, "slow" is throttled and "none" does not exist. The last entry has a name that must
  // be refused.
  void ServeDescription(const std::string& folder) {
    www_.WriteFile("UpdVer10.txt", Description({{"Nuvel", "1.10"},
                                                {"Freshet", "1.1"},
                                                {"Keelson.dll", "1.9"},
                                                {"pack.zip", "1"},
                                                {"..\\escape", "5"}},
                                               nginx_.Url("/" + folder)));
  }
  std::unique_ptr<TReaderUpdate> MakeUpdate(bool english = false) {
    // Read afresh for each update, because a merge changes local_ and marks its modules.
    local_.LoadFromFile(Prog() + "updFileTmp\\UpdVer10.ini");
    TReaderUpdate::Setup s;
    s.english = english;
    s.programDir = Prog();
    // The update gets plain pointers to the fixture's descriptions and channel, so it has to be
    // destroyed before them; the tests keep it in a local variable.
    s.local = &local_;
    s.server = &server_;
    s.moduleChannel = modules_.get();
    s.log = [this](const std::string& l) { log_.push_back(l); };
    s.requestEnd = [this] { ++ends_; };
    s.onDialog = [this](TfmMessage& d) { dialog_ = &d; };
    return std::make_unique<TReaderUpdate>(std::move(s));
  }
  // The description fetched on another thread while this one pumps, as the background thread does.
  bool FetchDescription(TReaderUpdate& update) {
    bool done = false, read = false;
    std::thread t([&] {
      read = update.GetShakeHandConfigFile(*hand_, nginx_.Url("/UpdVer10.txt"));
      done = true;
    });
    morvex::test::PollUntil([&] {
      ProcessMessages();
      return done;
    });
    // read holds the thread's answer once it has ended.
    t.join();
    return read;
  }

  morvex::test::Sandbox sandbox_;
  morvex::test::TempFolder www_{"update-www"};
  morvex::test::StaticNginx nginx_;
  std::unique_ptr<TMessageLoopAdapter> adapter_;
  std::unique_ptr<TFastDown> hand_, modules_;
  TShakeHandConfig local_, server_;
  std::vector<std::string> log_;
  // Counts how often an update asked the reader to end, which should happen only after a handover.
  int ends_ = 0;
  // The dialog of the update now running, set through onDialog and not owned here.
  TfmMessage* dialog_ = nullptr;
};

TEST_F(ReaderUpdateTest, WithoutTheApplierNothingIsRecorded) {
  ServeDescription("mods");
  auto update = MakeUpdate();
  // Update does not fetch the description itself; GetShakeHandConfigFile has to have run on the
  // same object first.
  EXPECT_EQ(update->Update(false), TReaderUpdate::Result::NoDescription);  // no description yet
  update = MakeUpdate();
  ASSERT_TRUE(FetchDescription(*update));
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/updFileTmp/verupdtmp.ini")));
  // Nobody holds the applier's event in this test, so the fetched modules cannot be handed over.
  EXPECT_EQ(update->Update(false), TReaderUpdate::Result::NotHandedOver);
  // Modules fetched, the applier replaced at once and runnable; nothing recorded as done.
  EXPECT_EQ(fs::file_size(sandbox_.Path("bin/updFileTmp/Nuvel")), 300000u);
  EXPECT_EQ(fs::file_size(sandbox_.Path("bin/updFileTmp/pack.zip")), 1000u);
  // The local 2.0 is newer than the server's 1.9, so this module is not fetched.
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/updFileTmp/Keelson.dll")));
  // From updFileTmp the name ..\escape would lead up into bin.
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/escape")));
  EXPECT_EQ(sandbox_.ReadFile("bin/Freshet"), "#!/bin/sh\necho new applier\n");
  // A file fetched over HTTP brings no permission bits, so the reader has to make the new applier
  // executable.
  EXPECT_NE(fs::status(sandbox_.Path("bin/Freshet")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/updFileTmp/Freshet")));
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/exchangeUpd.txt")));
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/updFileTmp/UpdVer10.new")));
  // With the old version still recorded, the next check finds Nuvel outdated again and repeats the
  // fetch.
  EXPECT_NE(sandbox_.ReadFile("bin/updFileTmp/UpdVer10.ini").find("VerNo_1=1.9\r\n"), std::string::npos);
  EXPECT_EQ(ends_, 0);
}

TEST_F(ReaderUpdateTest, HandedOverToTheApplier) {
  ServeDescription("mods");
  // The applier is current here: replacing it would end the user's running Freshet programs.
  sandbox_.WriteFile("bin/updFileTmp/UpdVer10.ini",
                     Description({{"Nuvel", "1.9"}, {"Freshet", "1.1"}, {"Keelson.dll", "2.0"}}, "unused"));
  // The applier's event, as a running Freshet holds it.
  plat::HANDLE applier = plat::CreateEvent(nullptr, FALSE, FALSE, kUpdaterEventName);
  auto update = MakeUpdate();
  ASSERT_TRUE(FetchDescription(*update));
  EXPECT_EQ(update->Update(false), TReaderUpdate::Result::HandedOver);
  // The event was created unsignalled, so a wait of 0 ms succeeds only if Update has already
  // signalled it.
  EXPECT_EQ(plat::WaitForSingleObject(applier, 0), plat::WAIT_OBJECT_0);
  // Only the modules fetched for the applier are listed: Freshet is current, Keelson.dll is newer
  // here and ..\escape is refused.
  EXPECT_EQ(sandbox_.ReadFile("bin/exchangeUpd.txt"),
            Prog() + "updFileTmp\\Nuvel\r\n" + Prog() + "updFileTmp\\pack.zip\r\n");
  EXPECT_EQ(sandbox_.ReadFile("bin/Freshet"), "#!/bin/sh\necho old applier\n");
  // The new versions wait for the applier; recorded are still the old ones, so an update that
  // fails there is fetched again.
  EXPECT_NE(sandbox_.ReadFile("bin/updFileTmp/UpdVer10.ini").find("VerNo_1=1.9\r\n"), std::string::npos);
  const std::string saved = sandbox_.ReadFile("bin/updFileTmp/UpdVer10.new");
  EXPECT_NE(saved.find("ModuleName_1=Nuvel\r\nVerNo_1=1.10\r\n"), std::string::npos);
  // Nuvel, Freshet and Keelson.dll keep their local numbers 1 to 3, and the new module follows as
  // 4.
  EXPECT_NE(saved.find("ModuleName_4=pack.zip\r\nVerNo_4=1\r\n"), std::string::npos);
  EXPECT_EQ(saved.find("escape"), std::string::npos);
  EXPECT_EQ(ends_, 1);
  plat::CloseHandle(applier);
}

TEST_F(ReaderUpdateTest, MissingModuleOrCancelFails) {
  // "none" makes the first module's request fail, and "slow" leaves time to cancel it. Both have
  // to end alike: the same last log line, no list and the old versions recorded.
  for (const char* folder : {"none", "slow"}) {
    SCOPED_TRACE(folder);
    ServeDescription(folder);
    auto update = MakeUpdate();
    ASSERT_TRUE(FetchDescription(*update));
    // Set before Update, which blocks this thread; the timer fires while Update runs the message
    // loop with its dialog open.
    if (std::string(folder) == "slow") QTimer::singleShot(300, [&] { dialog_->CancelKey(false); });
    EXPECT_EQ(update->Update(false), TReaderUpdate::Result::Failed);
    ASSERT_NE(dialog_, nullptr);
    EXPECT_NE(log_.back().find("Error Found where download update files:网络故障，无法登录服务器,升级失败"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(sandbox_.Path("bin/exchangeUpd.txt")));
    EXPECT_NE(sandbox_.ReadFile("bin/updFileTmp/UpdVer10.ini").find("VerNo_1=1.9\r\n"), std::string::npos);
    EXPECT_EQ(ends_, 0);
    // Cleared so that the next round's check needs a dialog of its own and cannot pass on the old
    // pointer.
    dialog_ = nullptr;
  }
}

}  // namespace

namespace {

// The prompt and the update dialog as they look; the dialog while a module downloads.
TEST_F(ReaderUpdateTest, Screenshots) {
  TFrmIndVer prompt("www.nuvel.example");
  prompt.show();
  const QImage shot = prompt.grab().toImage();
  shot.save("nuvel_update_prompt.png");
  EXPECT_EQ(shot.size(), QSize(318, 154));
  bool okIsUpgrade = false;
  // Queued before exec, which blocks until the prompt closes; the click then comes from inside its
  // loop.
  QTimer::singleShot(0, [&] {
    okIsUpgrade = prompt.isVisible();
    prompt.btnOK->click();
  });
  EXPECT_EQ(prompt.exec(), QDialog::Accepted);
  EXPECT_TRUE(okIsUpgrade);

  // While the module comes in over a slow line: its size, what has arrived and the percent, the
  // speed to two decimals and the time left, in the language set.
  ServeDescription("slow");
  // The patterns leave open what depends on timing and fix the rest: 8 << 20 bytes divided by 1024
  // are the 8192K. The speed pattern also accepts no digit before the point; the check at the end
  // of the loop covers that.
  const struct {
    bool english;
    const char* shot;
    const char* status;
    const char* speed;
  } languages[] = {
      {false, "nuvel_update_dialog.png", "文件大小: 8192K 已下载 \\d+K  \\d+%",
       "下载速度:\\d*\\.\\d\\dKB/秒 估计剩余时间:\\d+秒"},
      {true, "nuvel_update_dialog_english.png", "File size: 8192K downloaded \\d+K  \\d+%",
       "download speed:\\d*\\.\\d\\dKB/s time left:\\d+s"},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.shot);
    // Until this update opens its dialog, look finds null here and just tries again.
    dialog_ = nullptr;
    auto update = MakeUpdate(language.english);
    ASSERT_TRUE(FetchDescription(*update));
    QString status, speed;
    bool saved = false;
    // A std::function, so that the lambda can queue itself again by name. It refers to this
    // round's variables and stops queuing once it has its picture, before the round ends.
    std::function<void()> look = [&] {
      TfmMessageView* view = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = dynamic_cast<TfmMessageView*>(w); v && v->isVisible()) view = v;
      // Some hundred KB in, so the speed has a figure before the point.
      if (dialog_ && dialog_->Progress() > 300000 && view) {
        view->grab().save(language.shot);
        status = view->lblMessage->text();
        speed = view->lblSpeed->text();
        saved = true;
        // The texts are taken, so the rest of the slow download is cut short; that is why Update
        // returns Failed below.
        dialog_->CancelKey(language.english);
        return;
      }
      QTimer::singleShot(50, look);
    };
    QTimer::singleShot(50, look);
    EXPECT_EQ(update->Update(false), TReaderUpdate::Result::Failed);
    // Had the download ended before a picture was taken, status and speed would be empty.
    ASSERT_TRUE(saved);
    const QRegularExpression statusForm(QString::fromUtf8("^") + QString::fromUtf8(language.status) + "$");
    const QRegularExpression speedForm(QString::fromUtf8("^") + QString::fromUtf8(language.speed) + "$");
    EXPECT_TRUE(statusForm.match(status).hasMatch()) << status.toStdString();
    EXPECT_TRUE(speedForm.match(speed).hasMatch()) << speed.toStdString();
    // A speed starting with the point, such as ".25", would mean the whole KB were lost.
    EXPECT_FALSE(speed.startsWith(QString::fromUtf8(language.english ? "download speed:." : "下载速度:.")))
        << "a line of 256 KB/s is not shown as below 1 KB/s: " << speed.toStdString();
  }
}

}  // namespace
