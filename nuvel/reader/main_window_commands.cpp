/*
 * Turns the main window's buttons, menus, tray icon, keys and wheel into calls on the state
 * machine, the page view, the publishing part and the dialogs. eventFilter hands key presses to
 * commands_, which has this object as its host for Run; several menu items call Run directly.
 * Collaborators are fetched from form_ when a command runs, and a missing one makes the command do
 * nothing or write a log line. navigate_ is set while the navigation window lives and keeps a
 * second one from opening. Papers chosen there are posted to the main window as messages.
 */
#include "nuvel/reader/main_window_commands.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "nuvel/reader/about_form.h"
#include "nuvel/reader/account_host.h"
#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/friend_list.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_publishing.h"
#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/navigate_form.h"
#include "nuvel/reader/navigation_host.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/page_index.h"
#include "nuvel/reader/panel_canvas.h"
#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/past_issues.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/subscription_dialog.h"
#include "nuvel/reader/subscriptions.h"
#include "nuvel/reader/text_chat.h"
#include "nuvel/reader/user_config.h"
#include "nuvel/reader/virtual_keys.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/files.h"
#include "platform/message.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

constexpr int kWheelNotch = 120, kWheelStep = 20;

// A static inside the function exists from its first use, whatever the order in which source files
// are initialised.
std::function<void(TfrmNavigate&)>& Runner() {
  static std::function<void(TfrmNavigate&)> runner;
  return runner;
}

}  // namespace

// An empty function brings back the built-in loop of RunNavigationWindow.
void SetNavigationWindowRunner(std::function<void(TfrmNavigate&)> runner) { Runner() = std::move(runner); }

// Takes what AddSubscription returned. Every value without its own case reads as a failed write,
// so a new result code needs a case here.
std::string SubscribeResultText(int result) {
  switch (result) {
    case -1:
      return "该报刊不存在，请重新登录获取最新的报纸列表。";
    case 0:
      return kSubscriptionsFullText;
    case 1:
      return "订阅成功！";
    case 2:
      return "报刊已经订阅了，不需要重复订阅";
    default:
      return kSubscriptionWriteFailedText;
  }
}

// The menu belongs to the form, which deletes it. ConnectControls runs from here, so the form's
// controls, panel and publishing part must exist already if they are to be wired.
TMainWindowCommands::TMainWindowCommands(TForm1& form)
    : QObject(&form), form_(form), commands_(form.HotKeys(), *this), source_(form.CoreProxy()) {
  pmTray = new QMenu(&form);
  mniShowMainForm = pmTray->addAction(Q("显示主窗口"));
  mniShowMainForm->setVisible(false);
  mniReader = pmTray->addAction(Q("阅读其他报刊"));
  pmTray->addSeparator();
  mniUserInfo = pmTray->addAction(Q("个人资料"));
  mniPassword = pmTray->addAction(Q("密码安全"));
  mniUserConfig = pmTray->addAction(Q("系统设置"));
  pmTray->addSeparator();
  mniChangeUser = pmTray->addAction(Q("更换用户"));
  mniAbout = pmTray->addAction(Q("关于……"));
  pmTray->addSeparator();
  mniExit = pmTray->addAction(Q("退出"));
  connect(mniReader, &QAction::triggered, this, [this] { mniReaderClick(); });
  // These three items open one and the same dialog, on page 0, 1 or 2.
  connect(mniUserInfo, &QAction::triggered, this, [this] { mniUserPageClick(0); });
  connect(mniPassword, &QAction::triggered, this, [this] { mniUserPageClick(1); });
  connect(mniUserConfig, &QAction::triggered, this, [this] { mniUserPageClick(2); });
  connect(mniChangeUser, &QAction::triggered, this, [this] { mniChangeUserClick(); });
  connect(mniAbout, &QAction::triggered, this, [this] { mniAboutClick(); });
  connect(mniExit, &QAction::triggered, this, [this] { mniExitClick(); });
  ConnectControls();
  // The window previews every key while it is the active one.
  qApp->installEventFilter(this);
}

