/*
 * Shows an HTML page in a text widget and answers for it through COM-style objects. Create turns
 * the page's GBK bytes into a widget and gives the browser a document, which in turn owns a body.
 * A caller walks from browser to document to body by property gets, then sets a colour, which
 * ParseHtmlColor reads and the body turns into a style sheet. Browser and body refer to the widget
 * through QPointer, so they can outlive it when Qt deletes it first.
 */
#include "seedling/html_browser.h"

#include <QPointer>
#include <QUrl>

#include "platform/codepage.h"

namespace seedling {

using namespace plat;

namespace {

// A text browser that fetches nothing: no files, no network, no pictures from outside.
class TPageView : public QTextBrowser {
 public:
  explicit TPageView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
  }
  // Qt asks here for what the page refers to, such as pictures; an invalid QVariant means there is
  // no data.
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

bool ParseHtmlColor(const VARIANT& value, QColor& color) {
  if (value.vt == VT_I4) {
    // The low byte is blue, the reverse of a COLORREF: 0x0000FF gives red 0, green 0, blue 255.
    // The top byte is dropped.
    const auto v = uint32_t(value.lVal);
    color = QColor(int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF));
    return true;
  }
  const std::string* text = value.vt == VT_BSTR                ? &value.bstrVal
                            : value.vt == (VT_BSTR | VT_BYREF) ? value.pbstrVal
                                                               : nullptr;
  if (!text || text->empty()) return false;
  // Trimmed first, because the length test below counts characters: "#12" has 3 and is refused.
  // QColor by itself would take further lengths, such as 9 with alpha.
  const QString name = QString::fromStdString(*text).trimmed();
  // Only colour names and "#rrggbb" (or "#rgb"), as a body takes them.
  if (name.startsWith('#') && name.size() != 4 && name.size() != 7) return false;
  if (!QColor::isValidColorName(name)) return false;
  color = QColor::fromString(name);
  return color.isValid();
}

// Counts its own references, starting at 1 for the document that makes it. A holder may keep it
// after the widget is gone; a colour set then is stored and can be read back, but is not shown.
class CHtmlBody final : public IHTMLBodyElement {
 public:
  explicit CHtmlBody(QTextBrowser* widget) : widget_(widget) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHTMLBodyElement) {
      *object = static_cast<IHTMLBodyElement*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) override {
    static const DispatchName kNames[] = {{"bgColor", -501}};
    return LookupDispatchNames(kNames, 1, names, count, ids);
  }
  HRESULT Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    if (id != -501) return DISP_E_MEMBERNOTFOUND;
    if (flags & DISPATCH_PROPERTYPUT) {
      if (params.args.size() != 1) return DISP_E_BADPARAMCOUNT;
      return put_bgColor(params.args[0]);
    }
    // A call without the put flag is taken as a read, so a null result ends in E_POINTER from
    // get_bgColor.
    return get_bgColor(result);
  }
  HRESULT put_bgColor(const VARIANT& value) override {
    QColor color;
    if (!ParseHtmlColor(value, color)) return DISP_E_TYPEMISMATCH;
    color_ = color;
    if (widget_) {
      widget_->setStyleSheet(QString("QTextBrowser { background: %1; }").arg(color.name()));
      widget_->update();
    }
    return S_OK;
  }
  // The text comes from QColor and not from the caller: after "red" it reads "#ff0000".
  HRESULT get_bgColor(VARIANT* value) override {
    if (!value) return E_POINTER;
    *value = VARIANT::Bstr(color_.isValid() ? color_.name().toStdString() : std::string());
    return S_OK;
  }

 private:
  ~CHtmlBody() = default;
  std::atomic<uint32_t> refs_{1};
  QPointer<QTextBrowser> widget_;
  QColor color_;
};

class CHtmlDocument final : public CountedDispatch {
 public:
  explicit CHtmlDocument(QTextBrowser* widget) : body_(new CHtmlBody(widget)) {}
  HRESULT GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) override {
    static const DispatchName kNames[] = {{"body", DISPID_IHTMLDOCUMENT2_BODY}};
    return LookupDispatchNames(kNames, 1, names, count, ids);
  }
  HRESULT Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS&, VARIANT* result) override {
    if (id != DISPID_IHTMLDOCUMENT2_BODY) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & DISPATCH_PROPERTYGET) || !result) return E_INVALIDARG;
    *result = VARIANT::Dispatch(body_);
    return S_OK;
  }

 protected:
  ~CHtmlDocument() override { body_->Release(); }

 private:
  CHtmlBody* body_;
};

CHtmlBrowser* CHtmlBrowser::Create(QWidget* parent, const std::string& htmlGbk) {
  // The page's face, as the CJK serif face of this system.
  static const bool substituted =
      (QFont::insertSubstitution(QString::fromUtf8("宋体"), "Noto Serif CJK SC"), true);
  (void)substituted;
  // Starts with one reference, which passes to the caller.
  auto* browser = new CHtmlBrowser;
  auto* view = new TPageView(parent);
  view->setHtml(QString::fromStdString(GbkToUtf8Lossy(htmlGbk)));
  browser->widget_ = view;
  browser->document_ = new CHtmlDocument(view);
  if (parent) view->setGeometry(parent->rect());
  view->show();
  return browser;
}

// The document may live on if someone else holds it. The widget pointer is null when the parent
// has already deleted the view, and deleting null does nothing.
CHtmlBrowser::~CHtmlBrowser() {
  SetExternal(nullptr);
  if (document_) document_->Release();
  delete widget_.data();
}

HRESULT CHtmlBrowser::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IWebBrowser2) {
    *object = static_cast<IWebBrowser2*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

uint32_t CHtmlBrowser::Release() {
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CHtmlBrowser::GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) {
  static const DispatchName kNames[] = {{"Document", 203}};
  return LookupDispatchNames(kNames, 1, names, count, ids);
}

HRESULT CHtmlBrowser::Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS&, VARIANT* result) {
  if (id != 203) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & DISPATCH_PROPERTYGET) || !result) return E_INVALIDARG;
  *result = VARIANT::Dispatch(document_);
  return S_OK;
}

// On success the caller gets a reference of its own to release.
HRESULT CHtmlBrowser::get_Document(IDispatch** document) {
  if (!document) return E_POINTER;
  *document = document_;
  if (document_) document_->AddRef();
  return document_ ? S_OK : E_FAIL;
}

// The new object is counted before the old one is released, so passing the object already held
// cannot drop it to zero in between. The field is changed before the release, because that may run
// code that comes back here.
void CHtmlBrowser::SetExternal(IDispatch* external) {
  if (external) external->AddRef();
  IDispatch* old = external_;
  external_ = external;
  if (old) old->Release();
}

}  // namespace seedling
