/*
 * Runs a control that shows an install message inside a host widget. InPlaceActivate creates a
 * window whose WM_CREATE handler, OnCreate, fetches the page, builds a site widget and puts a
 * browser in it. From then on page and control hold references to one another, and OnDestroy,
 * reached from Close or WM_DESTROY, breaks that circle. A host therefore has to end the window as
 * well as release its own reference, or the control stays alive. Scripts reach OnClick through
 * Invoke.
 */
#include "seedling/lite_html_install.h"

#include <QWidget>
#include <mutex>

#include "platform/codepage.h"
#include "platform/window_object.h"

namespace seedling {

using namespace plat;

namespace {

constexpr const char* kWindowClass = "ATL:LiteHtmlInstall";
std::atomic<int> gLive{0};

std::mutex gPageMutex;
// Call with gPageMutex held; the reference is to shared state.
std::function<std::optional<std::string>()>& PageSource() {
  static std::function<std::optional<std::string>()> source;
  return source;
}

// The installed message, as the server's HTML resource holds it (converted to the system code
// page once).
std::optional<std::string> ResourcePage() {
  static const std::optional<std::string> page =
      Utf8ToGbk("<HTML><BODY><FONT face=\"宋体\"></FONT><BR>Rivlo已经安装成功！</BODY></HTML>");
  return page;
}

// The control's window part fills its host's widget.
class TControlSite : public QWidget {
 public:
  explicit TControlSite(QWidget* parent) : QWidget(parent) {
    if (parent) setGeometry(parent->rect());
  }

 protected:
  // Keeps the page view as large as the site; the cast passes over children that are not widgets.
  void resizeEvent(QResizeEvent*) override {
    for (QObject* child : children()) {
      if (auto* w = qobject_cast<QWidget*>(child)) w->setGeometry(rect());
    }
  }
};

}  // namespace

// The source is copied under the lock and called outside it, so a source may itself call
// SetInstallPageForTests without a deadlock. An empty function means the built-in page, while a
// function that returns no value means the page is withheld.
std::optional<std::string> InstallPage() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard<std::mutex> lock(gPageMutex);
    source = PageSource();
  }
  return source ? source() : ResourcePage();
}

void SetInstallPageForTests(std::function<std::optional<std::string>()> page) {
  std::lock_guard<std::mutex> lock(gPageMutex);
  PageSource() = std::move(page);
}

CLiteHtmlInstall::CLiteHtmlInstall() { ++gLive; }

CLiteHtmlInstall::~CLiteHtmlInstall() {
  Close();
  // Lowered after Close, so the library still counts as in use during the teardown.
  --gLive;
}

int CLiteHtmlInstall::LiveObjects() { return gLive.load(); }