void TMainWindowCommands::ConnectControls() {
  TMainWindowControls* c = form_.Controls();
  // Without the controls nothing below is wired either, the page area's menu and the upload
  // button's hook included.
  if (!c) return;
  for (QObject* control : c->CommandControls()) {
    // The tagged controls share one handler that tells them apart by this number. It is read once,
    // here: a tag changed later has no effect on the connection.
    const int tag = TMainWindowControls::Tag(control);
    if (auto* b = qobject_cast<QAbstractButton*>(control))
      connect(b, &QAbstractButton::clicked, this, [this, tag] { btnZoomInClick(tag); });
    else if (auto* a = qobject_cast<QAction*>(control))
      connect(a, &QAction::triggered, this, [this, tag] { btnZoomInClick(tag); });
  }
  auto click = [this](QAbstractButton* b, void (TMainWindowCommands::*handler)()) {
    connect(b, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
  };
  auto item = [this](QAction* a, void (TMainWindowCommands::*handler)()) {
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  };
  auto minimize = [this] { form_.MinimizeApplication(); };
  auto close = [this] { form_.close(); };
  connect(c->btnMinize, &QAbstractButton::clicked, this, minimize);
  connect(c->mniMinize, &QAction::triggered, this, minimize);
  connect(c->btnClose, &QAbstractButton::clicked, this, close);
  connect(c->mniClose, &QAction::triggered, this, close);
  click(c->btnMenu, &TMainWindowCommands::btnMenuClick);
  click(c->btnMainForm, &TMainWindowCommands::btnMainFormClick);
  item(c->mniShowMainForm, &TMainWindowCommands::btnMainFormClick);
  click(c->btnNavigate, &TMainWindowCommands::btnNavigateClick);
  click(c->btnChat, &TMainWindowCommands::btnChatClick);
  connect(c->btnHistory, &QAbstractButton::clicked, this, [this] {
    if (TStateMachine* sm = form_.StateMachine()) sm->btnHistoryClick();
  });
  click(c->btnSave, &TMainWindowCommands::btnSaveClick);
  click(c->btnUpload, &TMainWindowCommands::btnUploadClick);
  click(c->btnPublish, &TMainWindowCommands::btnPublishClick);
  // Returns a result code, so it does not fit the item helper, which takes handlers without a
  // result.
  connect(c->mniBook, &QAction::triggered, this, [this] { mniBookClick(); });
  // The page area's paper and part items run what their keys run; 换版 has nothing to do.
  const std::pair<QAction*, TMainAction> actions[] = {
      {c->N1, TMainAction::ChangePaperDown}, {c->N2, TMainAction::ChangePaperUp},
      {c->N3, TMainAction::CommonUp},        {c->N4, TMainAction::CommonDown},
      {c->N7, TMainAction::ChangePaper},     {c->N10, TMainAction::RequestEnd},
  };
  for (const auto& item : actions) {
    // Copied into the lambda by value, because the table is gone when this method returns.
    const TMainAction action = item.second;
    connect(item.first, &QAction::triggered, this, [this, action] { Run(action); });
  }
  // The page area's menu; not while annexes are edited, where the right button is a tool's.
  if (TMyPanel* panel = form_.Panel()) {
    // With this policy Qt emits the signal instead of calling the panel's own context menu
    // handler.
    panel->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(panel, &QWidget::customContextMenuRequested, this, [this, panel](const QPoint& at) {
      if (form_.Canvas() && form_.Canvas()->Control().EditMode() != 0) return;
      form_.Controls()->pmMain->popup(panel->mapToGlobal(at));
    });
  }
  // The upload button goes off while an upload is being started and on again afterwards. The hook
  // holds a plain pointer, so the controls must be there whenever it is called.
  if (TMainPublishing* p = form_.Publishing())
    p->EnableUploadButton = [c](bool on) { c->btnUpload->setEnabled(on); };
}

// May put the question about unsaved changes to the user; false means the user cancelled and the
// reader has to stay open. Without a publishing part there is nothing to ask.
bool TMainWindowCommands::CanEnd() {
  TMainPublishing* p = form_.Publishing();
  return !p || p->CanLeaveCurrentPublish();
}

TMainWindowCommands::~TMainWindowCommands() {
  qApp->removeEventFilter(this);
  // The dialog is a child of the form too. Qt takes a deleted child off its parent's list, so the
  // form does not free it a second time.
  delete userConfig_;
}

// ---- the command host

void TMainWindowCommands::Run(TMainAction action) {
  // Works in three stages: window commands need neither object, paper commands need the state
  // machine, and view commands need the page view. A command goes on to the next stage only when
  // no case has returned.
  TStateMachine* sm = form_.StateMachine();
  TPageDisplay* view = form_.PageDisplay();
  switch (action) {
    case TMainAction::CloseMainWindow:
      form_.close();
      return;
    case TMainAction::ToggleHidden:
      if (form_.isMinimized())
        form_.showMaximized();
      else
        form_.showMinimized();
      return;
    case TMainAction::MinimizeMainWindow:
      form_.MinimizeApplication();
      return;
    case TMainAction::RequestEnd:
      if (!CanEnd()) return;
      if (auto* a = TMessageLoopAdapter::Instance()) a->RequestEnd(0);
      return;
    default:
      break;
  }
  // Without a state machine the paper commands drop through to the last switch, whose default
  // ignores them.
  if (sm) {
    switch (action) {
      case TMainAction::ChangePaperUp:
        sm->OnChangePaperUpKey();
        return;
      case TMainAction::ChangePaperDown:
        sm->OnChangePaperDownKey(0, false);
        return;
      case TMainAction::CommonUp:
        sm->OnCommonUpKey(TStateMachine::kUp, true);
        return;
      case TMainAction::CommonDown:
        sm->OnCommonDownKey(TStateMachine::kDown, false, true);
        return;
      case TMainAction::ScrollUp:
        sm->OnCommonUpKey(TStateMachine::kPageUp, false);
        return;
      case TMainAction::ScrollDown:
        sm->OnCommonDownKey(TStateMachine::kPageDown, false, false);
        return;
      case TMainAction::PrepareNextPart:
        sm->PrepareNextPart();
        return;
      case TMainAction::ChangePaper:
        sm->ChangePaper();
        return;
      default:
        break;
    }
  }
  if (!view) return;
  switch (action) {
    case TMainAction::StepLeft:
      view->StepLeft(form_.width());
      break;
    case TMainAction::StepRight:
      view->StepRight(form_.width());
      break;
    case TMainAction::ZoomIn:
      view->ZoomIn();
      break;
    case TMainAction::ZoomOut:
      view->ZoomOut();
      break;
    case TMainAction::FitWidth:
      view->FitToWidth(true);
      break;
    case TMainAction::FitHeight:
      view->FitToHeight(true);
      break;
    default:
      break;
  }
}

// Answers 0 when there is no page view.
int TMainWindowCommands::ViewMode() const {
  return form_.PageDisplay() ? form_.PageDisplay()->ViewMode() : 0;
}

bool TMainWindowCommands::WaitingForPage() const {
  return form_.StateMachine() && form_.StateMachine()->CurSubState() == csWaitingForPage;
}

bool TMainWindowCommands::ReadingStarted() const { return form_.ReadingStarted(); }

void TMainWindowCommands::ShowPrompt(const std::string& text) {
  TfrmLoginProp notice;
  notice.ShowNotice(Q(text));
}

void TMainWindowCommands::CanvasKeyDown(uint16_t key, uint8_t) {
  // The focused panel hands its own keys to the canvas.
  if (form_.Canvas() && form_.Panel() && !form_.Panel()->hasFocus()) form_.Canvas()->Control().KeyDown(key);
}

bool TMainWindowCommands::eventFilter(QObject* watched, QEvent* e) {
  // The filter sits on the application and sees the events of every object in it. The widget test
  // leaves out the native window object, which gets the key first, and makes the cast below valid;
  // the window tests leave keys typed in dialogs to those dialogs.
  if (e->type() == QEvent::KeyPress && QApplication::activeWindow() == &form_ && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == &form_) {
    auto* k = static_cast<QKeyEvent*>(e);
    // True swallows the key; a key that is no command travels on to the focused widget.
    if (commands_.FormKeyDown(VirtualKeyOf(*k), KeyFlagsOf(*k))) return true;
  }
  if (e->type() == QEvent::Wheel && watched == form_.Panel()) {
    FormMouseWheel(static_cast<QWheelEvent*>(e)->angleDelta().y());
    return true;
  }
  return QObject::eventFilter(watched, e);
}

// ---- the page area

void TMainWindowCommands::FormMouseWheel(int angleDelta) {
  TPageDisplay* view = form_.PageDisplay();
  if (!view) return;
  // Fine wheels send parts of a notch, so the rest is kept for the next event. Three events of 50
  // make 150: one step of 20 up, and 30 stays. One event of -250 gives two steps down and leaves
  // -10.
  wheel_ += angleDelta;
  while (wheel_ >= kWheelNotch) {
    wheel_ -= kWheelNotch;
    view->ScrollBy(0, -kWheelStep, true);
  }
  while (wheel_ <= -kWheelNotch) {
    wheel_ += kWheelNotch;
    view->ScrollBy(0, kWheelStep, true);
  }
}

void TMainWindowCommands::FormDragDrop(QPoint at) {
  TPageDisplay* view = form_.PageDisplay();
  if (!view) return;
  const int dx = at.x() - dragPoint_.x();
  int dy = at.y() - dragPoint_.y();
  // Downward movement counts only within 6 of the lower end, upward movement only at position 0 or
  // 1. With MaxPosY 500 and PosY 480 the distance is 20, so a drag of 30 down becomes 0; at PosY
  // 495 it is 5 and the 30 stays. The sideways part is not touched.
  if (dy > 0 && view->MaxPosY() - view->PosY() > 6) dy = 0;
  if (dy < 0 && view->PosY() > 1) dy = 0;
  view->ScrollBy(dx, dy, false);
  // The next call measures from this point, so no movement is counted twice.
  dragPoint_ = at;
  QApplication::restoreOverrideCursor();
}

// ---- the tray

void TMainWindowCommands::htrycn1DblClick() {
  TStateMachine* sm = form_.StateMachine();
  if (sm && sm->FirstNavigationEnded()) {
    if (navigate_ && navigate_->isVisible()) {
      navigate_->showNormal();
      navigate_->raise();
      navigate_->activateWindow();
    } else {
      form_.show();
      form_.raise();
      form_.showNormal();
    }
  }
  // Not an else of the block above: when the first navigation has ended but no reading has
  // started, both run, and the main window just shown is hidden again in favour of the navigation
  // window.
  if (!form_.ReadingStarted()) {
    form_.hide();
    if (navigate_) {
      navigate_->raise();
      navigate_->activateWindow();
    } else {
      // Returns only after the navigation window has closed.
      ShowNavigationWindow(true);
    }
  }
}

void TMainWindowCommands::mniReaderClick() {
  if (form_.isMinimized() || !form_.isVisible()) {
    // Before any paper was read that brings the navigation window: the choice was made there,
    // and a second one after it would ask again.
    const bool navigation = !form_.ReadingStarted();
    // Can run the navigation window to its end, and reading may start meanwhile; that is why the
    // flag was taken before this call.
    htrycn1DblClick();
    if (navigation) return;
  }
  if (form_.StateMachine()) form_.StateMachine()->ChangePaper();
}

void TMainWindowCommands::mniUserPageClick(int page) {
  if (!form_.Settings()) return LogMissing("the settings for the user settings dialog");
  // Made at the first use and kept; later calls only change the page.
  if (!userConfig_)
    userConfig_ = new TfrmUserConfig(form_.CoreProxy(), *form_.Settings(),
                                     plat::GetProgramDir() + kSettingsFileName, &form_);
  // Comes before ShowModal, which does not return until the dialog is closed.
  userConfig_->ShowPage(page);
  ShowModal(userConfig_);
}

void TMainWindowCommands::mniChangeUserClick() { form_.ChangeUser(); }

TFrmAbout* TMainWindowCommands::About() { return about_; }

void TMainWindowCommands::mniAboutClick() {
  // A new one each time; the main window owns them all and exit closes the newest.
  about_ = new TFrmAbout(&form_, form_.SiteAddress());
  about_->show();
  about_->raise();
}

void TMainWindowCommands::mniExitClick() {
  // The modal dialogs that wait for an answer are cancelled, so that their callers go on.
  auto cancel = [](QDialog* d) {
    // IDCANCEL differs from QDialog::Accepted, which is 1, so callers that compare with Accepted
    // take it as a refusal. Hidden dialogs are left alone, since nobody waits for them.
    if (d->isVisible()) d->done(IDCANCEL);
  };
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* program = dynamic_cast<TfrmProgram*>(w)) cancel(program);
  if (about_) about_->close();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* login = dynamic_cast<TfrmLogin*>(w)) cancel(login);
  const bool navigationShown = navigate_ != nullptr;
  // Presses the window's own button, so that its click handlers run as they do for the user.
  if (navigate_) navigate_->btnClose->click();
  TStateMachine* sm = form_.StateMachine();
  const bool startupEnded = sm && sm->FirstNavigationEnded();
  // During start-up the first navigation window's close decides; before it (the login) there
  // is none, and the reader would go on to it although the user chose to leave.
  if ((startupEnded || !navigationShown) && CanEnd())
    if (auto* a = TMessageLoopAdapter::Instance()) a->RequestEnd(0);
}

