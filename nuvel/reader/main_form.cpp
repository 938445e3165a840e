/*
 * Builds the reader's main window, connects its parts and takes them down again. RunNuvel admits
 * one instance, runs FormCreate, then the message loop, and destroys the form. The parts know each
 * other through callbacks and raw pointers, so the order in which FormCreate makes them and
 * FormDestroy frees them matters. Notices posted to a hidden message window pass through OnMessage
 * to the handler of the part concerned. Many parts can be absent, without renderer, core library
 * or network, and their users test for that.
 */
#include "nuvel/reader/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "nuvel/reader/account_host.h"
#include "nuvel/reader/annex_commands.h"
#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/close_prompt.h"
#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/flash_key.h"
#include "nuvel/reader/local_pages.h"
#include "nuvel/reader/login_sequence.h"
#include "nuvel/reader/main_publishing.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/navigation_host.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/page_downloads.h"
#include "nuvel/reader/reader_icons.h"
#include "nuvel/reader/reader_menu_look.h"
#include "nuvel/reader/reader_objects.h"
#include "nuvel/reader/reader_update.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/storage_quota.h"
#include "nuvel/reader/text_chat.h"
#include "nuvel/reader/thread_end.h"
#include "nuvel/reader/update_prompt.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/qt_translations.h"
#include "nuvel/widgets/qt_tray_icon.h"
#include "nuvel/widgets/shell_link.h"
#include "nuvel/widgets/xp_bar_menu.h"
#include "outside/tollgate/tollgate.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/window_object.h"

const char* const kApplicationTitle = "晨星阅览 Nuvel Reader 3 Beta";
const char* const kFormCaption = "Nuvel 3 Beta";
const char* const kMissingSettingsText = "程序配置信息丢失，请重新安装本软件，程序即将退出!";
const char* const kMissingRendererText = "软件缺少文件fpdfview.dll，请重新安装晨星阅览。单击确定退出";
const char* const kFlashTooOldText = "Flash Player版本太低,请安装高版本的播放器";
const char* const kOfflineHint = " 离线";

namespace {

constexpr char kMessageClass[] = "TForm1Messages";
constexpr char kDefaultSiteAddress[] = "www.nuvel.example";
// The wait for each adopted thread when the reader ends; the page downloads get the same limit for
// theirs.
constexpr plat::DWORD kThreadEndMs = 2000;
constexpr int kPartSaved = 10;
constexpr int kNextPaper = 1;

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

bool EndWasRequested() { return EndRequested(); }

// Without a message loop adapter there is no loop to end, and the request does nothing.
void RequestEnd() {
  if (auto* a = TMessageLoopAdapter::Instance()) a->RequestEnd(0);
}

}  // namespace

TForm1::TForm1(CoreLoader coreLoader) : coreLoader_(std::move(coreLoader)) {
  setWindowTitle(Q(kFormCaption));
  // Manual reset and initially unset: once RegisterLocalPages sets it, it stays set for whoever
  // waits later.
  startupEvent_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // A static local, so the window class is registered once per process even if several forms are
  // created.
  static const bool registered = [] {
    plat::WNDCLASS wc;
    wc.lpfnWndProc = &TForm1::MessageProc;
    wc.lpszClassName = kMessageClass;
    return plat::RegisterClass(&wc) != 0;
  }();
  (void)registered;
  // A message-only window, never shown. The form goes along as the creation parameter, from which
  // MessageProc finds it again.
  messageWindow_ = plat::CreateWindowEx(0, kMessageClass, nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr,
                                        nullptr, this);
}

// FormDestroy comes first because threads it waits for may still use the message window and the
// event.
TForm1::~TForm1() {
  FormDestroy();
  if (messageWindow_) plat::DestroyWindow(messageWindow_);
  plat::CloseHandle(startupEvent_);
}

plat::LRESULT TForm1::MessageProc(plat::HWND h, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (plat::KeepWindowObject(h, msg, l)) return TRUE;
  auto* form = plat::WindowObject<TForm1>(h);
  // Messages that come while no form is tied to the handle get the default treatment.
  if (!form) return plat::DefWindowProc(h, msg, w, l);
  // A handler's failure must not unwind through the message queue into Qt's loop.
  try {
    return form->OnMessage(msg, w, l);
  } catch (const std::exception& e) {
    form->WriteLog("main window message " + std::to_string(msg) + " failed: " + e.what());
  } catch (...) {
    form->WriteLog("main window message " + std::to_string(msg) + " failed");
  }
  return 0;
}

