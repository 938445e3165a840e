/*
 * Keeps one notification record and passes it to the shell when something in it changes while the
 * icon is in the notification area. The text and icon setters store their value and end in
 * RefreshIcon, which is silent while the icon is hidden. visible_ tells what the shell has
 * accepted and wantVisible_ what was asked for; TaskbarCreated works from the second. The paths
 * that hide the form run through DoMinimizeToTray, which needs an icon in place first.
 */
#include "nuvel/widgets/tray_icon.h"

TCustomhTrayIcon::TCustomhTrayIcon(ShellNotify* shell, TrayHost* host, const std::u16string& applicationTitle)
    : shell_(shell), host_(host) {
  if (!applicationTitle.empty()) {
    data_.flags |= NIF_TIP;
    data_.tip = applicationTitle.substr(0, kTipChars);
  }
  RefreshIcon();
}

TCustomhTrayIcon::~TCustomhTrayIcon() {
  if (visible_) shell_->Notify(NIM_DELETE, data_);
  if (animate_) host_->SetAnimationTimer(false, animateInterval_);
}

void TCustomhTrayIcon::RefreshIcon() {
  if (visible_) shell_->Notify(NIM_MODIFY, data_);
}

void TCustomhTrayIcon::UseDefaultIcon() {
  data_.icon = staticIcon_;
  RefreshIcon();
}

// visible_ is set only after the shell accepts. The timer starts only on the step from hidden to
// shown; a re-created tray finds visible_ already true and leaves the timer as it was.
bool TCustomhTrayIcon::AddIcon() {
  if (!shell_->Notify(NIM_ADD, data_)) return false;
  if (!visible_ && animate_) host_->SetAnimationTimer(true, animateInterval_);
  visible_ = true;
  return true;
}

bool TCustomhTrayIcon::SetVisible(bool visible) {
  // Stored before any return, so that a refused icon can still be added by TaskbarCreated later.
  wantVisible_ = visible;
  if (visible == visible_) return true;
  // A running animation keeps its current frame; otherwise the static icon goes into the record
  // before NIM_ADD.
  if (!animate_ || data_.icon < 0) UseDefaultIcon();
  if (visible) return AddIcon();  // no tray: stays hidden until one appears
  shell_->Notify(NIM_DELETE, data_);
  visible_ = false;
  if (animate_) host_->SetAnimationTimer(false, animateInterval_);
  return true;
}

void TCustomhTrayIcon::TaskbarCreated() {
  if (wantVisible_) AddIcon();
}

void TCustomhTrayIcon::EndSession() {
  // Cleared ahead of the early return: an icon wanted but never accepted must not be added by a
  // later TaskbarCreated.
  wantVisible_ = false;
  if (!visible_) return;
  shell_->Notify(NIM_DELETE, data_);
  visible_ = false;
  if (animate_) host_->SetAnimationTimer(false, animateInterval_);
}

bool TCustomhTrayIcon::Loaded() {
  bool show = !StartupToTray;
  if (OnStartup) OnStartup(show);
  // Without a tray the hidden form could never come back.
  if (!show && !DoMinimizeToTray()) show = true;
  RefreshIcon();
  return show;
}

bool TCustomhTrayIcon::DoMinimizeToTray() {
  // Without a notification area the window would have no way back.
  if (!visible_ && !AddIcon()) return false;
  // With the form hidden the icon is the way back, so a re-created tray must add it again.
  wantVisible_ = true;
  host_->HideMainForm();
  return true;
}

bool TCustomhTrayIcon::ApplicationMinimized() { return MinimizeToTray && DoMinimizeToTray(); }

void TCustomhTrayIcon::SetIconCount(int count) {
  iconCount_ = count < 0 ? 0 : count;
  if (iconCount_ == 0) {
    UseDefaultIcon();
  } else if (iconIndex_ >= iconCount_) {
    // Only the shown icon falls back; iconIndex_ stays beyond the list, and the next tick returns
    // it to 0.
    data_.icon = staticIcon_;
    RefreshIcon();
  }
}

void TCustomhTrayIcon::SetIconIndex(int index) {
  // Comparing the index alone is not enough: index 5 with 2 icons shows the static icon, and once
  // the list has 6, setting 5 again must get through.
  if (index == iconIndex_ && data_.icon == index) return;
  iconIndex_ = index;
  // An index the list does not hold shows the default icon.
  data_.icon = (index >= 0 && index < iconCount_) ? index : staticIcon_;
  RefreshIcon();
}