// ---- reading commands

int TMainWindowCommands::mniBookClick() {
  // Without a state machine the paper is -1, and the user still gets a message for the result.
  const int paper = form_.StateMachine() ? form_.StateMachine()->GetCurPaperIgnoreHis() : -1;
  const int r = AddSubscription(SubscribesFile(), paper);
  // Only 1, a new subscription, gets the information icon; an existing one (2) is shown as a
  // warning too.
  ShowMessageBox(&form_, Q(SubscribeResultText(r)), Q(kApplicationTitle),
                 r == 1 ? MB_ICONINFORMATION : MB_ICONWARNING);
  return r;
}

TfrmTextChat* TMainWindowCommands::TextChat() {
  TChatMessageHandler* group = form_.GroupChat();
  return group ? group->TextChat(true) : nullptr;
}

void TMainWindowCommands::btnChatClick() {
  TfrmTextChat* chat = TextChat();
  if (!chat) return LogMissing("the reader group chat window");
  TStateMachine* sm = form_.StateMachine();
  // Both numbers are -1 when there is no state machine.
  const int paper = sm ? sm->CurPaperID() : -1, part = sm ? sm->CurPartID() : -1;
  std::string name;
  source_.PaperProperty(paper, 3, &name);
  chat->Tag = paper;
  chat->LoadReaders(paper, part);
  // Shows the window in front with the paper's name in its caption.
  chat->StartGroupChat(Q(name));
}