plat::LRESULT TForm1::OnMessage(plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  // The handlers are callbacks that other parts fill in later, so a notice can come before its
  // part exists. It is then logged and answered with 0.
  auto run = [this](const MessageHandler& handler, const char* part, plat::WPARAM w, plat::LPARAM l) {
    if (handler) return handler(w, l);
    // The reader is ending: the part is gone, not missing, and a late notice has no one to act on.
    if (destroyed_) return plat::LRESULT(0);
    LogMissing(part);
    return plat::LRESULT(0);
  };
  switch (msg) {
    case WM_COMM_FRAME:
      // Reaches this procedure only while no dispatcher subclassed the window: not delivered.
      return 0;
    case WM_IM_EVENT:
      core_.DispatchPlatformEvent(static_cast<int>(w), static_cast<intptr_t>(l));
      return 0;
    case WM_DOWNLOAD_NOTICE:
      return run(OnDownloadNotice, "the download slots", w, l);
    case WM_READER_9916:
      return run(OnIMThreadQuit, "the immediate download thread", w, l);
    case WM_OPEN_PART:
      return run(OnOtherFormASyncOperReq, "the navigation state machine", w, l);
    case WM_READER_9919:
      return run(OnShareNotice, "the video share", w, l);
    default:
      return plat::DefWindowProc(messageWindow_, msg, w, l);
  }
}

// Null before FormCreate has made the icon and again after FormDestroy, so callers must test it.
TCustomhTrayIcon* TForm1::Tray() { return tray_ ? &tray_->Logic() : nullptr; }

// A zero timeout makes this a mere query, and the manual-reset event stays set after it.
bool TForm1::StartupEventSet() const {
  return plat::WaitForSingleObject(startupEvent_, 0) == plat::WAIT_OBJECT_0;
}

// Until the core library is ready its log cannot be used, and the text goes to stderr.
void TForm1::WriteLog(const std::string& text) {
  if (core_.Ready())
    core_.WriteLog(text);
  else
    std::fprintf(stderr, "nuvel: %s\n", text.c_str());
}

// The form takes the handle over: FormDestroy waits for the thread and closes the handle.
void TForm1::AdoptThread(plat::HANDLE thread) { threads_.push_back(std::move(thread)); }

// The existence of the registry key is the whole test. When it is missing the user is told, and
// start-up goes on without the Flash host.
bool TForm1::CheckFlashInstalled() {
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kFlashKey, 0, plat::KEY_READ, &key) != ERROR_SUCCESS) {
    ShowMessageBox(nullptr, Q(kFlashTooOldText), Q(kApplicationTitle), MB_ICONERROR);
    return false;
  }
  plat::RegCloseKey(key);
  return true;
}

// Runs twice: with true early in start-up, from the settings file, and with false after the login,
// from the core library. The core is asked only when the settings named an edition other than 0;
// if it does not answer, the earlier values stay.
void TForm1::LoadEditionInfo(bool fromSettings) {
  if (fromSettings) {
    edition_ = ReadSettingsInt(plat::GetProgramDir() + kSettingsFileName, "CFGSYSTEM", "Version", 0);
  } else if (edition_ != 0) {
    TOemInfo oem;
    if (core_.QueryOEMInfo(&oem)) {
      edition_ = oem.edition;
      siteAddress_ = oem.siteAddress;
      productTitle_ = oem.productTitle;
    }
  }
  // Also applies when the core library itself reports edition 0, replacing the address and title
  // just taken from it.
  if (edition_ == 0) {
    siteAddress_ = kDefaultSiteAddress;
    productTitle_ = kApplicationTitle;
  }
}

// Renews the desktop and start menu links, whose names depend on edition_, so LoadEditionInfo must
// run before it. Nothing is written when the program file or either folder is not found.
void TForm1::UpdateShortcuts() {
  const std::string prog = plat::GetProgramDir();
  if (!plat::FileExists(prog + "Nuvel")) return;  // the program file (".exe" has no meaning here)
  std::string desktop = GetSpecialFolderPath(0x19), programs = GetSpecialFolderPath(0x17);
  if (desktop.empty() || programs.empty()) return;
  auto gbk = [](const std::string& utf8) { return plat::Utf8ToGbkLossy(utf8); };
  std::string names[2];
  if (edition_ == 0) {
    names[0] = desktop + gbk("\\晨星阅览 3.lnk");
    names[1] = programs + gbk("\\晨星阅览\\晨星阅览 3.lnk");
  } else {
    const std::string customer = "定制";
    // Edition 3 gives "晨星阅览 (定制专用版).lnk" on the desktop, edition 2 "晨星阅览 3(定制专用版).lnk"; the start
    // menu name is the same for both.
    names[0] = desktop + gbk((edition_ == 3 ? "\\晨星阅览 (" : "\\晨星阅览 3(") + customer + "专用版).lnk");
    names[1] = programs + gbk("\\晨星阅览\\晨星阅览 (" + customer + "专用版).lnk");
  }
  // The program file carries no picture here: a shortcut names the icon beside it.
  const std::string icon = plat::FileExists(prog + kReaderIconFile) ? prog + kReaderIconFile : "";
  for (auto& name : names) {
    plat::ForceDirectories(plat::ExtractFilePath(name));
    TShellLinkInfo info;
    // An existing link is read first and written back, so that fields not set here, such as its
    // working directory, survive. The icon is replaced only when the picture file exists.
    if (OpenShellLink(name, &info, false)) {
      info.Path = prog + "Nuvel";
      if (!icon.empty()) info.IconLocation = icon;
      OpenShellLink(name, &info, true);
    } else {
      // Starts again from empty values, so nothing a failed read left behind gets into the new
      // link.
      info = TShellLinkInfo{};
      info.Path = prog + "Nuvel";
      info.WorkingDirectory = prog;
      info.IconLocation = icon;
      CreateShellLink(info, name);
    }
  }
}

