/*
 * Runs the single-instance player program, from the mutex test to the exit code. RunShowbox either
 * hands its arguments to the running window through WM_COPYDATA or builds a CShowbox and enters
 * the message loop. CShowbox pairs a platform window, which receives the messages, with the Qt
 * frame the user sees; the frame turns its events into messages, and Handle passes sizes and moves
 * on to the host and the control. Create has to succeed before CreatePlayerControl, and PlayUrl
 * reaches the control through the host.
 */
#include "showbox/showbox_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <cstring>

#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/qt_translations.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/window_object.h"
#include "showbox/ax_host.h"

namespace showbox {

using namespace plat;

namespace {

constexpr DISPID kDispPlayLoc = 25;
constexpr DISPID kDispGetHwnd = 16;
inline const IID DIID__DWavelumen = MakeGuid("{AE6CBB51-100B-4669-917D-705AF91F5DC7}");

// Each half is cut to 16 bits before joining, so a negative x does not spill into y: (-5, 10)
// packs to 0x000AFFFB, and LowWord gives -5 back.
LPARAM MakeLParam(int low, int high) {
  return LPARAM((uint32_t(uint16_t(low)) | (uint32_t(uint16_t(high)) << 16)));
}
int LowWord(LPARAM l) { return int16_t(uint16_t(l & 0xFFFF)); }
int HighWord(LPARAM l) { return int16_t(uint16_t((l >> 16) & 0xFFFF)); }

bool RegisterMainClass() {
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &CShowbox::ShowboxWndProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClass(&wc) != 0;
  }();
  return registered;
}

}  // namespace

TShowboxFrame::TShowboxFrame(CShowbox& owner) : owner_(owner) {
  setWindowTitle(kTitle);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
}

void TShowboxFrame::resizeEvent(QResizeEvent* event) {
  SendMessage(owner_.Window(), WM_SIZE, 0, MakeLParam(event->size().width(), event->size().height()));
}

void TShowboxFrame::moveEvent(QMoveEvent* event) {
  SendMessage(owner_.Window(), WM_MOVE, 0, MakeLParam(event->pos().x(), event->pos().y()));
}

void TShowboxFrame::closeEvent(QCloseEvent* event) {
  DestroyWindow(owner_.Window());
  event->accept();
}

CShowbox::CShowbox() = default;

CShowbox::~CShowbox() {
  // The window goes first and takes the host with it in WM_DESTROY. The frame goes last: the
  // host's widget is its child and would otherwise be deleted twice.
  if (window_) DestroyWindow(window_);
  if (host_) DestroyWindow(host_);
  delete frame_;
}

bool CShowbox::Create(int desktopWidth, int desktopHeight) {
  if (!RegisterMainClass() || !AtlAxWinInit()) return false;
  // A 1920 x 1080 desktop gives x = 758 and y = 340.
  const int x = (desktopWidth - kWidth) / 2, y = (desktopHeight - kHeight) / 2;
  window_ = CreateWindowEx(0, kWindowClass, kTitle, 0, x, y, kWidth, kHeight, HWND(), nullptr, nullptr, this);
  if (!window_) return false;
  frame_ = new TShowboxFrame(*this);
  frame_->setGeometry(x, y, kWidth, kHeight);
  return true;
}

bool CShowbox::CreatePlayerControl() {
  const int w = frame_->width(), h = frame_->height();
  host_ = CreateAxHost(kControlProgId, window_, frame_, w, h);
  MoveAxHost(host_, w, h);
  // One pixel more makes the control lay itself out for the size it got.
  frame_->resize(w + 1, h + 1);
  controlWindow_ = HWND();
  IUnknown* unknown = nullptr;
  if (FAILED(AtlAxGetControl(host_, &unknown))) return false;
  IDispatch* control = nullptr;
  if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&control)))) {
    DISPPARAMS none;
    VARIANT handle;
    // Without a handle of type VT_I4 controlWindow_ stays empty and moves are not forwarded; the
    // control still counts as created.
    if (SUCCEEDED(control->Invoke(kDispGetHwnd, 0, DISPATCH_METHOD, none, &handle)) && handle.vt == VT_I4)
      controlWindow_ = LongToHandle(handle.lVal);
    control->Release();
  }
  unknown->Release();
  return true;
}