void TCustomhTrayIcon::SetHint(const std::u16string& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  data_.tip = hint.substr(0, kTipChars);
  if (hint.empty())
    data_.flags &= ~NIF_TIP;
  else
    data_.flags |= NIF_TIP;
  RefreshIcon();
}

void TCustomhTrayIcon::SetBalloonHint(const std::u16string& text) {
  if (text == balloonHint_) return;
  balloonHint_ = text;
  data_.info = text.substr(0, kBalloonTextChars);
  RefreshIcon();
}

void TCustomhTrayIcon::SetBalloonTitle(const std::u16string& title) {
  if (title == balloonTitle_) return;
  balloonTitle_ = title;
  data_.infoTitle = title.substr(0, kBalloonTitleChars);
  RefreshIcon();
}

bool TCustomhTrayIcon::ShowBalloonHint() {
  data_.flags |= NIF_INFO;
  data_.infoFlags = static_cast<uint32_t>(balloonFlags_);
  bool ok = visible_ && shell_->Notify(NIM_MODIFY, data_);
  // One balloon per call: later changes of the hint or icon must not show it again.
  data_.flags &= ~NIF_INFO;
  return ok;
}

void TCustomhTrayIcon::SetAnimate(bool on) {
  if (on == animate_) return;
  animate_ = on;
  if (iconCount_ > 0 && visible_) host_->SetAnimationTimer(on, animateInterval_);
  if (!on && data_.icon >= 0) staticIcon_ = data_.icon;
}

void TCustomhTrayIcon::SetAnimateInterval(uint32_t ms) {
  animateInterval_ = ms;
  if (animate_ && visible_ && iconCount_ > 0) host_->SetAnimationTimer(true, ms);
}

void TCustomhTrayIcon::AnimateTimer() {
  if (OnAnimate) OnAnimate();
  // With 3 icons the index runs 0, 1, 2, 0. OnAnimate has already run, so a list it changes counts
  // in this step.
  SetIconIndex(iconCount_ > 0 && iconIndex_ < iconCount_ - 1 ? iconIndex_ + 1 : 0);
  RefreshIcon();
}

void TCustomhTrayIcon::HandleCallback(uint32_t code, int x, int y) {
  switch (code) {
    case 512:
      if (OnMouseMove) OnMouseMove(x, y);
      break;
    case 513:
      if (OnMouseDown) OnMouseDown(mbLeft, x, y);
      leftDown_ = true;
      break;
    case 514:
      if (LeftPopup && host_->HasPopupMenu()) host_->PopupMenu(x, y);
      // A click needs a press seen first; an up code alone raises no OnClick.
      if (leftDown_ && OnClick) {
        OnClick();
        leftDown_ = false;
      }
      if (OnMouseUp) OnMouseUp(mbLeft, x, y);
      break;
    case 515:
    case 518:
    case 521:
      if (RestoreDBClick) host_->RestoreMainForm();
      if (OnDblClick) OnDblClick();
      break;
    case 516:
      if (OnMouseDown) OnMouseDown(mbRight, x, y);
      break;
    case 517:
      if (OnMouseUp) OnMouseUp(mbRight, x, y);
      // The menu is asked for after OnMouseUp, so the handler can still affect whether there is
      // one.
      if (host_->HasPopupMenu()) host_->PopupMenu(x, y);
      break;
    case 519:
      if (OnMouseDown) OnMouseDown(mbMiddle, x, y);
      break;
    case 520:
      if (OnMouseUp) OnMouseUp(mbMiddle, x, y);
      break;
    case 1026:
      if (OnBalloonHintShow) OnBalloonHintShow();
      break;
    case 1027:
      data_.flags &= ~NIF_INFO;
      if (OnBalloonHintHide) OnBalloonHintHide();
      break;
    case 1028:
      data_.flags &= ~NIF_INFO;
      if (OnBalloonHintTimeout) OnBalloonHintTimeout();
      break;
    case 1029:
      if (OnBalloonHintClick) OnBalloonHintClick();
      break;
    default:
      break;
  }
}

bool TCustomhTrayIcon::MinimizeRequested() {
  if (!MinimizeToTray || !OnMinimizeToTray) return false;
  // Without a notification area the window would have no way back: minimise normally.
  if (!visible_ && !AddIcon()) return false;
  OnMinimizeToTray();
  // The icon is checked again in there, so one hidden by the handler is put back before the form
  // goes.
  return DoMinimizeToTray();
}
