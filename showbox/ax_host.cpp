/*
 * Hosts a COM control in a platform window and shows it through a Qt widget. CreateAxHost passes
 * the ProgID as the window's text; HostProc then builds the host record on WM_NCCREATE, creates
 * and activates the control on WM_CREATE and frees both on WM_NCDESTROY. The record hangs on the
 * window's GWLP_USERDATA slot, where the accessors find it by handle. The host window must go
 * before its parent widget, which would otherwise delete the host's widget first.
 */
#include "showbox/ax_host.h"

#include <QResizeEvent>
#include <QWidget>
#include <cstdio>

#include "platform/window_object.h"

namespace showbox {

using namespace plat;

namespace {

// The host's widget: what it holds always fills it.
class TAxHostWidget : public QWidget {
 public:
  explicit TAxHostWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Child geometry is relative to this widget, hence the 0, 0 origin; children that are windows
    // of their own, such as dialogs, keep their place.
    for (QObject* child : children()) {
      if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow())
        w->setGeometry(0, 0, event->size().width(), event->size().height());
    }
  }
};

// Travels as the creation parameter from CreateAxHost's stack, so it is valid only until
// CreateWindowEx returns.
struct AxHostPlace {
  QWidget* parent;
  int width, height;
};

struct AxHost {
  TAxHostWidget* widget = nullptr;
  IDispatch* control = nullptr;
  IInPlaceControl* inPlace = nullptr;
};

AxHost* HostOf(HWND hwnd) { return WindowObject<AxHost>(hwnd); }

void Create(HWND hwnd, const CREATESTRUCT& create) {
  AxHost* host = HostOf(hwnd);
  CLSID clsid;
  // Failing to find or create the class leaves the window standing with no control;
  // AtlAxGetControl then answers E_FAIL.
  if (!host || !create.lpszName || FAILED(CLSIDFromProgID(create.lpszName, &clsid))) return;
  if (FAILED(CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&host->control))) ||
      !host->control) {
    std::fprintf(stderr, "host: %s is not registered\n", create.lpszName);
    host->control = nullptr;
    return;
  }
  // A control that cannot be activated in place is still kept; inPlace goes back to null so that
  // Destroy does not close it.
  if (FAILED(host->control->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&host->inPlace))) ||
      FAILED(host->inPlace->InPlaceActivate(host->widget, hwnd))) {
    if (host->inPlace) host->inPlace->Release();
    host->inPlace = nullptr;
  }
}

void Destroy(HWND hwnd) {
  AxHost* host = HostOf(hwnd);
  if (!host) return;
  // Cleared first, so a message that arrives while the control closes finds no host record.
  SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
  if (host->inPlace) {
    host->inPlace->Close();
    host->inPlace->Release();
  }
  if (host->control) host->control->Release();
  // Deleted after the control, which was activated inside it.
  delete host->widget;
  delete host;
}

LRESULT HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCT*>(static_cast<uintptr_t>(lParam));
      const auto* place = static_cast<const AxHostPlace*>(create->lpCreateParams);
      auto* host = new AxHost;
      host->widget = new TAxHostWidget(place ? place->parent : nullptr);
      // The control takes its first size from the host: a tiny one would hide its bar.
      if (place) host->widget->setGeometry(0, 0, place->width, place->height);
      SetWindowLongPtr(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(host)));
      return TRUE;
    }
    case WM_CREATE:
      Create(hwnd, *reinterpret_cast<const CREATESTRUCT*>(static_cast<uintptr_t>(lParam)));
      return 0;
    case WM_NCDESTROY:
      Destroy(hwnd);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

bool AtlAxWinInit() {
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &HostProc;
    wc.lpszClassName = kAxHostClass;
    return RegisterClass(&wc) != 0;
  }();
  return registered;
}

HWND CreateAxHost(const char* progId, HWND parent, QWidget* parentWidget, int width, int height) {
  if (!AtlAxWinInit()) return HWND();
  AxHostPlace place{parentWidget, width, height};
  HWND host =
      CreateWindowEx(0, kAxHostClass, progId, 0, 0, 0, width, height, parent, nullptr, nullptr, &place);
  // Creation alone leaves the widget hidden; MoveAxHost also shows it.
  if (host) MoveAxHost(host, width, height);
  return host;
}

HRESULT AtlAxGetControl(HWND hwnd, IUnknown** control) {
  if (!control) return E_POINTER;
  *control = nullptr;
  AxHost* host = IsWindow(hwnd) ? HostOf(hwnd) : nullptr;
  if (!host || !host->control) return E_FAIL;
  return host->control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(control));
}

void MoveAxHost(HWND hwnd, int width, int height) {
  if (QWidget* w = AxHostWidget(hwnd)) {
    w->setGeometry(0, 0, width, height);
    w->show();
  }
}

QWidget* AxHostWidget(HWND hwnd) {
  AxHost* host = IsWindow(hwnd) ? HostOf(hwnd) : nullptr;
  return host ? host->widget : nullptr;
}

}  // namespace showbox
