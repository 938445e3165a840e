#pragma once
// The browser the install control shows its page in: a text browser widget that runs no script
// and loads nothing from outside, answering IWebBrowser2; its document's body answers
// IHTMLBodyElement, whose background colour scripts and the control set.
#include <QPointer>
#include <QTextBrowser>
#include <atomic>
#include <string>

#include "platform/com.h"

namespace seedling {

inline const plat::IID IID_IWebBrowser2 = plat::MakeGuid("{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}");
inline const plat::IID IID_IHTMLBodyElement = plat::MakeGuid("{3050F1D8-98B5-11CF-BB82-00AA00BDCE0B}");
// The document's body property.
inline constexpr plat::DISPID DISPID_IHTMLDOCUMENT2_BODY = 1004;

struct IHTMLBodyElement : plat::IDispatch {
  // Names ("red"), "#rrggbb" and integers (0xRRGGBB); DISP_E_TYPEMISMATCH for anything else.
  virtual plat::HRESULT put_bgColor(const plat::VARIANT& color) = 0;
  // "#rrggbb", or an empty text while none is set.
  virtual plat::HRESULT get_bgColor(plat::VARIANT* color) = 0;

 protected:
  ~IHTMLBodyElement() = default;
};

struct IWebBrowser2 : plat::IDispatch {
  virtual plat::HRESULT get_Document(plat::IDispatch** document) = 0;

 protected:
  ~IWebBrowser2() = default;
};

class CHtmlBody;
class CHtmlDocument;

// The widget and the browser object in one: the object lives as long as it is referenced, the
// widget belongs to its parent (the object lets go of it when the widget goes first).
class CHtmlBrowser final : public IWebBrowser2 {
 public:
  // Shows `htmlGbk` (the page's bytes in the system code page) in a widget under `parent`.
  static CHtmlBrowser* Create(QWidget* parent, const std::string& htmlGbk);

  plat::HRESULT QueryInterface(const plat::IID& iid, void** object) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;
  plat::HRESULT GetIDsOfNames(const char* const* names, uint32_t count, plat::LCID lcid,
                              plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, plat::LCID lcid, uint16_t flags, plat::DISPPARAMS& params,
                       plat::VARIANT* result) override;
  plat::HRESULT get_Document(plat::IDispatch** document) override;

  // The page's window.external: held (one reference) until replaced or cleared.
  void SetExternal(plat::IDispatch* external);
  plat::IDispatch* External() const { return external_; }
  QTextBrowser* Widget() const { return widget_.data(); }

 private:
  CHtmlBrowser() = default;
  ~CHtmlBrowser();

  std::atomic<uint32_t> refs_{1};
  QPointer<QTextBrowser> widget_;
  CHtmlDocument* document_ = nullptr;
  plat::IDispatch* external_ = nullptr;
};

// A colour as the body's bgColor takes it; false when the value is none.
bool ParseHtmlColor(const plat::VARIANT& value, QColor& color);

}  // namespace seedling