void TMainWindowCommands::btnMenuClick() {
  TMainWindowControls* c = form_.Controls();
  // From the button's left edge, on the side that faces the window: the button stands in the
  // bottom bar, so the menu rises from its top edge.
  const QPoint button = c->btnMenu->mapToGlobal(QPoint(0, 0));
  // The size hint is used because the menu gets its real size only when it is shown. With the
  // button's top at 1000 and a hint of 200 the menu opens at 800.
  pmTray->popup(QPoint(button.x(), button.y() - pmTray->sizeHint().height()));
}

void TMainWindowCommands::btnMainFormClick() {
  if (form_.StateMachine()) form_.StateMachine()->ChangePaper();
}

void TMainWindowCommands::btnSaveClick() {
  if (TMainPublishing* p = form_.Publishing()) p->btnSaveClick();
}

void TMainWindowCommands::btnUploadClick() {
  if (TMainPublishing* p = form_.Publishing()) p->btnUploadClick();
}

void TMainWindowCommands::btnPublishClick() {
  if (TMainPublishing* p = form_.Publishing()) p->btnPublishClick();
}

void TMainWindowCommands::btnContentMgrClick(TfrmNavigate& window) {
  TMainPublishing* p = form_.Publishing();
  // A cancelled dialog, a failed operation or one that shows no publish leaves the navigation
  // window open.
  if (!p || !p->RunContentManager()) return;
  // The publish is on the main window now: the navigation window was opened from inside.
  window.SetOpenedInside(true);
  // Emits finished, which ends the loop in RunNavigationWindow.
  window.accept();
}

