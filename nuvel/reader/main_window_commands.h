#pragma once
// The main window's commands on screen: its key preview, the tray menu and the tray icon's
// double click, the subscription of the shown paper, the page index, the wheel and the
// internal drag of the page area, and the windows that lead to content (the navigation
// window and the past-issue pickers).
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <functional>
#include <memory>
#include <string>

#include "nuvel/reader/main_commands.h"
#include "nuvel/reader/paper_source.h"

class QAction;
class QMenu;
class TForm1;
class TFrmAbout;
class TfrmNavigate;
class TfrmPaperIndex;
class TfrmUserConfig;
class TfrmTextChat;
class QWidget;

class TMainWindowCommands : public QObject, public TMainCommandHost {
 public:
  explicit TMainWindowCommands(TForm1& form);
  ~TMainWindowCommands() override;

  TMainCommands& Commands() { return commands_; }
  TPaperSource& Source() { return source_; }

  void Run(TMainAction action) override;
  int ViewMode() const override;
  bool WaitingForPage() const override;
  bool ReadingStarted() const override;
  void ShowPrompt(const std::string& text) override;
  void CanvasKeyDown(uint16_t key, uint8_t flags) override;

  // The tray menu; its first item is never visible.
  QMenu* pmTray;
  QAction *mniShowMainForm, *mniReader, *mniUserInfo, *mniPassword, *mniUserConfig, *mniChangeUser, *mniAbout,
      *mniExit;
  void htrycn1DblClick();
  void mniReaderClick();
  void mniUserPageClick(int page);
  void mniChangeUserClick();
  void mniAboutClick();
  void mniExitClick();
  // Subscribes the shown paper (a past issue by its owner paper); the result shown in a box.
  int mniBookClick();
  void btnNavigateClick();
  void btnChatClick();
  // The buttons and menu items that run a numbered command share this one.
  void btnZoomInClick(int tag) { commands_.ExecuteCommand(tag); }
  void btnMenuClick();
  void btnMainFormClick();
  void btnSaveClick();
  void btnUploadClick();
  void btnPublishClick();
  // The navigation window's content manager: the chooser and its operation; the window
  // closes when a publish is shown.
  void btnContentMgrClick(TfrmNavigate& window);
  // The navigation window's hidden buttons: a chat window, and the friend list beside it.
  void btn2Click();
  void btn3Click(const QWidget* beside);
  // The group chat window, made by the first use.
  TfrmTextChat* TextChat();
  // One 20-pixel step per 120 units of turned angle (touchpads send small deltas).
  void FormMouseWheel(int angleDelta);
  void FormDragOver(QPoint at) { dragPoint_ = at; }
  void FormDragDrop(QPoint at);

  // The navigation window, modal; `openedInside` from within the reader.
  void ShowNavigationWindow(bool openedInside);
  // The chat windows' content buttons (0 home, 1 paper, 2 magazine, 3 video, 4 game): the
  // navigation window's button of that kind, in the window that is open or in a new one opened
  // from inside. Home acts only in an open window, and only when `homeInOpenWindow`.
  void OpenNavigation(int kind, bool homeInOpenWindow);
  TfrmNavigate* NavigationWindow() { return navigate_; }
  TfrmPaperIndex* PaperIndex() { return paperIndex_.get(); }
  // The newest About window.
  TFrmAbout* About();
  // Where a past-issue picker of that size opens, in screen coordinates, inside the screen.
  QPoint PastIssuePickerPlace(QSize picker);
  bool ChooseHistoryDate(std::string* date);
  // `listFilled` runs once the list holds the paper's issues, before it is shown.
  bool ChooseHistoryIssue(int paper, const std::string& title, int* issue,
                          const std::function<void()>& listFilled = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void RunNavigationWindow(TfrmNavigate& window);
  void ShowNavigationWindow(bool openedInside, const std::function<void(TfrmNavigate&)>& before);
  void ConnectControls();
  // The end of the reader, once a publish with changes was saved or dropped.
  bool CanEnd();

  TForm1& form_;
  TMainCommands commands_;
  TCorePaperSource source_;
  std::unique_ptr<TfrmPaperIndex> paperIndex_;
  TfrmNavigate* navigate_ = nullptr;
  QPointer<TFrmAbout> about_;
  TfrmUserConfig* userConfig_ = nullptr;
  int wheel_ = 0;
  QPoint dragPoint_;
  bool indexBusy_ = false;
};

// Runs the navigation window instead of a modal run (tests and benchmarks that start the
// reader without a user); null restores the modal run.
void SetNavigationWindowRunner(std::function<void(TfrmNavigate&)> runner);

// Texts of the subscription box, by AddSubscription's result.
std::string SubscribeResultText(int result);
