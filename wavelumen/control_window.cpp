#include "wavelumen/control_window.h"

#include <algorithm>
#include <cstdio>

#include "platform/files.h"
#include "platform/window_object.h"
#include "wavelumen/accelerator_launch.h"
#include "wavelumen/play_list.h"

namespace wavelumen {

using namespace plat;

namespace {

constexpr const char* kControlClass = "AfxOleControl42";
constexpr const char* kAfxClass = "AfxWnd42";
constexpr const char* kStandaloneClass = "RivloPlayWnd";

void RegisterClasses() {
  static const bool once = [] {
    WNDCLASS control;
    control.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (KeepWindowObject(hwnd, msg, lParam)) return TRUE;
      return DefWindowProc(hwnd, msg, wParam, lParam);
    };
    control.lpszClassName = kAfxClass;
    RegisterClass(&control);
    return true;
  }();
  (void)once;
}

// The players open the engine's play file by its native name, as they do local files; the
// temporary folder comes as a GBK text (kept as it is should it have no native form).
std::string NativeTempFolder() {
  const std::string folder = GetTempPath();
  const std::string native = OsPath(folder);
  return native.empty() ? folder : IncludeTrailingSeparator(native);
}

}  // namespace

CControlWindow::CControlWindow(CWavelumenCtrl& ctrl, ControlView& view, HWND hostWindow, uint16_t enginePort)
    : ctrl_(ctrl),
      view_(view),
      state_(ctrl.state()),
      inBrowser_(ctrl.InBrowser()),
      players_(ctrl.state(), bar_, *this, probes_, ctrl.InBrowser(), NativeTempFolder()),
      session_(ctrl.state(), *this, *this, ctrl.InBrowser()),
      link_(session_, !ctrl.InBrowser(), enginePort) {
  RegisterClasses();
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &CControlWindow::WindowProc;
    wc.lpszClassName = kControlClass;
    return RegisterClass(&wc) != 0;
  }();
  (void)registered;
  afxWindow_ = CreateWindowEx(0, kAfxClass, "", 0, 0, 0, 0, 0, hostWindow, nullptr, nullptr, nullptr);
  window_ = CreateWindowEx(0, kControlClass, "", 0, 0, 0, 0, 0, afxWindow_, nullptr, nullptr, this);
  bar_.changed = [this] { view_.BarChanged(); };
}

CControlWindow::~CControlWindow() {
  bar_.changed = nullptr;
  link_.Close();
  players_.DestroyPlayers();
  SetWindowLongPtr(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  DestroyWindow(afxWindow_);
}

HWND CControlWindow::ThirdAncestor() const {
  HWND up = window_;
  for (int i = 0; i < 3 && up; ++i) up = GetParent(up);
  return up;
}

void CControlWindow::Start() {
  hostFrame_ = ThirdAncestor();
  // Without its three ancestors the control has no bar and no engine connection.
  if (!hostFrame_) {
    view_.ShowBar(false);
    return;
  }
  int width = 0, height = 0;
  view_.ClientSize(width, height);
  if (width < 10 || height < 10) state_.showInfoControl = FALSE;
  view_.ShowBar(state_.showInfoControl);
  bar_.pressed.clear();
  bar_.status = "准备就绪";
  bar_.statusShown = true;
  bar_.Changed();
  SetHostTitle("Showbox");
  installFile_ = ReadInstallFile();
  if (!inBrowser_) {
    ConnectEngine();
  } else if (state_.autoStart) {
    if (state_.url.empty()) {
      ConnectEngine();
    } else {
      CloseStandalonePlayer();
      LaunchAccelerator();
      // The one-shot step timer connects once the accelerator had its time to come up.
      connectAfterLaunch_ = true;
      SetTimer(window_, kStepTimer, CWavelumenCtrl::kLaunchWaitMs, nullptr);
    }
  }
}

LRESULT CControlWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (KeepWindowObject(hwnd, msg, lParam)) return TRUE;
  auto* self = WindowObject<CControlWindow>(hwnd);
  if (!self) return DefWindowProc(hwnd, msg, wParam, lParam);
  return self->Handle(msg, wParam, lParam);
}