HRESULT CLiteHtmlInstall::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  // The default interface has nothing beyond IDispatch: it and the page's are one table.
  if (iid == IID_IUnknown || iid == IID_ILiteHtmlInstall || iid == IID_ILiteHtmlInstallUI ||
      iid == IID_IDispatch) {
    *object = static_cast<ILiteHtmlInstallUI*>(this);
  } else if (iid == IID_IObjectSafety) {
    *object = static_cast<IObjectSafety*>(this);
  } else if (iid == IID_IInPlaceControl) {
    *object = static_cast<IInPlaceControl*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CLiteHtmlInstall::Release() {
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CLiteHtmlInstall::GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) {
  static const DispatchName kNames[] = {{"OnClick", DISPID_OnClick}};
  return LookupDispatchNames(kNames, 1, names, count, ids);
}

HRESULT CLiteHtmlInstall::Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT*) {
  if (id != DISPID_OnClick) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  // Arguments lie in call order, body first. An empty body is accepted and becomes null, for which
  // OnClick does nothing.
  if (params.args.size() != 2) return DISP_E_BADPARAMCOUNT;
  const VARIANT& body = params.args[0];
  if (body.vt != VT_DISPATCH && body.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
  return OnClick(body.vt == VT_DISPATCH ? body.pdispVal : nullptr, params.args[1]);
}

HRESULT CLiteHtmlInstall::OnClick(IDispatch* pdispBody, const VARIANT& varColor) {
  if (!pdispBody) return S_OK;
  IHTMLBodyElement* body = nullptr;
  if (SUCCEEDED(pdispBody->QueryInterface(IID_IHTMLBodyElement, reinterpret_cast<void**>(&body))) && body) {
    // The body's own conversion decides what a colour is; a refusal changes nothing.
    body->put_bgColor(varColor);
    body->Release();
  }
  return S_OK;
}

HRESULT CLiteHtmlInstall::GetInterfaceSafetyOptions(const IID&, uint32_t* supported, uint32_t* enabled) {
  if (!supported || !enabled) return E_POINTER;
  *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  *enabled = safety_;
  return S_OK;
}

HRESULT CLiteHtmlInstall::SetInterfaceSafetyOptions(const IID&, uint32_t mask, uint32_t enabled) {
  const uint32_t known = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  if (mask & ~known) return E_FAIL;
  // Bits outside the mask keep their value: safety_ 3 with mask 1 and enabled 0 gives (3 & ~1) | 0
  // = 2.
  safety_ = (safety_ & ~mask) | (enabled & mask);
  return S_OK;
}

HRESULT CLiteHtmlInstall::InPlaceActivate(void* hostWidget, HWND hostWindow) {
  if (window_) return S_OK;
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &CLiteHtmlInstall::WindowProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClass(&wc) != 0;
  }();
  if (!registered) return E_FAIL;
  // Set before the window is made, since OnCreate reads it while CreateWindowEx is still running.
  // It must have been a QWidget pointer, as OnCreate casts it back to one.
  hostWidget_ = hostWidget;
  window_ = CreateWindowEx(0, kWindowClass, "", 0, 0, 0, 0, 0, hostWindow, nullptr, nullptr, this);
  return window_ ? S_OK : E_FAIL;
}

// The handle is cleared first and OnDestroy empties its fields, so a second call finds nothing to
// do. The direct call to OnDestroy covers a control that has no window.
HRESULT CLiteHtmlInstall::Close() {
  const HWND window = window_;
  window_ = HWND();
  if (window) DestroyWindow(window);
  OnDestroy();
  return S_OK;
}

LRESULT CLiteHtmlInstall::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (KeepWindowObject(hwnd, msg, lParam)) return TRUE;
  auto* self = WindowObject<CLiteHtmlInstall>(hwnd);
  if (!self) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_CREATE:
      return self->OnCreate();
    case WM_DESTROY:
      // Detached first, because OnDestroy may drop the last reference and messages that still
      // follow must not reach a deleted object.
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      self->OnDestroy();
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

LRESULT CLiteHtmlInstall::OnCreate() {
  const std::optional<std::string> html = InstallPage();
  if (!html) return -1;
  auto* site = new TControlSite(static_cast<QWidget*>(hostWidget_));
  // page_ keeps the reference from Create and browser_ gets a second one from QueryInterface;
  // OnDestroy gives back both.
  page_ = CHtmlBrowser::Create(site, *html);
  // The page's window.external is the control's page interface.
  page_->SetExternal(static_cast<ILiteHtmlInstallUI*>(this));
  if (FAILED(page_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_))) || !browser_) {
    OnDestroy();
    delete site;
    return -1;
  }
  site->show();
  return 0;
}

// The page holds the control (its external object) and the control the page (the browser): both
// let go here, so neither keeps the other alive once the window is gone.
void CLiteHtmlInstall::OnDestroy() {
  // Moved into locals because clearing the external object may delete this control, whose
  // destructor comes through here again and must find null fields.
  CHtmlBrowser* page = page_;
  IWebBrowser2* browser = browser_;
  page_ = nullptr;
  browser_ = nullptr;
  // Looked up before the releases, which may delete the page and its view. If someone else still
  // holds the browser, deleting the site takes the view away from it.
  QWidget* site = page && page->Widget() ? page->Widget()->parentWidget() : nullptr;
  if (page) page->SetExternal(nullptr);
  if (browser) browser->Release();
  if (page) page->Release();
  delete site;
}

}  // namespace seedling
