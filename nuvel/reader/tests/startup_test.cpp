// Start-up and shutdown of the reader's main window with a fake core library and stand-ins
// of the PDF renderer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "nuvel/reader/close_prompt.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/reader_icons.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/codepage.h"
#include "platform/platform.h"
#include "testing/command.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

namespace {

TEST_F(StartupTest, MissingPiecesEndTheReaderWithOneMessageAndNobodyContacted) {
  struct Case {
    const char* name;
    bool settings;
    const char* renderer;
    const char* message;  // null: a normal start
  } cases[] = {
      {"settings missing", false, FAKE_DECODER, kMissingSettingsText},
      {"renderer missing", true, nullptr, kMissingRendererText},
      {"renderer lacks a called function", true, FAKE_DECODER_PARTIAL, kMissingRendererText},
      {"both missing: one message", false, nullptr, kMissingSettingsText},
      {"normal start", true, FAKE_DECODER, nullptr},
  };
  InstallFlashKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sandbox_.ProgramDir() / "Morvex.ini");
    std::filesystem::remove(sandbox_.ProgramDir() / "libdecoder.so");
    if (c.settings) InstallSettings();
    if (c.renderer) InstallRenderer(c.renderer);
    boxes_.clear();
    core_.calls.clear();
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    {
      TForm1 form(FakeCoreLoader());
      form.FormCreate();
      if (c.message) {
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, QString::fromUtf8(c.message));
        EXPECT_EQ(boxes_[0].caption, QString::fromUtf8(kApplicationTitle));
        EXPECT_TRUE(EndRequested());
        for (const auto& call : core_.calls) {
          EXPECT_NE(call.rfind("Initialize", 0), 0u) << call;
          EXPECT_NE(call.rfind("PaperInitialize", 0), 0u) << call;
        }
      } else {
        EXPECT_TRUE(boxes_.empty());
        EXPECT_FALSE(EndRequested());
        EXPECT_EQ(core_.initializedWith, form.MessageWindow().value);
        EXPECT_EQ(core_.calls.front(), "Initialize 1");
        EXPECT_EQ(form.LargestZoom(), 501);
      }
      EXPECT_TRUE(form.StartupEventSet());  // start-up still ran to its end
    }
    EXPECT_EQ(core_.calls.back(), "FreeSource");
  }
}