void TForm1::LoadSettings() {
  settings_ = std::make_unique<TMorvexIni>(plat::GetProgramDir() + kSettingsFileName);
  settings_->Load();
}

// Saving also drops the object, so a second call does nothing and FormCloseQuery no longer finds
// settings to ask about.
void TForm1::SaveSettings() {
  if (!settings_) return;
  settings_->Save();
  settings_.reset();
}

// Start-up in a fixed order: settings and page folder, controls, core library, page display,
// navigation, tray, login, page downloads. A missing settings file or renderer requests the end
// but does not return; the remaining parts are still made, with the network steps left out, and
// the message loop ends the run.
void TForm1::FormCreate() {
  const std::string prog = plat::GetProgramDir();
  const std::string ini = prog + kSettingsFileName;
  // 1-3
  if (CheckFlashInstalled()) {
    // The Flash host: hidden until the annex views show movies.
    flash_ = new TShockwaveFlashEx(this);
    flash_->hide();
  }
  LoadEditionInfo(true);
  UpdateShortcuts();
  // 4-10
  LoadSettings();
  pageFolder_ = settings_->PdfFolder;
  quotaMB_ = settings_->FolderSize;
  readingStarted_ = false;
  demoMode_ = false;
  largestZoom_ = 3;
  if (QScreen* s = QGuiApplication::primaryScreen()) setGeometry(s->availableGeometry());
  english_ = ReadSettingsInt(ini, "CFGSYSTEM", "English", 0) > 0;
  std::string urlServer = ReadSettingsString(ini, "IPConfig", "URLServerName", "LocalHost");
  largestZoom_ = LargestZoomFromScale(ReadSettingsInt(ini, "CFGSYSTEM", "MaxPaneScale", 3));
  // A blank folder setting means pdf/ beside the program. This must precede the next line, because
  // back() on an empty string is undefined. A setting of "D:/papers" then becomes "D:/papers/", as
  // file names are appended directly.
  if (pageFolder_.find_first_not_of(" \t") == std::string::npos) pageFolder_ = prog + "pdf/";
  if (pageFolder_.back() != '\\' && pageFolder_.back() != '/') pageFolder_ += '/';
  if (!plat::DirectoryExists(pageFolder_)) plat::ForceDirectories(pageFolder_);
  // Tested again after the attempt to create it: a folder that cannot be made, on a missing drive
  // for example, is replaced by the one beside the program.
  if (!plat::DirectoryExists(pageFolder_)) {
    pageFolder_ = prog + "pdf/";
    plat::ForceDirectories(pageFolder_);
  }
  quotaMB_ = UsedQuotaMB(quotaMB_);
  // 11: the client panel, white; the page view paints on it once it exists. The left panel
  // and the button bar share the client area with it.
  client_ = new QWidget(this);
  setCentralWidget(client_);
  controls_ = new TMainWindowControls(client_);
  panel_ = new TMyPanel(client_);
  // The central widget's size is what the layout needs, so its resize events are watched instead
  // of the window's own.
  client_->installEventFilter(this);
  FormResize();
  // The panel did not exist when the Flash host was made, so the host moves from the window to the
  // panel here.
  if (flash_) flash_->setParent(panel_);
  // 12-14 (the publishing buttons come hidden with the main window's controls)
  TMainPublishing::Setup publishing;
  publishing.window = this;
  publishing.core = &core_;
  publishing.owner = this;
  publishing.caption = kApplicationTitle;
  publishing.log = [this](const std::string& text) { WriteLog(text); };
  // Looked up at each call, because the canvas is made later and not at all without the renderer.
  publishing.annexes = [this]() -> TAnnexManager* {
    return canvas_ ? &canvas_->Control().GetAnnexManager() : nullptr;
  };
  // Posted, not called: the first page opens from the message loop after the caller has returned,
  // through the same handler as a choice in the navigation window.
  publishing.showFirstPage = [this] { plat::PostMessage(messageWindow_, WM_OPEN_PART, 1, 0); };
  publishing.prompt = [this](const std::string& text) {
    if (navigationHost_) navigationHost_->ShowPrompt(text);
  };
  publishing_ = std::make_unique<TMainPublishing>(std::move(publishing));
  // The manager is given a plain pointer, which FormDestroy has to remove before publishing_ is
  // freed.
  ModualManager().AddModeListener(publishing_.get());
  readerTracer_ = std::make_unique<TReaderTracer>(core_);
  baseUrl_ = "http://" + urlServer + "/paperurlpublic/";
  // 16-18
  localUpdate_ = std::make_unique<TShakeHandConfig>();
  localUpdate_->LoadFromFile(prog + "updFileTmp\\UpdVer10.ini");
  activateWindow();
  // 19: without its settings the reader ends, after start-up ran with the defaults.
  if (!plat::FileExists(ini)) {
    ShowMessageBox(this, Q(kMissingSettingsText), Q(kApplicationTitle), MB_ICONERROR);
    RequestEnd();
  }
  // 20-21
  hotKeys_.LoadHotKeys(ini, "DefineKey", [this](const std::string& name, const std::string& text) {
    WriteLog("DefineKey " + name + "=" + text + " is not a shortcut; the command has no key");
  });
  messageDialog_ = std::make_unique<TfmMessage>();
  messageView_ = std::make_unique<TfmMessageView>(messageDialog_.get(), english_, this);
  // 22
  if (!renderer_.Load("decoder.dll")) {
    ShowMessageBox(this, Q(kMissingRendererText), Q(kApplicationTitle), MB_ICONERROR);
    RequestEnd();
  }
  // 23
  if (!plat::DirectoryExists(prog + "pdf")) plat::CreateDirectory(prog + "pdf");
  // Pending events run here, among them possibly a request to end; the later tests of
  // EndWasRequested take account of it.
  ProcessMessages();
  // 24: the core library; without it the reader runs offline. Nothing that reaches the
  // network or starts a thread runs once the end was requested.
  bool coreLoaded = coreLoader_ ? coreLoader_(core_) : core_.LoadCoreLibrary("Keelson.dll");
  if (!coreLoaded) WriteLog("core library not available: offline");
  if (!coreLoader_) core_.LoadAdverLibrary("Handbill.dll");
  if (!EndWasRequested()) core_.Initialize(messageWindow_.value, 1);
  SetCoreProxy(&core_);
  // 25-26
  chatCtrl_ = std::make_unique<TChatCtrl>(MainFormChatEnvironment(*this));
  // Without the renderer there is no page display, and hence no canvas and no annex commands;
  // methods that use them test the pointers.
  if (renderer_.Loaded()) {
    // The callback can run before the canvas below exists, hence its test for canvas_.
    pageDisplay_ = std::make_unique<TPageDisplay>(renderer_.Functions(), largestZoom_, [this] {
      panel_->RefreshPageView();
      if (canvas_) canvas_->PageViewChanged();
    });
    pageDisplay_->InitView();
    panel_->SetPageDisplay(pageDisplay_.get());
  }
  adverCore_ = std::make_unique<TAdverCore>();
  if (pageDisplay_) {
    canvas_ = std::make_unique<TPanelCanvas>(panel_, pageDisplay_.get(), flash_, *adverCore_,
                                             baseUrl_ + "demo1.swf");
    canvas_->tracer = readerTracer_.get();
    panel_->SetCanvas(&canvas_->Control());
    annexCommands_ =
        std::make_unique<TAnnexCommands>(this, *canvas_, controls_->lblTitle, [this](const QString& text) {
          // The tray icon is made further down, so until then such a tip is dropped.
          if (!tray_) return;
          tray_->Logic().SetBalloonHint(text.toStdU16String());
          tray_->Logic().SetBalloonTitle(Q(kApplicationTitle).toStdU16String());
          tray_->Logic().SetBalloonFlags(bfInfo);
          tray_->Logic().ShowBalloonHint();
        });
    annexCommands_->titleText = [this](int paper, int part) { return PaperTitleText(core_, paper, part); };
    // 13: a publishing button, like save and upload.
    annexCommands_->ShowEditButton(false);
  }
  // Taken once, so that the remaining steps of FormCreate agree with each other even if the end is
  // requested between them.
  const bool network = !EndWasRequested();
  // The hand-shake channel and the update-module channel.
  for (int i : {0, 1}) {
    downloads_[i] = std::make_unique<TFastDown>(i == 0);
    // The channel objects exist even without network, because other parts receive pointers to
    // them; only their start is left out.
    if (network) downloads_[i]->InitDownloader();
  }
  serverUpdate_ = std::make_unique<TShakeHandConfig>();
  // Must follow the two update configurations and the channels, whose plain pointers it passes on.
  StartUpdateCheck();
  navigationHost_ = std::make_unique<TFormNavigationHost>(*this);
  stateMachine_ = std::make_unique<TStateMachine>(core_, *navigationHost_);
  // A handler installed before FormCreate is kept.
  if (!OnOtherFormASyncOperReq)
    OnOtherFormASyncOperReq = [this](plat::WPARAM w, plat::LPARAM l) -> plat::LRESULT {
      if (!stateMachine_) return 0;
      // Opening a part by 0 or 1 marks reading as started; until then closing hides the window at
      // once, and the other request codes leave the mark alone.
      if (w == 0 || w == 1) {
        readingStarted_ = true;
        // Chosen in the navigation window the tray brought back: the main window was put away
        // with it and shows the paper again.
        if (!isVisible() || isMinimized()) {
          showNormal();
          raise();
          activateWindow();
        }
      }
      stateMachine_->OnOtherFormASyncOperReq(static_cast<intptr_t>(w), static_cast<intptr_t>(l));
      return 0;
    };
  commands_ = new TMainWindowCommands(*this);
  messageDialog_->HotKeys = &hotKeys_;
  // Keys the message dialog does not use itself take the same way as keys pressed in the main
  // window.
  messageDialog_->OnOtherKey = [this](uint16_t key, uint8_t flags) {
    commands_->Commands().FormKeyDown(key, flags);
  };
  if (panel_) panel_->installEventFilter(commands_);
  // 27
  InstallFontSubstitutions();
  InstallQtChineseTranslations();
  setWindowIcon(ReaderIcon(true));
  tray_ = std::make_unique<ThTrayIcon>(this, Q(kApplicationTitle), windowIcon());
  tray_->SetIcons(ReaderTrayIcons());
  tray_->SetPopupMenu(commands_->pmTray);
  // The window's menus (the tray's, the page area's, those it gets later) drawn flat.
  XPBarMenu1 = CreateReaderMenuLook(this, QApplication::palette());
  XPBarMenu1->ActivateMenus(this);
  tray_->Logic().OnDblClick = [this] { commands_->htrycn1DblClick(); };
  tray_->Logic().MinimizeToTray = true;
  tray_->Logic().OnMinimizeToTray = [this] { htrycn1MinimizeToTray(); };
  tray_->Logic().SetBalloonTimeout(1000);
  tray_->Logic().SetHint((Q(kApplicationTitle) + Q(kOfflineHint)).toStdU16String());
  tray_->Logic().SetIconIndex(0);
  tray_->Logic().SetAnimate(true);
  tray_->Logic().SetVisible(true);
  // 28-29
  loginHost_ = std::make_unique<TFormLoginHost>(*this);
  loginSequence_ = std::make_unique<TLoginSequence>(core_, *loginHost_, ini);
  // Comes this late because the login shows its state through the tray and reports to the host
  // made just above. It returns after its dialogs and retries are over.
  loggedIn_ = network && loginSequence_->LoginToServer(false);
  LoadEditionInfo(false);
  // 30-33
  downloads_[2] = std::make_unique<TFastDown>(true);
  if (network) {
    downloads_[2]->InitDownloader();
    publishing_->StartUploader();
  }
  downloads_[3] = std::make_unique<TFastDown>(true);
  if (network) downloads_[3]->InitDownloader();
  // Needs channels 2 and 3 and the message dialog, which it hands on as plain pointers.
  CreatePageDownloads(network);
  // 34-35
  stateMachine_->SetMode(0);
  demoMode_ = false;
  chatMessageHandler_ = std::make_unique<TChatMessageHandler>(MainFormTextChatEnvironment(*this), this);
  StartStorageQuota();
}