HRESULT CShowbox::PlayUrl(const std::string& text) {
  std::string bstr;
  try {
    bstr = text;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  IUnknown* unknown = nullptr;
  if (FAILED(AtlAxGetControl(host_, &unknown))) return S_OK;
  IDispatch* control = nullptr;
  const HRESULT hr = unknown->QueryInterface(DIID__DWavelumen, reinterpret_cast<void**>(&control));
  unknown->Release();
  if (FAILED(hr)) return hr;
  DISPPARAMS params;
  // The argument points at bstr, which has to outlive the Invoke call.
  params.args.push_back(VARIANT::BstrRef(&bstr));
  const HRESULT r = control->Invoke(kDispPlayLoc, 0, DISPATCH_METHOD, params, nullptr);
  control->Release();
  return r;
}

LRESULT CShowbox::ShowboxWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (KeepWindowObject(hwnd, msg, lParam)) return TRUE;
  auto* self = WindowObject<CShowbox>(hwnd);
  if (!self) return DefWindowProc(hwnd, msg, wParam, lParam);
  return self->Handle(msg, wParam, lParam);
}

LRESULT CShowbox::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      return 0;
    case WM_SIZE:
      // The mask undoes the sign extension, since sizes are unsigned: a width of 40000 comes back
      // as -25536 and becomes 40000 again. Before there is a host the call does nothing.
      MoveAxHost(host_, LowWord(lParam) & 0xFFFF, HighWord(lParam) & 0xFFFF);
      return 0;
    case WM_MOVE:
      if (controlWindow_)
        PostMessage(controlWindow_, WM_MOVE, 0, MakeLParam(LowWord(lParam) + 4, HighWord(lParam) + 23));
      return 0;
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(lParam));
      if (!data || data->dwData != kPlayCommandLine) return 0;
      // Unlike StartupPath, this sets no minimum length for the text.
      const std::string text = CleanCommandLine(CopyDataText(*data));
      if (!text.empty()) PlayUrl(text);
      return 0;
    }
    case WM_DESTROY:
      // Emptying host_ keeps a repeated WM_DESTROY and the destructor from destroying the host
      // again.
      if (host_ && DestroyWindow(host_)) host_ = HWND();
      controlWindow_ = HWND();
      destroyed_ = true;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(window_, msg, wParam, lParam);
  }
}

bool PlayCommandLine(const std::string& commandLine, uint32_t waitMs) {
  const uint64_t deadline = GetTickCount64() + waitMs;
  HWND window;
  while (!(window = FindWindow(kWindowClass, nullptr))) {
    // The deadline is tested after the search, so even a wait of 0 looks once.
    if (GetTickCount64() >= deadline) return false;
    Sleep(50);
  }
  std::string text = commandLine;
  COPYDATASTRUCT data;
  data.dwData = kPlayCommandLine;
  // The count includes the closing NUL: b.mp4 is sent as 6 bytes.
  data.cbData = DWORD(text.size() + 1);
  data.lpData = text.data();
  SendMessage(window, WM_COPYDATA, 0, LPARAM(reinterpret_cast<uintptr_t>(&data)));
  return true;
}

int RunShowbox(int argc, char** argv) {
  // Joined before QApplication exists, which takes the options it knows out of argv.
  const std::string commandLine = JoinArguments(argc, argv);
  // Create and test in one step: two starts at once cannot both see no mutex.
  HANDLE mutex = CreateMutex(nullptr, TRUE, kMutexName);
  // An existing mutex still yields a handle, so only the last error tells the cases apart; it must
  // be read before another call changes it.
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!commandLine.empty()) PlayCommandLine(commandLine);
    return 0;
  }
  QApplication app(argc, argv);
  // "宋体" of the bar and the messages as the CJK serif face.
  InstallFontSubstitutions();
  InstallQtChineseTranslations();
  TMessageLoopAdapter adapter;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 0;
  const QRect desktop = screen->geometry();
  int code = 0;
  {
    // The inner scope destroys the box, and with it the control, before CoFreeUnusedLibraries
    // looks for modules no longer in use.
    CShowbox box;
    if (!box.Create(desktop.right() + 1, desktop.bottom() + 1)) return 0;
    const bool control = box.CreatePlayerControl();
    box.Frame()->show();
    if (!control)
      QMessageBox::warning(box.Frame(), QString::fromUtf8(kNoControlCaption),
                           QString::fromUtf8(kNoControlText));
    if (const std::string path = StartupPath(commandLine); !path.empty()) box.PlayUrl(path);
    code = adapter.RunMainLoop();
  }
  CoFreeUnusedLibraries();
  ReleaseMutex(mutex);
  return code;
}

}  // namespace showbox