TEST_F(StartupTest, OfflineWithoutTheCoreLibrary) {
  InstallFlashKey();
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  sandbox_.WriteFile("bin/Nuvel", "");  // the program file: shortcuts are kept up to date
  sandbox_.InstallProgramFile(std::filesystem::path(NUVEL_PROGRAM).parent_path() / kReaderIconFile,
                              kReaderIconFile);
  TForm1 form;  // "Keelson.dll" is not in the program folder
  form.FormCreate();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(form.CoreProxy().Ready());
  ASSERT_NE(form.Tray(), nullptr);
  EXPECT_EQ(form.Tray()->Data().tip,
            (QString::fromUtf8(kApplicationTitle) + QString::fromUtf8(kOfflineHint)).toStdU16String());
  EXPECT_FALSE(form.Tray()->Visible());  // no notification area offscreen: stays hidden, nothing thrown
  EXPECT_EQ(form.BaseURL(), "http://LocalHost/paperurlpublic/");
  EXPECT_EQ(form.PageFolder(), plat::GetProgramDir() + "pdf/");
  EXPECT_EQ(form.QuotaMB(), 500);
  form.resize(640, 400);
  form.show();
  QApplication::processEvents();
  form.grab().save("nuvel_main_window.png");
  const std::string desktopLink = plat::SHGetSpecialFolderPath(plat::CSIDL_COMMON_DESKTOPDIRECTORY) +
                                  plat::Utf8ToGbkLossy("/晨星阅览 3.desktop");
  const std::string menuLink = plat::SHGetSpecialFolderPath(plat::CSIDL_COMMON_PROGRAMS) +
                               plat::Utf8ToGbkLossy("/晨星阅览/晨星阅览 3.desktop");
  // Each shortcut shows its file's name and the reader's icon from the program folder.
  const std::string icon = (sandbox_.ProgramDir() / kReaderIconFile).string();
  for (const std::string& link : {desktopLink, menuLink}) {
    SCOPED_TRACE(plat::GbkToUtf8Lossy(link));
    ASSERT_TRUE(plat::FileExists(link));
    const std::string entry = morvex::test::ReadWholeFile(plat::OsPath(link));
    EXPECT_NE(entry.find("\nName=晨星阅览 3\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + icon + "\n"), std::string::npos) << entry;
    EXPECT_EQ(morvex::test::RunCommand({"desktop-file-validate", plat::OsPath(link)}).exitCode, 0);
  }
  EXPECT_FALSE(QImage(QString::fromStdString(icon)).isNull());
}

TEST_F(StartupTest, ClosingFollowsTheCloseSettings) {
  InstallFlashKey();
  InstallRenderer(FAKE_DECODER);
  struct Case {
    const char* ini;
    bool closes;
  } cases[] = {
      {"[UserConfig]\r\nClosePrompt=0\r\nCloseMin=1\r\n", false},
      {"[UserConfig]\r\nClosePrompt=0\r\nCloseMin=0\r\n", true},
  };
  for (const auto& c : cases) {
    sandbox_.WriteFile("bin/Morvex.ini", c.ini);
    TForm1 form(FakeCoreLoader());
    form.FormCreate();
    form.SetReadingStarted(true);
    form.show();
    EXPECT_EQ(form.close(), c.closes) << c.ini;
    // A closed window is the end of the reader, not a hidden one running on.
    EXPECT_EQ(EndRequested(), c.closes) << c.ini;
    if (!c.closes) {
      EXPECT_TRUE(form.isMinimized());
    }
  }
}

// What the build registers is what start-up looks for: a normal start shows no Flash message.
TEST_F(StartupTest, TheBuildsFlashKeyIsFound) {
  ASSERT_EQ(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode, 0);
  ASSERT_EQ(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode, 0);  // again: left alone
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  TForm1 form(FakeCoreLoader());
  form.FormCreate();
  EXPECT_TRUE(boxes_.empty());
  ASSERT_NE(form.findChild<QWidget*>("TShockwaveFlashEx"), nullptr);
  EXPECT_TRUE(form.findChild<QWidget*>("TShockwaveFlashEx")->isHidden());
}

TEST_F(StartupTest, FlashMissingShowsItsMessageAndGoesOn) {
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  TForm1 form(FakeCoreLoader());
  form.FormCreate();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, QString::fromUtf8(kFlashTooOldText));
  EXPECT_FALSE(EndRequested());
}

TEST_F(StartupTest, SecondInstanceLeavesAtOnce) {
  plat::HANDLE first = plat::CreateMutex(nullptr, FALSE, "Nuvel3");
  ASSERT_TRUE(first);
  int argc = 1;
  char name[] = "Nuvel";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(RunNuvel(argc, argv, FakeCoreLoader()), 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(core_.calls.empty());
  plat::CloseHandle(first);
}

TEST_F(StartupTest, RunsItsLoopAndEndsOnQuit) {
  InstallFlashKey();
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  adapter_.reset();  // the program makes its own
  QTimer::singleShot(0, [] { plat::PostQuitMessage(3); });
  int argc = 1;
  char name[] = "Nuvel";
  char* argv[] = {name, nullptr};
  // The quit is seen when start-up processes pending messages: the end is requested there.
  EXPECT_EQ(RunNuvel(argc, argv, FakeCoreLoader()), 3);
  EXPECT_EQ(core_.calls.back(), "FreeSource");
  EXPECT_TRUE(plat::FileExists(plat::GetProgramDir() + "Morvex.ini"));
  EXPECT_EQ(plat::GetPrivateProfileString("skin", "skinpath", "", plat::GetProgramDir() + "Morvex.ini"),
            "classic");
}

// Shutdown answers a thread blocked in SendMessage to the main window, and leaves a thread
// that never ends running detached after 2000 ms, with the core library kept loaded.
TEST_F(StartupTest, ShutdownEndsOrDetachesItsThreads) {
  morvex::test::VirtualClockGuard clock;
  InstallFlashKey();
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  auto form = std::make_unique<TForm1>(FakeCoreLoader());
  form->FormCreate();
  std::atomic<int> answered{0};
  form->OnDownloadNotice = [](plat::WPARAM, plat::LPARAM) -> plat::LRESULT { return 7; };
  plat::HWND target = form->MessageWindow();
  std::atomic<bool> sending{false};
  form->AdoptThread(plat::CreateThread([&]() -> plat::DWORD {
    sending = true;
    answered = static_cast<int>(plat::SendMessage(target, WM_DOWNLOAD_NOTICE, 1, 2));
    return 0;
  }));
  plat::HANDLE release = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  form->AdoptThread(plat::CreateThread([release]() -> plat::DWORD {
    plat::WaitForSingleObject(release, plat::INFINITE);  // ignores the stop request
    return 0;
  }));
  while (!sending) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  std::thread advancer([&] {
    // Time passes while shutdown waits; the thread stuck in SendMessage is answered and
    // ends long before its 2000 ms, the other one never does.
    clock.AdvanceUntil([&] { return destroyed.load(); }, 50, 60000);
  });
  form->FormDestroy();
  destroyed = true;
  advancer.join();
  EXPECT_EQ(answered, 7);
  EXPECT_EQ(form->DetachedThreads(), 1);
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "FreeSource"),
            0);  // kept: a thread may be in it
  plat::SetEvent(release);
  form.reset();
  // The detached thread ends on its own; its handle was let go.
  plat::CloseHandle(release);
}