void TMainWindowCommands::btn2Click() {
  TChatCtrl* chats = form_.ChatCtrl();
  if (!chats) return LogMissing("the chat windows");
  chats->OpenChat(Q("好友昵称"), true);
}

void TMainWindowCommands::btn3Click(const QWidget* beside) {
  TFrmUserList* list = form_.LoginHost() ? form_.LoginHost()->FriendList() : nullptr;
  // The list comes with the first login.
  if (!list) return LogMissing("the friend list before a login");
  // Null leaves the list at its own place and size.
  if (beside) {
    const QRect r = beside->frameGeometry();
    // QRect::right is the last column inside the rectangle. A window at 100 with width 300 has
    // right 399, so the list starts at 401 and one column stays free; its height follows that
    // window.
    list->setGeometry(r.right() + 2, r.top(), list->width(), r.height());
  }
  list->show();
  list->raise();
  list->activateWindow();
}

void TMainWindowCommands::btnNavigateClick() {
  TStateMachine* sm = form_.StateMachine();
  // One index request at a time: a second click while the first waits in a pump does nothing.
  if (!sm || sm->Mode() == 0 || sm->CurSubState() == csWaitingForPage || indexBusy_) return;
  // Has to be cleared on every way out below, or the button would stay dead.
  indexBusy_ = true;
  const int paper = sm->CurPaperID(), partId = sm->CurPartID();
  std::string name, issue;
  source_.PaperProperty(paper, 3, &name);
  source_.PaperProperty(paper, 4, &issue);
  // Asked for only while fewer parts are known than the paper's head announces. The count is read
  // again afterwards, since this request may have raised it.
  if (source_.PartCount(paper) < source_.HeadPartCount(paper)) source_.RequestPaperDetail(paper);
  if (!paperIndex_) {
    paperIndex_ = std::make_unique<TfrmPaperIndex>();
    // The index window outlives a change of paper, so the paper is looked up at the click and not
    // captured. Its numbers start at 1 and the core's indexes at 0: number 5 asks for index 4.
    paperIndex_->OnOpenPart = [this](int number) {
      TStateMachine* m = form_.StateMachine();
      if (!m) return;
      const int id = form_.CoreProxy().GetPartIDByIndex(m->CurPaperID(), number - 1);
      m->GoToPartOfCurrentPaper(id);
    };
  }
  const int n = source_.PartCount(paper);
  if (n <= 0) {
    indexBusy_ = false;
    return;
  }
  TfrmPaperIndex& index = *paperIndex_;
  // The labels are kept while paper and part count are the same; opening the index again then only
  // moves it and selects the part.
  if (!index.BuiltFor(paper, n)) {
    index.SetPartCount(n);
    index.lblPaperName->setText(Q(name + " " + issue));
    const bool reading = ModualManager().GetMode() == 1;
    for (int i = 1; i <= n; ++i) {
      std::string title;
      // Titles are fetched in mode 1 only, and stay empty otherwise. Here parts count from 1,
      // while SetLabel counts from 0.
      if (reading) source_.PartProperty(paper, i, 1, &title);
      index.SetLabel(i - 1, PartLabelText(reading, i, title));
    }
    index.SetBuiltFor(paper);
  }
  // Its bottom on the bar's top, its left on the navigation button's.
  QPoint anchor = form_.mapToGlobal(QPoint(0, form_.height()));
  // Without the controls the index stands at the window's lower left corner.
  if (TMainWindowControls* c = form_.Controls())
    anchor =
        QPoint(c->btnNavigate->mapToGlobal(QPoint(0, 0)).x(), c->pnlBottom->mapToGlobal(QPoint(0, 0)).y());
  QPoint at(anchor.x(), anchor.y() - index.height());
  // Kept on the screen: on a narrow one the button's left would put its paging buttons past
  // the right edge.
  if (const QScreen* screen = form_.screen()) {
    const QRect area = screen->availableGeometry();
    // The right limit is applied first and the left one last, so an index wider than the screen
    // shows its left side. With columns 0 to 1023 and a width of 300, a button at 900 gives 1023 +
    // 1 - 300 = 724.
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - index.width())));
    at.setY(std::max(area.top(), at.y()));
  }
  index.move(at);
  // Turns the core's index from 0 into the window's number from 1.
  index.SelectPart(form_.CoreProxy().GetPaperPartIndex(paper, partId) + 1);
  indexBusy_ = false;
}