void TForm1::StartUpdateCheck() {
  TReaderUpdate::Setup u;
  u.programDir = plat::GetProgramDir();
  u.english = english_;
  u.owner = this;
  u.local = localUpdate_.get();
  u.server = serverUpdate_.get();
  u.moduleChannel = downloads_[1].get();
  u.ask = [this] {
    TFrmIndVer prompt(siteAddress_);
    return ShowModal(&prompt) == QDialog::Accepted;
  };
  u.log = [this](const std::string& text) { WriteLog(text); };
  u.requestEnd = [] { RequestEnd(); };
  update_ = std::make_unique<TReaderUpdate>(std::move(u));
  timeVerUpd_ = new QTimer(this);
  timeVerUpd_->setSingleShot(true);  // the check runs once per start
  // 40000 ms, so the check starts 40 seconds after this point and does not compete with the login
  // for start-up time.
  timeVerUpd_->setInterval(40000);
  connect(timeVerUpd_, &QTimer::timeout, this, [this] { update_->Update(true); });
  timeVerUpd_->start();
}

void TForm1::StartStorageQuota() {
  TStorageQuota::Settings s;
  s.pageFolder = pageFolder_;
  s.quotaMB = quotaMB_;
  s.subscribesFile = plat::GetProgramDir() + "Subscribes.dat";
  // Asked at each use, with -1 standing for no current paper when the state machine is gone.
  s.currentPaper = [this] { return stateMachine_ ? stateMachine_->CurPaperID() : -1; };
  s.log = [this](const std::string& text) { WriteLog(text); };
  storageQuota_ = std::make_unique<TStorageQuota>(core_, std::move(s));
  tmExpore_ = new QTimer(this);
  // 300000 ms is five minutes.
  tmExpore_->setInterval(300000);
  connect(tmExpore_, &QTimer::timeout, this, [this] {
    // Folder and quota are handed over before each sweep, so a change made while the reader runs
    // takes effect without a new object.
    storageQuota_->SetPageFolder(pageFolder_);
    storageQuota_->SetQuotaMB(quotaMB_);
    storageQuota_->Sweep();
  });
  tmExpore_->start();
}

