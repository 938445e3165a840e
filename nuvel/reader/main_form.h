#pragma once
// The reader's main window and its start-up and shutdown order.
#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvel/keydeal/KeyDealU.h"
#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/reader/adver_core.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/panel_canvas.h"
#include "nuvel/reader/pdf_renderer.h"
#include "nuvel/reader/settings.h"
#include "platform/message.h"
#include "platform/sync.h"

class ThTrayIcon;
class TCustomhTrayIcon;
class TStateMachine;
class TShakeHandConfig;
class TReaderTracer;
class TFastDown;
class TChatCtrl;
class TChatMessageHandler;
class TfmMessage;
class TPageDisplay;
class TMyPanel;
class TFormNavigationHost;
class TPageDownloads;
class TfmMessageView;
class TFormLoginHost;
class TLoginSequence;
class TAnnexCommands;
class TStorageQuota;
class TReaderUpdate;
class TMainWindowCommands;
class TMainWindowControls;
class TMainPublishing;
class TXPBarMenu;
class QTimer;

// Texts of the reader (UTF-8).
extern const char* const kApplicationTitle;  // "晨星阅览 Nuvel Reader 3 Beta"
extern const char* const kFormCaption;       // "Nuvel 3 Beta"
extern const char* const kMissingSettingsText;
extern const char* const kMissingRendererText;
extern const char* const kFlashTooOldText;
extern const char* const kOfflineHint;  // " 离线"

// Window messages the main window's platform window takes. 11111 carries the frames of the
// communication layer, whose dispatcher subclasses the window once the core library registered
// it; the rest are the main window's own.
inline constexpr plat::UINT WM_COMM_FRAME = 11111;
inline constexpr plat::UINT WM_IM_EVENT = 11112;
inline constexpr plat::UINT WM_DOWNLOAD_NOTICE = 9913;
inline constexpr plat::UINT WM_READER_9916 = 9916;
inline constexpr plat::UINT WM_OPEN_PART = 9917;
inline constexpr plat::UINT WM_READER_9919 = 9919;

class TForm1 : public QMainWindow, public TContentWindow {
 public:
  // How the core library is reached; tests bind a fake. By default "Keelson.dll" by name.
  using CoreLoader = std::function<bool(TCoreProxy&)>;
  explicit TForm1(CoreLoader coreLoader = nullptr);
  ~TForm1() override;

  void FormCreate();
  void FormDestroy();
  // True when the window may close; otherwise it was minimised (or hidden) instead.
  bool FormCloseQuery();
  void SetReadingStarted(bool started) { readingStarted_ = started; }
  TMorvexIni* Settings() { return settings_.get(); }

  // Start-up's results, for the rest of the reader (and tests).
  int Edition() const { return edition_; }
  bool English() const { return english_; }
  const std::string& BaseURL() const { return baseUrl_; }
  int32_t LargestZoom() const { return largestZoom_; }
  const std::string& PageFolder() const { return pageFolder_; }
  int32_t QuotaMB() const { return quotaMB_; }
  bool LoggedIn() const { return loggedIn_; }
  // The account ended (a kick, a change of user) or a login succeeded.
  void SetLoggedIn(bool on) { loggedIn_ = on; }
  // The user name of the last successful login (UTF-8).
  const std::string& UserName() const;
  // Logs in as another user (the tray's "change user"); false while a login runs.
  bool ChangeUser();
  TChatCtrl* ChatCtrl() { return chatCtrl_.get(); }
  // The group chat: its window is made by the first message or the first use.
  TChatMessageHandler* GroupChat() { return chatMessageHandler_.get(); }
  TAdverCore* AdverCore() { return adverCore_.get(); }
  TFormLoginHost* LoginHost() { return loginHost_.get(); }
  // The welcome line of the logged-in user.
  const QString& WelcomeText() const { return welcomeText_; }
  void SetWelcomeText(const QString& text);
  bool StartupEventSet() const;
  plat::HWND MessageWindow() const { return messageWindow_; }
  TCoreProxy& CoreProxy() { return core_; }
  TCustomhTrayIcon* Tray();
  bool RendererLoaded() const { return renderer_.Loaded(); }
  TStateMachine* StateMachine() { return stateMachine_.get(); }
  // The page view (null without a renderer) and the client panel that shows it.
  TPageDisplay* PageDisplay() { return pageDisplay_.get(); }
  TMyPanel* Panel() { return panel_; }
  // Null while there is no page view.
  TPanelCanvas* Canvas() { return canvas_.get(); }
  bool ReadingStarted() const { return readingStarted_; }
  // The immediate download of a page the user asked for; false when it could not start.
  bool DownFileInMainThread(const std::string& url, int paperId, int partId);
  // The download notices of the page the user waits for.
  void OnNotifyDowing(int paperId, int partId, int kind);
  void RegisterLocalPages();
  void WriteLog(const std::string& text);
  // The page downloads: navigation starts the immediate download of a page through them.
  TPageDownloads* PageDownloads() { return pageDownloads_.get(); }
  TfmMessage* MessageDialog() { return messageDialog_.get(); }
  const KeyDealU::THotKeyTable& HotKeys() const { return hotKeys_; }
  // The window's commands, keys, tray menu and the windows that lead to content.
  TMainWindowCommands* Commands() { return commands_; }
  // The left panel, the button bar and the page area's menu.
  TMainWindowControls* Controls() { return controls_; }
  // The look of the window's menus.
  TXPBarMenu* MenuLook() { return XPBarMenu1; }
  // Content publishing: its control, the uploader and the save, upload and publish buttons.
  TMainPublishing* Publishing() { return publishing_.get(); }
  // Lays the left panel, the page panel and the button bar out over the client area.
  void FormResize();