// ---- the windows that lead to content

// Modal as the reader's windows were: the windows there when it opens (the main window) wait
// for it; those that open meanwhile (a chat window a message opens) take input.
void TMainWindowCommands::RunNavigationWindow(TfrmNavigate& window) {
  // Once the reader is ending, a new loop would only hold that up.
  if (EndRequested()) return;
  // A message sent from another thread keeps its sender waiting until it is answered. Answering
  // now frees the sender, which would otherwise wait until the window closes.
  if (plat::InSendMessage()) plat::ReplyMessage(0);
  // Remembered because the form may already be disabled by an outer dialog; enabling it regardless
  // would open it to input under that dialog.
  const bool enabled = form_.isEnabled();
  form_.setEnabled(false);
  QEventLoop loop;
  connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
  window.show();
  window.raise();
  window.activateWindow();
  // A window that finished while it was being shown has already sent its signal. Quitting a loop
  // that does not run yet has no effect, so exec would then wait with nothing left to end it.
  if (window.isVisible()) loop.exec();
  form_.setEnabled(enabled);
}

void TMainWindowCommands::ShowNavigationWindow(bool openedInside) {
  ShowNavigationWindow(openedInside, nullptr);
}

void TMainWindowCommands::OpenNavigation(int kind, bool homeInOpenWindow) {
  // The kind is an index: 0 home, 1 paper, 2 magazine, 3 video, 4 game. Any other value presses
  // nothing, and so does 0 when home is false.
  auto press = [kind](TfrmNavigate& w, bool home) {
    QAbstractButton* buttons[] = {home ? w.btnHome : nullptr, w.btnPaper, w.btnMagazine, w.btnVideo,
                                  w.btnGame};
    if (kind >= 0 && kind < 5 && buttons[kind]) buttons[kind]->click();
  };
  if (navigate_) {
    press(*navigate_, homeInOpenWindow);
    navigate_->raise();
    navigate_->activateWindow();
    return;
  }
  // A new window gets false for home, so kind 0 just opens it. The lambda may refer to the local
  // press because this call returns only after the window is done.
  ShowNavigationWindow(true, [&press](TfrmNavigate& w) { press(w, false); });
}