// The result is a reference, so a static empty string stands in while no login sequence exists,
// before the login and after FormDestroy. A caller that outlives the sequence must keep a copy.
const std::string& TForm1::UserName() const {
  static const std::string none;
  return loginSequence_ ? loginSequence_->LastUserName() : none;
}

bool TForm1::ChangeUser() {
  // Tested here although LoginToServer refuses a second login itself: otherwise the refused call
  // would still go on to register the papers.
  if (!loginSequence_ || loginSequence_->Busy()) return false;
  // The login tells the window whether it is online (the host's two notices); the papers
  // are registered again in either case, so that a failed login does not leave the old
  // account's list on offer.
  const bool ok = loginSequence_->LoginToServer(true);
  RegisterLocalPages();
  return ok;
}

void TForm1::SetWelcomeText(const QString& text) {
  welcomeText_ = text;
  if (!controls_) return;
  controls_->lblUserName->setText(text);
  FormResize();
}

bool TForm1::DownFileInMainThread(const std::string& url, int paperId, int partId) {
  return pageDownloads_ && pageDownloads_->DownFileInMainThread(url, paperId, partId);
}

void TForm1::OnNotifyDowing(int paperId, int partId, int kind) {
  if (pageDownloads_) pageDownloads_->OnNotifyDowing(paperId, partId, kind);
}