  // Content publishing's view of the window.
  QWidget* LeftPanel() override;
  void SetLeftPanelWidth(int width) override;
  void ShowContentButtons(bool shown) override;
  void SetViewMode(int mode) override;
  bool OpenPdfFile(const std::string& nativePath) override;
  void SetCurrentPart(int32_t paper, int32_t part) override;
  void FitToWidth(bool rescale) override;
  int LeftPanelWidth() const { return leftPanelWidth_; }

  // A thread of the reader that shutdown ends (taken over; ended within 2000 ms).
  void AdoptThread(plat::HANDLE thread);
  // Threads that did not end and were left running detached.
  int DetachedThreads() const { return detached_; }
  // Handlers of the main window's messages, set by the parts of the reader that own them;
  // an unset one logs that its part is missing and answers 0. Platform events (11112) go to
  // the core bridge's handlers.
  using MessageHandler = std::function<plat::LRESULT(plat::WPARAM, plat::LPARAM)>;
  MessageHandler OnDownloadNotice;         // 9913: paper id; part id << 16 | kind
  MessageHandler OnIMThreadQuit;           // 9916: the immediate download thread ended
  MessageHandler OnOtherFormASyncOperReq;  // 9917: another window asks for a paper or page
  MessageHandler OnShareNotice;            // 9919: video share results
  // After start-up: whether the window is shown, or starts in the tray.
  bool ShowAtStart();
  // The application minimised (into the tray when it can).
  void MinimizeApplication();
  const std::string& SiteAddress() const { return siteAddress_; }
  const std::string& ProductTitle() const { return productTitle_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  static plat::LRESULT MessageProc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
  plat::LRESULT OnMessage(plat::UINT msg, plat::WPARAM w, plat::LPARAM l);
  void htrycn1MinimizeToTray();
  bool CheckFlashInstalled();
  void LoadEditionInfo(bool fromSettings);
  void UpdateShortcuts();
  void LoadSettings();
  void SaveSettings();
  void CreatePageDownloads(bool network);
  void StartStorageQuota();
  void StartUpdateCheck();

  CoreLoader coreLoader_;
  TCoreProxy core_;
  TPdfRenderer renderer_;
  std::unique_ptr<TMorvexIni> settings_;
  std::unique_ptr<ThTrayIcon> tray_;
  std::unique_ptr<TAdverCore> adverCore_;
  std::unique_ptr<TPanelCanvas> canvas_;
  std::unique_ptr<TAnnexCommands> annexCommands_;
  std::unique_ptr<TMainPublishing> publishing_;
  std::unique_ptr<TPageDisplay> pageDisplay_;
  TMyPanel* panel_ = nullptr;
  QWidget* client_ = nullptr;
  TMainWindowControls* controls_ = nullptr;
  int leftPanelWidth_ = 7;
  std::unique_ptr<TFormNavigationHost> navigationHost_;
  std::unique_ptr<TStateMachine> stateMachine_;
  std::unique_ptr<TShakeHandConfig> localUpdate_, serverUpdate_;
  std::unique_ptr<TReaderTracer> readerTracer_;
  std::unique_ptr<TFastDown> downloads_[4];
  std::unique_ptr<TChatCtrl> chatCtrl_;
  std::unique_ptr<TFormLoginHost> loginHost_;
  std::unique_ptr<TLoginSequence> loginSequence_;
  QString welcomeText_;
  std::unique_ptr<TChatMessageHandler> chatMessageHandler_;
  std::unique_ptr<TfmMessage> messageDialog_;
  std::unique_ptr<TfmMessageView> messageView_;
  std::unique_ptr<TPageDownloads> pageDownloads_;
  std::unique_ptr<TStorageQuota> storageQuota_;
  QTimer* tmExpore_ = nullptr;
  std::unique_ptr<TReaderUpdate> update_;
  QTimer* timeVerUpd_ = nullptr;
  KeyDealU::THotKeyTable hotKeys_;
  TMainWindowCommands* commands_ = nullptr;
  TXPBarMenu* XPBarMenu1 = nullptr;  // owned by the window
  TShockwaveFlashEx* flash_ = nullptr;
  plat::HWND messageWindow_;
  plat::HANDLE startupEvent_;
  std::vector<plat::HANDLE> threads_;
  int detached_ = 0;
  int edition_ = 0;
  std::string siteAddress_;
  std::string productTitle_;
  bool english_ = false;
  std::string baseUrl_;
  int32_t largestZoom_ = 2501;
  std::string pageFolder_;
  int32_t quotaMB_ = 500;
  bool loggedIn_ = false;
  bool destroyed_ = false;
  bool readingStarted_ = false;
  bool demoMode_ = false;
};

// The program: single instance through the named mutex "Nuvel3", then the main window and
// the message loop. A second instance ends at once without any window. Returns the exit code.
int RunNuvel(int argc, char** argv, TForm1::CoreLoader coreLoader = nullptr);
