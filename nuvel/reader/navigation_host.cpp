/*
 * Carries out the navigation state machine's requests on the main window, mostly by passing each
 * one to the form or to one of its parts. Parts fetched by pointer are checked at each call, so a
 * request made while a part is absent does nothing or returns false or an empty text. The host
 * itself keeps two pieces of state, the open wait prompt and whether the busy cursor is set, and
 * its destructor undoes both.
 */
#include "nuvel/reader/navigation_host.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <cstdio>
#include <cstdlib>

#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_publishing.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/panel_canvas.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

TFormNavigationHost::TFormNavigationHost(TForm1& form) : form_(form) {}

// The prompt has no parent to delete it and the override cursor belongs to the whole application,
// so both would outlive the host if left alone.
TFormNavigationHost::~TFormNavigationHost() {
  CloseWaitPrompt();
  SetBusyCursor(false);
}

void TFormNavigationHost::RegisterLocalPages() { form_.RegisterLocalPages(); }

void TFormNavigationHost::ShowNavigationWindow(bool openedInside) {
  if (TMainWindowCommands* c = form_.Commands()) c->ShowNavigationWindow(openedInside);
}

TPageDisplay* TFormNavigationHost::PageView() { return form_.PageDisplay(); }

void TFormNavigationHost::SetCurrentPart(int paper, int part) {
  if (TPanelCanvas* canvas = form_.Canvas()) canvas->Control().SetCurrentPart(paper, part);
}

void TFormNavigationHost::ClearCurrentPart() {
  if (TPanelCanvas* canvas = form_.Canvas()) canvas->Control().ClearCurrentPart();
}

bool TFormNavigationHost::English() const { return form_.English(); }
bool TFormNavigationHost::LoggedIn() const { return form_.LoggedIn(); }

// The notice lives on the stack and is gone as soon as ShowNotice returns; waitPrompt_ is not
// touched.
void TFormNavigationHost::ShowPrompt(const std::string& text) {
  TfrmLoginProp notice;
  notice.ShowNotice(Q(text));
}

void TFormNavigationHost::OpenWaitPrompt(const std::string& text) {
  // Keeps at most one prompt: without this the pointer to an earlier one would be overwritten and
  // its window would stay on screen.
  CloseWaitPrompt();
  // The login progress window, in the middle of the screen, with the text; the wait it shows
  // cannot be cancelled.
  auto* prompt = new TfrmLoginProp;
  prompt->lblHind->setText(Q(text));
  prompt->btnClose->hide();
  waitPrompt_ = prompt;
  waitPrompt_->show();
  waitPrompt_->raise();
}

void TFormNavigationHost::CloseWaitPrompt() {
  // Deleting null does nothing and the pointer is cleared afterwards, so this may be called with
  // no prompt open, or twice in a row.
  delete waitPrompt_;
  waitPrompt_ = nullptr;
}

void TFormNavigationHost::MessageBox(const std::string& text) {
  ShowMessageBox(&form_, Q(text), QString::fromUtf8(kApplicationTitle), MB_ICONINFORMATION);
}

void TFormNavigationHost::TrayBalloon(const std::string& text) {
  TCustomhTrayIcon* tray = form_.Tray();
  if (!tray) return;
  // Text, title and icon are all set before the balloon is shown, so none is left over from an
  // earlier one.
  tray->SetBalloonHint(Q(text).toStdU16String());
  tray->SetBalloonTitle(QString::fromUtf8(kApplicationTitle).toStdU16String());
  tray->SetBalloonFlags(bfInfo);
  tray->ShowBalloonHint();
}

void TFormNavigationHost::SetBusyCursor(bool busy) {
  // Qt stacks override cursors, and each set needs its own restore. Ignoring repeats keeps them
  // paired: busy, busy, not busy makes one push and one pop.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

bool TFormNavigationHost::DownFileInMainThread(const std::string& url, int paper, int part) {
  return form_.DownFileInMainThread(url, paper, part);
}

void TFormNavigationHost::OnNotifyDowing(int paper, int part, int kind) {
  form_.OnNotifyDowing(paper, part, kind);
}

void TFormNavigationHost::ProcessMessages() { ::ProcessMessages(); }

void TFormNavigationHost::WriteLog(const std::string& text) { form_.WriteLog(text); }

// The same shared value that the navigation window stores when a kind button is pressed.
uint8_t TFormNavigationHost::ContentKind() const { return ModualManager().GetContentKind(); }

bool TFormNavigationHost::ChooseHistoryDate(std::string* date) {
  TMainWindowCommands* c = form_.Commands();
  // Without the commands object the answer is false, as if nothing was chosen, and the output is
  // not written.
  return c && c->ChooseHistoryDate(date);
}

bool TFormNavigationHost::ChooseHistoryIssue(int paper, const std::string& title, int* issue) {
  TMainWindowCommands* c = form_.Commands();
  // The wait prompt is for the filling of the list; the list itself is the user's.
  return c && c->ChooseHistoryIssue(paper, title, issue, [this] { CloseWaitPrompt(); });
}

std::string TFormNavigationHost::ContentDisplayFile() {
  TMainPublishing* p = form_.Publishing();
  return p ? p->Control().GetContentDisplay().FirstPageFile() : std::string();
}

std::string TFormNavigationHost::Today() const {
  plat::SYSTEMTIME t;
  plat::GetLocalTime(&t);
  char text[32];
  // Zero padding gives a fixed width, month 3 and day 7 as "03-07", so comparing two such texts
  // also compares the days.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(t.wYear), unsigned(t.wMonth), unsigned(t.wDay));
  return text;
}

std::string TFormNavigationHost::ErrorPageFile() const { return plat::GetProgramDir() + "error.pdf"; }

void TFormNavigationHost::ShowPaperTitle(bool shown) {
  if (TMainWindowControls* c = form_.Controls()) c->lblTitle->setVisible(shown);
}

void TFormNavigationHost::EnableReadingButtons(bool on) {
  if (TMainWindowControls* c = form_.Controls()) c->EnableReadingButtons(on);
}