// Joins the page downloads to the state machine by hooks that look stateMachine_ up at each call.
// Without it they answer -1 or 0 or do nothing, so the downloads hold no pointer to it that could
// go stale.
void TForm1::CreatePageDownloads(bool network) {
  TPageDownloadsSetup setup;
  setup.core = &core_;
  setup.mainWnd = messageWindow_;
  setup.pageFolder = pageFolder_;
  setup.english = english_;
  setup.dialog = messageDialog_.get();
  setup.startupEvent = startupEvent_;
  setup.background = downloads_[2].get();
  setup.immediate = downloads_[3].get();
  setup.processMessages = [] { ProcessMessages(); };
  setup.writeLog = [this](const std::string& text) { WriteLog(text); };
  // Channel 0 fetches the hand-shake file; channel 1 belongs to the update modules.
  setup.shakeHand = [this] { update_->GetShakeHandConfigFile(*downloads_[0], baseUrl_ + "UpdVer10.txt"); };
  TNavigationHooks nav;
  nav.Mode = [this] { return stateMachine_ ? stateMachine_->Mode() : -1; };
  nav.SetMode = [this](int mode) {
    if (stateMachine_) stateMachine_->SetMode(mode);
  };
  nav.CurSubState = [this] { return stateMachine_ ? int{stateMachine_->CurSubState()} : 0; };
  nav.SetCurSubState = [this](int s) {
    if (stateMachine_) stateMachine_->SetCurSubState(static_cast<uint8_t>(s));
  };
  nav.GoToPartByPartID = [this](int paper, int part) {
    if (stateMachine_) stateMachine_->GoToPartByPartID(paper, part);
  };
  nav.CurrentPart = [this](int* paper, int* part) {
    *paper = stateMachine_ ? stateMachine_->CurPaperID() : -1;
    *part = stateMachine_ ? stateMachine_->CurPartID() : -1;
  };
  nav.SetBackgroundPart = [this](const std::string& file, int paper, int part) {
    if (stateMachine_) stateMachine_->SetBackgroundPart(file, paper, part);
  };
  nav.ForceForeground = [this] {
    raise();
    activateWindow();
  };
  pageDownloads_ = std::make_unique<TPageDownloads>(std::move(setup), std::move(nav));
  // Before this line download notices are logged as missing a part.
  OnDownloadNotice = [this](plat::WPARAM w, plat::LPARAM l) { return pageDownloads_->OnDownIngMsg(w, l); };
  OnIMThreadQuit = [this](plat::WPARAM w, plat::LPARAM l) { return pageDownloads_->OnIMThreadQuit(w, l); };
  messageDialog_->OnCancel = [this] {
    WriteLog("begin  取消 Entered!");
    pageDownloads_->CancelDownload(-1, -1);
  };
  // Comes last, so the notice and thread handlers are in place before background work can post to
  // them.
  if (network) pageDownloads_->StartBackground();
}

// Rebuilds the list of local papers, hands the first one to the state machine if its part is
// saved, and signals the start-up event. It runs again on each change of user.
void TForm1::RegisterLocalPages() {
  if (navigationHost_) navigationHost_->OpenWaitPrompt("正在初始化报刊列表");
  if (!EndWasRequested()) core_.PaperInitialize();
  auto log = [this](const std::string& s) { WriteLog(s); };
  // Registration comes before the deletion, which goes by the papers the core library then holds.
  RegisterIndexedPages(core_, plat::GetProgramDir() + "indexs.dat", loggedIn_, log);
  DeleteUnlistedPageFiles(core_, pageFolder_, log);
  if (navigationHost_) navigationHost_->CloseWaitPrompt();
  if (core_.Ready() && core_.GetPaperCount() > 0) {
    int paper = -1, part = -1;
    std::string file, url;
    // The first paper's own head: "previous" of the first paper is always nothing, and
    // "next" of it would be the second paper's; -1 with "next" starts at the first.
    if (core_.GetNextPapersHead(-1, &paper, &part, &file, &url, kNextPaper) == kPartSaved && stateMachine_) {
      stateMachine_->SetMode(2);
      stateMachine_->SetBackgroundPart(file, paper, part);
    }
  }
  // Reached with or without papers. The event keeps its state, so setting it again after a change
  // of user alters nothing.
  plat::SetEvent(startupEvent_);
}