LRESULT CControlWindow::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam == kPositionTimer) players_.UpdatePosition();
      if (wParam == kStepTimer) {
        KillTimer(window_, kStepTimer);
        // A launch at creation connects; one for a script's Play goes on where it left off.
        if (connectAfterLaunch_) {
          connectAfterLaunch_ = false;
          ConnectEngine();
        }
        ctrl_.OnStepTimer();
      }
      return 0;
    case kToggleFullScreen:
      ToggleFullScreen();
      return 0;
    case kMediaFailed:
      players_.MediaFailed(uint32_t(wParam));
      return 0;
    case WM_COMMAND:
      Command(int(wParam & 0xFFFF));
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_MAXIMIZE) {
        maximized_ = true;
        EnableWindowButtons(false);
      } else if ((wParam & 0xFFF0) == SC_RESTORE && !(view_.HostZoomed() && lParam != 5)) {
        EnableWindowButtons(true);
      }
      return DefWindowProc(window_, msg, wParam, lParam);
    case WM_NCLBUTTONDBLCLK:
      if (wParam == HTCAPTION) EnableWindowButtons(!view_.HostZoomed());
      return DefWindowProc(window_, msg, wParam, lParam);
    case WM_DESTROY:
      // One control's end is not its host's: the timers stop and nothing is posted.
      KillTimer(window_, kPositionTimer);
      KillTimer(window_, kStepTimer);
      link_.StopPoll();
      return 0;
    default:
      return DefWindowProc(window_, msg, wParam, lParam);
  }
}

void CControlWindow::Command(int id) {
  switch (id) {
    case kCmdPlay:
      ResumePlayback();
      break;
    case kCmdPause:
      players_.PausePlayback();
      break;
    case kCmdStop:
      players_.StopPlayback();
      break;
    case kCmdWindow1x:
      players_.ResizeCommand(1);
      break;
    case kCmdWindow2x:
      players_.ResizeCommand(2);
      break;
    case kCmdFullScreen:
      ToggleFullScreen();
      break;
    case kCmdNext:
      StepPlayList(true, false);
      break;
    case kCmdPrevious:
      StepPlayList(false, false);
      break;
    case kCmdOpenFiles:
      // Outside a browser the view runs the file dialog.
      if (inBrowser_) OpenHomePage();
      break;
    case kCmdInfoLink: {
      InfoLinkItem item;
      item.kind = state_.kind;
      item.name = session_.ItemName();
      item.size = session_.FileSize();
      item.infoHash = session_.InfoHash();
      item.path = players_.LastFile();
      OpenInfoLink(item);
      break;
    }
    default:
      break;
  }
}

void CControlWindow::EnableWindowButtons(bool on) {
  bar_.enabled[kCmdWindow1x] = on;
  bar_.enabled[kCmdWindow2x] = on;
  bar_.Changed();
}

void CControlWindow::DropFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  state_.playList = paths;
  StepPlayList(true, true);
}

// An entry that fails to open has mostly left the list, so going forwards the index steps back
// onto the entry that moved into its place. One that stays (a file that cannot be read) is passed
// over, and every entry is tried at most once: a list of such files ends the walk instead of
// looping on them.
void CControlWindow::StepPlayList(bool forward, bool fromStart) {
  auto& list = state_.playList;
  for (std::size_t tries = list.size(); tries > 0 && !list.empty(); --tries) {
    const int n = int(list.size());
    if (forward) {
      playIndex_ = fromStart || playIndex_ + 1 >= n || playIndex_ + 1 < 0 ? 0 : playIndex_ + 1;
    } else {
      playIndex_ = fromStart || playIndex_ - 1 < 0 || playIndex_ - 1 >= n ? n - 1 : playIndex_ - 1;
    }
    fromStart = false;
    if (players_.OpenWithPlayer(list[std::size_t(playIndex_)])) return;
    if (forward && list.size() < std::size_t(n)) --playIndex_;
  }
}