// The main window's message window while the core library is being released; notices posted
// to it then arrive while the reader's parts are already gone.
plat::HWND g_endingWindow{};
std::atomic<int> g_lateNoticesLeft{-1};

// Notices that arrive while the reader ends (a download's last word, a paper asked for) are
// dropped without a word: nothing was left out of the build.
TEST_F(StartupTest, NoticesArrivingDuringShutdownAreDroppedQuietly) {
  InstallFlashKey();
  InstallSettings();
  InstallRenderer(FAKE_DECODER);
  auto form = std::make_unique<TForm1>([](TCoreProxy& core) {
    TCoreFunctions f = FakeCore::Functions();
    // The core's release pumps the GUI thread's messages, as its end of the server link does.
    f.FreeSource = [] {
      for (const plat::UINT msg : {WM_DOWNLOAD_NOTICE, WM_READER_9916, WM_OPEN_PART, WM_READER_9919})
        plat::PostMessage(g_endingWindow, msg, 7, (1 << 16) | 7);
      ProcessMessages();
      plat::MSG left;
      g_lateNoticesLeft = plat::PeekMessage(&left, g_endingWindow, 0, 0, plat::PM_NOREMOVE) ? 1 : 0;
      return 1;
    };
    core.BindFunctions(f);
    return true;
  });
  form->FormCreate();
  g_endingWindow = form->MessageWindow();
  testing::internal::CaptureStderr();
  form.reset();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_lateNoticesLeft, 0) << "the notices were delivered during the release";
  EXPECT_EQ(said.find("not available"), std::string::npos) << said;
}