void TMainWindowCommands::ShowNavigationWindow(bool openedInside,
                                               const std::function<void(TfrmNavigate&)>& before) {
  // The window that is open stays as it is: openedInside and before are not applied to it.
  if (navigate_) {
    navigate_->raise();
    return;
  }
  if (std::getenv(kOpenFirstPaperVariable)) {
    // Unattended runs: the first listed paper, as a choice in the window would open it.
    TCoreProxy& core = form_.CoreProxy();
    // With no core ready or no paper listed nothing is opened, and the window is left out in
    // either case.
    if (core.Ready() && core.GetPaperCount() > 0)
      plat::PostMessage(form_.MessageWindow(), WM_OPEN_PART, 0, core.GetPaperIDByIndex(0));
    return;
  }
  TNavigateSetup s;
  s.source = &source_;
  s.programDir = plat::GetProgramDir();
  s.siteAddress = form_.SiteAddress();
  s.productTitle = form_.ProductTitle().empty() ? kApplicationTitle : form_.ProductTitle();
  s.english = form_.English();
  s.hotKeys = &form_.HotKeys();
  s.loggedIn = [this] { return form_.LoggedIn(); };
  s.currentPaper = [this] { return form_.StateMachine() ? form_.StateMachine()->CurPaperID() : -1; };
  s.waiting = [this] { return WaitingForPage(); };
  // Posted and not called, so the paper opens from the message loop after the click has been
  // handled.
  s.openPaper = [this](int id) { plat::PostMessage(form_.MessageWindow(), WM_OPEN_PART, 0, id); };
  // Closes on the next turn of the event loop, not inside the window's own handler. The form is
  // the timer's context, so nothing runs if it is gone by then.
  s.closeReader = [this] { QTimer::singleShot(0, &form_, [this] { form_.close(); }); };
  s.log = [this](const std::string& text) { form_.WriteLog(text); };
  s.decrypt = [this](const std::string& hex, std::string* text) {
    return form_.CoreProxy().Decrypt(hex, text) > 0;
  };
  // The setup is needed to build the window, so its callback cannot name the window yet. It refers
  // to this variable, which is filled right after the construction.
  TfrmNavigate* shown = nullptr;
  s.openChat = [this] { btn2Click(); };
  s.showFriendList = [this, &shown] { btn3Click(shown); };
  TfrmNavigate window(std::move(s));
  shown = &window;
  connect(window.btnContentMgr, &QAbstractButton::clicked, &window,
          [this, &window] { btnContentMgrClick(window); });
  window.SetOpenedInside(openedInside);
  // Set before the buttons are pressed below, so that a call arriving meanwhile finds this window
  // and opens no second one.
  navigate_ = &window;
  // Runs while the window is still hidden, so it first appears with the choice already made.
  if (before) before(window);
  if (Runner())
    Runner()(window);
  else
    RunNavigationWindow(window);
  // The window is a local and dies at the end of this method; the pointer must not outlast it.
  navigate_ = nullptr;
}