void TForm1::closeEvent(QCloseEvent* e) {
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  e->accept();
  // The main window closed is the end of the reader: nothing may run on hidden, holding the
  // single-instance mutex that keeps every later start from showing.
  RequestEnd();
}

// True lets the reader end. False covers two cases: the user backed out, or the window was
// minimised in place of closing, which closeEvent treats alike by ignoring the event.
bool TForm1::FormCloseQuery() {
  // Happens before any question is asked, whatever the answer will be.
  if (!readingStarted_) hide();
  // A publish with changes is saved or dropped as the user says before the window goes.
  auto leave = [this] { return !publishing_ || publishing_->CanLeaveCurrentPublish(); };
  if (!settings_) return leave();
  if (settings_->ClosePrompt) {
    TFrmPrompt prompt(this, settings_->CloseMin);
    // Dismissing the prompt keeps the window open and both settings unchanged; after OK they are
    // stored here and reach the file in SaveSettings.
    if (ShowModal(&prompt) != QDialog::Accepted) return false;
    settings_->ClosePrompt = !prompt.chkNotPrompt->isChecked();
    settings_->CloseMin = prompt.rbMin->isChecked();
  }
  // With CloseMin set the window goes to the tray or taskbar, and an open publish is not asked
  // about, since it stays.
  if (!settings_->CloseMin) return leave();
  MinimizeApplication();
  return false;
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (watched == client_ && e->type() == QEvent::Resize) FormResize();
  // The event is passed on, so the client panel still handles its own resize.
  return QMainWindow::eventFilter(watched, e);
}

// The controls place themselves and return the rectangle left over for the page panel. Callers may
// come before the controls exist, hence the test.
void TForm1::FormResize() {
  if (!controls_ || !client_ || !panel_) return;
  panel_->setGeometry(controls_->FormResize(client_->size(), leftPanelWidth_));
}

QWidget* TForm1::LeftPanel() { return controls_ ? controls_->pnlLeft : nullptr; }

// The width is kept even before the controls exist, and the next layout uses it.
void TForm1::SetLeftPanelWidth(int width) {
  leftPanelWidth_ = width;
  FormResize();
}

void TForm1::ShowContentButtons(bool shown) {
  if (!controls_) return;
  controls_->btnSave->setVisible(shown);
  controls_->btnUpload->setVisible(shown);
  controls_->btnPublish->setVisible(shown);
  if (annexCommands_) annexCommands_->ShowEditButton(shown);
  FormResize();
}

void TForm1::SetViewMode(int mode) {
  if (pageDisplay_) pageDisplay_->SetViewMode(mode);
}

bool TForm1::OpenPdfFile(const std::string& nativePath) {
  return pageDisplay_ && pageDisplay_->OpenPdfFile(nativePath);
}

void TForm1::SetCurrentPart(int32_t paper, int32_t part) {
  if (canvas_) canvas_->Control().SetCurrentPart(paper, part);
}

void TForm1::FitToWidth(bool rescale) {
  if (pageDisplay_) pageDisplay_->FitToWidth(rescale);
}

// Without a tray icon the window must show, or the user would have no way to reach the reader.
bool TForm1::ShowAtStart() { return tray_ ? tray_->Logic().Loaded() : true; }

// When the tray logic reports the application minimised, the work is done; otherwise the window is
// minimised in the ordinary way.
void TForm1::MinimizeApplication() {
  if (tray_ && tray_->Logic().ApplicationMinimized()) return;
  showMinimized();
}

void TForm1::htrycn1MinimizeToTray() {
  // Called from the tray's own callback, so tray_ is set here and not tested.
  TCustomhTrayIcon& tray = tray_->Logic();
  tray.SetBalloonHint(Q("晨星阅览Nuvel Reader3切换到托盘模式，双击此处可以重新浏览报刊。").toStdU16String());
  tray.SetBalloonTitle(Q(kApplicationTitle).toStdU16String());
  tray.SetBalloonFlags(bfInfo);
  tray.ShowBalloonHint();
}