// A customer edition takes edition, site and title from the account's OEM record once logged
// in; an edition that is then 0 falls back to the defaults.
TEST_F(StartupTest, EditionFromTheOemRecord) {
  struct Case {
    const char* name;
    const char* version;
    uint8_t oemEdition;
    int edition;
    const char* title;
  } cases[] = {
      {"standard edition: the record is not read", "0", 3, 0, kApplicationTitle},
      {"customer edition", "2", 3, 3, "晨星阅览 定制版"},
      {"record says 0: defaults", "2", 0, 0, kApplicationTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.oem.assign(kOemRecordBytes, 0);
    core_.oem[6] = c.oemEdition;
    const std::string title = plat::Utf8ToGbkLossy("晨星阅览 定制版");
    std::copy(title.begin(), title.end(), core_.oem.begin() + 360);
    const std::string site = "paper.example.cn";
    std::copy(site.begin(), site.end(), core_.oem.begin() + 160);
    auto form = StartedForm(std::string("[CFGSYSTEM]\r\nVersion=") + c.version + "\r\n");
    EXPECT_EQ(form->Edition(), c.edition);
    EXPECT_EQ(form->ProductTitle(), c.title);
    EXPECT_EQ(form->SiteAddress() == site, c.edition != 0);
  }
}

// The close reminder: its choices decide, and are kept for the shutdown to write.
TEST_F(StartupTest, CloseReminderDecides) {
  struct Case {
    const char* name;
    bool ok;
    bool chooseClose;
    bool notAgain;
    bool closes;
    bool minimised;
    bool closePrompt, closeMin;  // afterwards
  } cases[] = {
      {"close chosen", true, true, false, true, false, true, false},
      {"tray chosen, never ask again", true, false, true, false, true, false, true},
      {"cancelled", false, true, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case a run of the reader of its own: a close ends the run.
    adapter_.reset();
    ForgetRequestedEnd();
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    auto form = StartedForm("[UserConfig]\r\nClosePrompt=1\r\nCloseMin=1\r\n");
    form->SetReadingStarted(true);
    form->show();
    bool sawPrompt = false;
    QTimer::singleShot(0, [&] {
      auto* prompt = dynamic_cast<TFrmPrompt*>(QApplication::activeModalWidget());
      ASSERT_NE(prompt, nullptr);
      sawPrompt = true;
      EXPECT_TRUE(prompt->rbMin->isChecked());  // from CloseMin
      EXPECT_EQ(prompt->windowTitle(), QString::fromUtf8("关闭提醒"));
      (c.chooseClose ? prompt->rbClose : prompt->rbMin)->setChecked(true);
      prompt->chkNotPrompt->setChecked(c.notAgain);
      QImage shot = prompt->grab().toImage();
      shot.save("nuvel_close_prompt.png");
      EXPECT_EQ(shot.pixel(8, 100) & 0xFFFFFF, 0xE2F3FFu);  // light blue
      (c.ok ? prompt->btnOK : prompt->btnCancel)->click();
    });
    EXPECT_EQ(form->close(), c.closes);
    EXPECT_TRUE(sawPrompt);
    EXPECT_EQ(EndRequested(), c.closes);
    // No notification area here: minimised as a window, never hidden out of reach.
    EXPECT_EQ(form->isMinimized(), c.minimised);
    EXPECT_EQ(form->Settings()->ClosePrompt, c.closePrompt);
    EXPECT_EQ(form->Settings()->CloseMin, c.closeMin);
  }
}

// Esc in the close reminder cancels whichever of its controls holds the keyboard focus, and
// with none.
TEST(CloseReminder, EscCancelsWhateverHoldsTheFocus) {
  for (int focused = 0; focused < 4; ++focused) {
    SCOPED_TRACE(focused);
    TFrmPrompt prompt(nullptr, true);
    QWidget* controls[] = {nullptr, prompt.rbMin, prompt.rbClose, prompt.chkNotPrompt};
    QTimer::singleShot(0, [&] {
      QWidget* target = controls[focused] ? controls[focused] : static_cast<QWidget*>(&prompt);
      if (controls[focused]) controls[focused]->setFocus();
      QTest::keyClick(target, Qt::Key_Escape);
    });
    EXPECT_EQ(ShowModal(&prompt), QDialog::Rejected);
    EXPECT_TRUE(prompt.rbMin->isChecked());
  }
}

// Start-up's later steps: the reader's hot keys from [DefineKey], and the navigation's mode 0,
// which registers the local pages; a saved head page of the first paper moves it on to 2.
TEST_F(StartupTest, HotKeysAndTheFirstPapersHead) {
  const std::string name = KeyDealU::kHotKeyNames[0];
  for (int headState : {0, 10}) {
    SCOPED_TRACE(headState);
    core_.papers = {{7, {}}, {8, {}}};
    core_.headState = headState;
    auto form = StartedForm("[DefineKey]\r\n" + name + "=Ctrl+A\r\n[KEYBOARD]\r\n" + name + "=Alt+B\r\n");
    uint16_t key = 0;
    uint8_t flags = 0;
    ASSERT_TRUE(form->HotKeys().FindHotKey(name, key, flags));
    EXPECT_EQ(key, 'A');
    EXPECT_EQ(flags, KeyDealU::kCtrl);
    EXPECT_TRUE(form->StartupEventSet());
    ASSERT_NE(form->StateMachine(), nullptr);
    EXPECT_EQ(form->StateMachine()->Mode(), headState == 10 ? 2 : 0);
    // A saved head page is recorded as the background page.
    EXPECT_EQ(form->StateMachine()->BackgroundPart().paperId, headState == 10 ? 7 : 0);
    EXPECT_TRUE(form->StateMachine()->FirstNavigationEnded());
  }
}

// Every start fetches the paper list behind the wait prompt "正在初始化报刊列表", which goes once
// the pages kept on disk are registered.
TEST_F(StartupTest, WaitPromptShowsWhileThePaperListIsFetched) {
  auto prompts = [] {
    std::vector<TfrmLoginProp*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<TfrmLoginProp*>(w); p && p->isVisible()) shown.push_back(p);
    return shown;
  };
  QString text;
  QImage shot;
  core_.onPaperInitialize = [&] {
    const auto shown = prompts();
    ASSERT_EQ(shown.size(), 1u);
    text = shown[0]->lblHind->text();
    shot = shown[0]->grab().toImage();
  };
  auto form = StartedForm();
  EXPECT_EQ(text, QString::fromUtf8("正在初始化报刊列表"));
  ASSERT_FALSE(shot.isNull());
  shot.save("nuvel_startup_wait_prompt.png");
  EXPECT_TRUE(prompts().empty()) << "closed once the local pages are registered";
  EXPECT_TRUE(form->StartupEventSet());
}

}  // namespace
