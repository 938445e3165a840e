#pragma once
// LiteHtmlInstall: the control a web page embeds after the accelerator was installed. It shows
// its own page (the install message) in a browser inside its rectangle, and lets the page's
// script colour the page's body through OnClick.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/com.h"
#include "seedling/html_browser.h"

namespace seedling {

inline const plat::CLSID CLSID_LiteHtmlInstall = plat::MakeGuid("{F6119B33-74FB-42C8-862E-FA3A5AAB9F5A}");
inline const plat::IID IID_ILiteHtmlInstall = plat::MakeGuid("{8DA54A76-45FA-4771-BA5C-46E276B1FEB9}");
inline const plat::IID IID_ILiteHtmlInstallUI = plat::MakeGuid("{11886B58-31D8-4DE9-9068-13F06CDC3780}");
inline const plat::GUID LIBID_SEEDLINGLib = plat::MakeGuid("{CA936943-8CCD-4DBA-968A-6992B4BE8E68}");
inline constexpr plat::DISPID DISPID_OnClick = 0x60020000;
inline constexpr const char* kProgId = "Seedling.LiteHtmlInstall.1";
inline constexpr const char* kVersionIndependentProgId = "Seedling.LiteHtmlInstall";
inline constexpr const char* kClassName = "LiteHtmlInstall Class";
inline constexpr uint32_t kMiscStatus = 131473;

// The page of the server's resources, GBK; none when it is withheld (tests replace it).
std::optional<std::string> InstallPage();
void SetInstallPageForTests(std::function<std::optional<std::string>()> page);

// The page's interface: OnClick(body, colour).
struct ILiteHtmlInstallUI : plat::IDispatch {
  virtual plat::HRESULT OnClick(plat::IDispatch* pdispBody, const plat::VARIANT& varColor) = 0;

 protected:
  ~ILiteHtmlInstallUI() = default;
};

class CLiteHtmlInstall final : public ILiteHtmlInstallUI,
                               public plat::IObjectSafety,
                               public plat::IInPlaceControl {
 public:
  CLiteHtmlInstall();
  CLiteHtmlInstall(const CLiteHtmlInstall&) = delete;
  CLiteHtmlInstall& operator=(const CLiteHtmlInstall&) = delete;

  plat::HRESULT QueryInterface(const plat::IID& iid, void** object) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;
  plat::HRESULT GetIDsOfNames(const char* const* names, uint32_t count, plat::LCID lcid,
                              plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, plat::LCID lcid, uint16_t flags, plat::DISPPARAMS& params,
                       plat::VARIANT* result) override;
  plat::HRESULT OnClick(plat::IDispatch* pdispBody, const plat::VARIANT& varColor) override;
  plat::HRESULT GetInterfaceSafetyOptions(const plat::IID& iid, uint32_t* supported,
                                          uint32_t* enabled) override;
  plat::HRESULT SetInterfaceSafetyOptions(const plat::IID& iid, uint32_t mask, uint32_t enabled) override;
  // Makes the control's window in the host's and the browser in it; E_FAIL when the page, the
  // external object or the browser could not be had.
  plat::HRESULT InPlaceActivate(void* hostWidget, plat::HWND hostWindow) override;
  plat::HRESULT Close() override;

  plat::HWND Window() const { return window_; }
  IWebBrowser2* Browser() const { return browser_; }
  static int LiveObjects();

 private:
  ~CLiteHtmlInstall();
  static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
  // The window's creation steps: -1 when one fails.
  plat::LRESULT OnCreate();
  void OnDestroy();

  std::atomic<uint32_t> refs_{1};
  plat::HWND window_;
  void* hostWidget_ = nullptr;
  CHtmlBrowser* page_ = nullptr;
  IWebBrowser2* browser_ = nullptr;
  uint32_t safety_ = 0;
};

}  // namespace seedling