// Takes everything down once; the flag lets the destructor call it again without effect. Timers
// and the login go first, then transfers are aborted and threads awaited, and after that the parts
// are freed, users before what they use. OnMessage also reads destroyed_ to drop late notices
// quietly.
void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // 1-5
  UnRegisiterAllHttpNotifyWnd();
  // Stopped before the long waits below, so that no sweep or update check starts on parts about to
  // go.
  if (tmExpore_) tmExpore_->stop();
  if (timeVerUpd_) timeVerUpd_->stop();
  storageQuota_.reset();
  chatCtrl_.reset();
  chatMessageHandler_.reset();
  // The sequence holds a reference to the login host, so it goes first.
  loginSequence_.reset();
  loginHost_.reset();
  if (pageDownloads_) pageDownloads_->BeginShutdown();
  core_.TerMinateURLQueneThread();
  if (pageDownloads_) pageDownloads_->AbortTransfers();
  if (downloads_[0]) downloads_[0]->AbortDownload();
  // 6: threads are waited for, never killed; one that stays is left running detached.
  for (auto& t : threads_) {
    if (!EndThreadWithin(t, kThreadEndMs)) {
      ++detached_;
      WriteLog("a thread did not end and was left running");
    }
    // Closing the handle does not end a thread; one that stayed goes on running.
    plat::CloseHandle(t);
  }
  threads_.clear();
  if (pageDownloads_) {
    const int left = pageDownloads_->AwaitThreads(kThreadEndMs);
    if (left > 0) {
      detached_ += left;
      WriteLog("a download thread did not end and was left running");
      // It still uses the downloads and their controls.
      (void)pageDownloads_.release();
      // Giving up ownership keeps the objects alive on purpose for the rest of the process. The
      // resets further down then find null pointers and free nothing.
      for (auto& d : downloads_) (void)d.release();
    }
    pageDownloads_.reset();
  }
  // Both handlers use pageDownloads_, which is gone by now, so a late notice must find them empty.
  OnDownloadNotice = nullptr;
  OnIMThreadQuit = nullptr;
  // 7-9
  stateMachine_.reset();
  navigationHost_.reset();
  // The annexes' views sit on the page view and the advertising client answers them.
  if (panel_) panel_->SetCanvas(nullptr);
  // From here the order is the reverse of creation: the commands refer to the canvas, the canvas
  // to the page display, and the display to the renderer's functions, which Unload takes away.
  annexCommands_.reset();
  canvas_.reset();
  // The view holds the renderer's page and document.
  if (panel_) panel_->SetPageDisplay(nullptr);
  pageDisplay_.reset();
  renderer_.Unload();
  // A detached thread may still be inside the core library: it stays loaded.
  if (detached_ == 0) core_.Release();
  adverCore_.reset();
  // The global pointer is cleared only if it is still this form's, so that of another form stays.
  if (::CoreProxy() == &core_) SetCoreProxy(nullptr);
  // 10-11: the current publish goes with its display before the page view does.
  if (publishing_) {
    // Removed from the manager before it is freed, so that no mode change reaches a dead listener.
    ModualManager().RemoveModeListener(publishing_.get());
    publishing_->Uploader().UnInitUploader();
    publishing_.reset();
  }
  for (auto& d : downloads_) d.reset();
  localUpdate_.reset();
  serverUpdate_.reset();
  SaveSettings();
  // The tray uses the menu and double-click handler of commands_, so it goes before them.
  tray_.reset();
  delete commands_;
  commands_ = nullptr;
  // The view was made with a pointer to the dialog and therefore goes before it.
  messageView_.reset();
  messageDialog_.reset();
  readerTracer_.reset();
}

// Runs the whole program and returns the loop's exit code. An application object that exists
// already is used and left alone; otherwise one is made here and lives until the return.
int RunNuvel(int argc, char** argv, TForm1::CoreLoader coreLoader) {
  QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  std::unique_ptr<QApplication> own;
  if (!app) {
    own = std::make_unique<QApplication>(argc, argv);
    app = own.get();
  }
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  // The reader ends where it asks to (its main window closed, 退出), never because its last
  // shown window went: with the main window in the tray, closing the navigation window that a
  // paper was chosen in would end it.
  QApplication::setQuitOnLastWindowClosed(false);
  plat::HANDLE block = plat::CreateMutex(nullptr, FALSE, "Nuvel3");
  // CreateMutex also succeeds when another instance holds the name, and the last error tells the
  // difference. It must be read before any other call can change it, and the handle is closed in
  // that case too.
  if (!block || plat::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (block) plat::CloseHandle(block);
    return 0;
  }
  int code = 0;
  {
    // Made before the form and destroyed after it, because requests to end, even those during
    // FormCreate, go through this adapter.
    TMessageLoopAdapter adapter;
    auto form = std::make_unique<TForm1>(std::move(coreLoader));
    form->FormCreate();
    // After an end requested in start-up the window stays hidden, but the loop is still entered
    // and supplies the exit code.
    if (!EndRequested() && form->ShowAtStart()) form->show();
    code = adapter.RunMainLoop();
    form.reset();
  }
  // Given up after the form is gone, so a new instance cannot start while this one is still saving
  // settings and waiting for threads.
  plat::CloseHandle(block);
  return code;
}