void CControlWindow::OpenLocalFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  state_.playList = paths;
  EnableWindowButtons(true);
  StepPlayList(true, true);
}

void CControlWindow::SliderReleased(uint32_t position) {
  // An empty range has nowhere to seek to.
  if (!bar_.sliderMax) return;
  position = std::min(position, bar_.sliderMax);
  players_.SeekTo(double(position) / bar_.sliderMax, false);
}

void CControlWindow::ResumePlayback() {
  if (inBrowser_) CloseStandalonePlayer();
  if (!state_.connected && !link_.Open()) {
    if (inBrowser_) LaunchAccelerator();
    ConnectEngine();
  }
  players_.ResumePlayback();
}

void CControlWindow::ToggleFullScreen() {
  players_.ToggleFullScreen();
  view_.SetFullScreen(state_.fullScreen);
  if (state_.fullScreen || !resizeAfterFullScreen_) return;
  const PendingResize r = *resizeAfterFullScreen_;
  resizeAfterFullScreen_.reset();
  ResizeHost(r.factor, r.width, r.height);
}

void CControlWindow::CloseStandalonePlayer() {
  HWND standalone = FindWindow(kStandaloneClass, nullptr);
  HWND mine = ThirdAncestor();
  if (standalone && mine && standalone != mine) SendMessage(standalone, WM_DESTROY, 0, 0);
}

void CControlWindow::LaunchAccelerator() {
  std::string why;
  if (!wavelumen::LaunchAccelerator(installFile_, state_.url, why))
    std::fprintf(stderr, "player control: accelerator not started: %s\n", why.c_str());
}

void CControlWindow::StartStepTimer(uint32_t ms) { SetTimer(window_, kStepTimer, ms, nullptr); }
void CControlWindow::KillStepTimer() { KillTimer(window_, kStepTimer); }

void CControlWindow::ResizeHost(int factor, uint32_t width, uint32_t height) {
  if (inBrowser_ || !hostFrame_) return;
  // A frame on the whole screen stays there: moved, it would leave full screen under a control
  // that still lays itself out for it.
  if (state_.fullScreen) {
    resizeAfterFullScreen_ = PendingResize{factor, width, height};
    return;
  }
  int maxW = 0, maxH = 0;
  view_.MaximizedArea(maxW, maxH);
  HostRect rect;
  if (HostFrameRect(factor, width, height, maxW, maxH, rect)) view_.MoveHostFrame(rect);
}

void CControlWindow::SetPositionTimer(bool on) {
  if (on) {
    SetTimer(window_, kPositionTimer, 1000, nullptr);
  } else {
    KillTimer(window_, kPositionTimer);
  }
}

void CControlWindow::PostCommand(int command) { PostMessage(window_, WM_COMMAND, WPARAM(command), 0); }

void CControlWindow::PostMediaFailed(uint32_t player) {
  PostMessage(window_, kMediaFailed, WPARAM(player), 0);
}

void CControlWindow::SetHostTitle(const std::string& text) {
  hostTitle_ = text;
  hostFrame_ = ThirdAncestor();
  if (inBrowser_ || !hostFrame_) return;
  plat::SetWindowText(hostFrame_, text.c_str());
  view_.SetHostTitle(text);
}

void CControlWindow::SetStatusText(const std::string& text) {
  bar_.status = text;
  bar_.statusShown = true;
  bar_.Changed();
}

void CControlWindow::SetTimeText(const std::string& text) {
  bar_.time = text;
  bar_.Changed();
}

void CControlWindow::SetSeekSlider(uint32_t position, bool enabled) {
  bar_.sliderPos = position;
  bar_.sliderEnabled = enabled;
  bar_.Changed();
}

}  // namespace wavelumen