QPoint TMainWindowCommands::PastIssuePickerPlace(QSize picker) {
  TMainWindowControls* c = form_.Controls();
  // The fallback when a control is missing: the picker fills the form's lower left corner.
  QPoint place = form_.mapToGlobal(QPoint(0, form_.height() - picker.height()));
  // Its bottom on the bottom panel's top, its left at the past-issue button's left.
  if (c && c->btnHistory && c->pnlBottom)
    place = {c->btnHistory->mapToGlobal(QPoint(0, 0)).x(),
             c->pnlBottom->mapToGlobal(QPoint(0, 0)).y() - picker.height()};
  // A button near the screen's right edge would leave the picker's last columns off the screen.
  if (QScreen* s = form_.screen()) {
    const QRect area = s->availableGeometry();
    // Clamped as the part index is, but at the bottom as well. With rows 0 to 767 and a picker 200
    // high, a y of 600 becomes 767 + 1 - 200 = 568.
    place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - picker.width())));
    place.setY(std::max(area.top(), std::min(place.y(), area.bottom() + 1 - picker.height())));
  }
  return place;
}

bool TMainWindowCommands::ChooseHistoryDate(std::string* date) {
  TfrmHisPaper picker(&form_);
  picker.move(PastIssuePickerPlace(picker.size()));
  // On a cancel the caller's date is left untouched.
  if (ShowModal(&picker) != QDialog::Accepted) return false;
  *date = picker.SelectedDate();
  return true;
}

bool TMainWindowCommands::ChooseHistoryIssue(int paper, const std::string& title, int* issue,
                                             const std::function<void()>& listFilled) {
  Tfrmhis picker(source_, &form_);
  // Set before the paper and the years are loaded, so that messages from those steps reach the
  // log.
  picker.OnLog = [this](const std::string& text) { form_.WriteLog(text); };
  picker.move(PastIssuePickerPlace(picker.size()));
  picker.SetPaper(paper, 2);
  // The title is GBK from the core; only its digits matter here.
  picker.SetStartYear(title);
  picker.LoadYears();
  // Called when the years are loaded and before the dialog blocks, so it runs even if the user
  // cancels afterwards.
  if (listFilled) listFilled();
  // As with the date, a cancel leaves the caller's issue unchanged.
  if (ShowModal(&picker) != QDialog::Accepted) return false;
  *issue = picker.GetSelectedIssue();
  return true;
}
