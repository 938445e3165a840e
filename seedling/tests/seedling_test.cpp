// The install control: its registration leaves the hive as it found it, its page shown in a
// browser offscreen, OnClick colouring the body, creation refused without the page, and the
// page and the control letting go of each other when the window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "seedling/lite_html_install.h"
#include "testing/fixture_cache.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "wavelumen/tests/host_windows.h"

// LeakSanitizer looks this function up by name. Leaks whose stack passes through fontconfig or
// D-Bus are left out of its report.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace seedling {
namespace {

using namespace plat;
namespace fs = std::filesystem;

// QApplication keeps references to argc and argv, so these are static. The object is shared by the
// tests and is not deleted.
QApplication& App() {
  static int argc = 1;
  static char name[] = "seedling_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Every hive file's bytes.
std::map<std::string, std::string> Hives(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[e.path().filename().string()] = s.str();
  }
  return out;
}

std::string ClassesText(const std::string& key, const char* value = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<none>";
  std::string data;
  uint32_t type = 0;
  const LONG err = RegQueryValueEx(h, value, &type, data);
  RegCloseKey(h);
  if (err != ERROR_SUCCESS) return "<key only>";
  // Cut at the first zero, since the stored data includes its terminator.
  return std::string(data.c_str());
}

TEST(SeedlingServer, RegisterThenUnregisterLeavesTheHiveAsItWas) {
  morvex::test::Sandbox box;
  // Another control is registered already: the common keys exist.
  for (const char* key :
       {"CLSID\\{00000000-1111-2222-3333-444444444444}", "TypeLib", "Interface", "Some.Other.1\\CLSID"}) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  // Taken with the other control's keys in place, so the final comparison also fails if
  // unregistering removes a shared parent key.
  const auto before = Hives(box.RegistryDir());
  HMODULE server = LoadLibrary("seedling.dll");
  // Shows that the later load finds the library put into the sandbox and not one from elsewhere.
  ASSERT_EQ(server, nullptr) << "not installed yet";
  box.InstallProgramFile(SEEDLING_LIB, "libSeedling.so");
  server = LoadLibrary("seedling.dll");
  ASSERT_NE(server, nullptr) << GetModuleLoadError();
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(server, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(server, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);
  const std::string clsid = "CLSID\\{F6119B33-74FB-42C8-862E-FA3A5AAB9F5A}";
  const std::string module =
      morvex::test::GbkPath(box.ProgramDir() / "libSeedling.so");  // registry texts are GBK
  struct Row {
    std::string key;
    const char* value;
    std::string text;
  };
  // The two Implemented Categories rows are written after the registry script, which deletes the
  // class key; they would be missing if that order were turned round.
  const Row rows[] = {
      {"Seedling.LiteHtmlInstall.1", nullptr, "LiteHtmlInstall Class"},
      {"Seedling.LiteHtmlInstall\\CurVer", nullptr, "Seedling.LiteHtmlInstall.1"},
      {"Seedling.LiteHtmlInstall\\CLSID", nullptr, "{F6119B33-74FB-42C8-862E-FA3A5AAB9F5A}"},
      {clsid + "\\VersionIndependentProgID", nullptr, "Seedling.LiteHtmlInstall"},
      {clsid + "\\InprocServer32", nullptr, module},
      {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {clsid + "\\ToolboxBitmap32", nullptr, module + ", 101"},
      {clsid + "\\MiscStatus\\1", nullptr, "131473"},
      {clsid + "\\Insertable", nullptr, "<key only>"},
      {clsid + "\\Programmable", nullptr, "<key only>"},
      {clsid + "\\TypeLib", nullptr, "{CA936943-8CCD-4DBA-968A-6992B4BE8E68}"},
      {clsid + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", nullptr, "<key only>"},
      {clsid + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", nullptr, "<key only>"},
      {"TypeLib\\{CA936943-8CCD-4DBA-968A-6992B4BE8E68}\\1.0", nullptr, "Seedling 1.0 Type Library"},
      {"TypeLib\\{CA936943-8CCD-4DBA-968A-6992B4BE8E68}\\1.0\\409\\win32", nullptr, module},
      {"Interface\\{11886B58-31D8-4DE9-9068-13F06CDC3780}", nullptr, "ILiteHtmlInstallUI"},
  };
  for (const Row& r : rows) EXPECT_EQ(ClassesText(r.key, r.value), r.text) << r.key;
  // Found by its ProgID and made through its class object.
  CLSID found;
  ASSERT_EQ(CLSIDFromProgID("Seedling.LiteHtmlInstall.1", &found), S_OK);
  IDispatch* control = nullptr;
  ASSERT_EQ(CoCreateInstance(found, nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)), S_OK);
  // Gives back the test's reference, so that this control does not keep the library in use.
  control->Release();
  // Registering twice writes the same rows.
  ASSERT_EQ(reg(), S_OK);
  ASSERT_EQ(unreg(), S_OK);
  // Whole files are compared, so a leftover key or value shows up even if no row above names it.
  EXPECT_EQ(Hives(box.RegistryDir()), before);
  EXPECT_EQ(unreg(), S_OK);
  CoFreeUnusedLibraries();
}

// A control made in this process, activated in a host widget offscreen.
class SeedlingControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The colour test reads the pixel at (300, 100), which must lie inside this size.
    host.resize(320, 120);
    host.show();
    control = new CLiteHtmlInstall;
  }
  // Close breaks the circle between page and control, so the test's reference is the last one and
  // Release returns 0. The null source brings back the built-in page for the next test.
  void TearDown() override {
    control->Close();
    EXPECT_EQ(control->Release(), 0u);
    SetInstallPageForTests(nullptr);
  }
  // Goes through Invoke as a script would. The result is borrowed: the document's own reference
  // keeps the body alive, so use it before the control is closed.
  IDispatch* Body() {
    IDispatch* document = nullptr;
    EXPECT_EQ(control->Browser()->get_Document(&document), S_OK);
    DISPPARAMS none;
    VARIANT body;
    EXPECT_EQ(document->Invoke(1004, 0, DISPATCH_PROPERTYGET, none, &body), S_OK);
    document->Release();
    return body.pdispVal;
  }
  QImage Grab(const std::string& name) {
    QApplication::processEvents();
    // RGB32 pixels can be compared directly with qRgb values.
    QImage image = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const fs::path dir = morvex::test::BuildCacheDir().parent_path() / "test-output";
    fs::create_directories(dir);
    image.save(QString::fromStdString((dir / name).string()));
    return image;
  }

  // Declared before the host, because members are built in order and a QWidget needs a
  // QApplication to exist.
  QApplication& app = App();
  wavelumen::test::HostWindows windows;
  QWidget host;
  CLiteHtmlInstall* control = nullptr;
};

TEST_F(SeedlingControl, ShowsItsPageAndOnClickColoursTheBody) {
  ASSERT_EQ(control->InPlaceActivate(&host, windows.host), S_OK);
  // The view sits below the site widget and not directly under the host; findChild searches the
  // whole tree.
  auto* view = host.findChild<QTextBrowser*>();
  ASSERT_NE(view, nullptr);
  // The line break before the message leaves an empty first line, which trimmed removes.
  EXPECT_EQ(view->toPlainText().trimmed().toStdString(), "Rivlo已经安装成功！");
  EXPECT_EQ(view->size(), host.size());
  Grab("seedling_page.png");

  IDispatch* body = Body();
  ASSERT_NE(body, nullptr);
  // Something that is a dispatch object but no body.
  struct Other : CountedDispatch {
    HRESULT GetIDsOfNames(const char* const*, uint32_t, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, LCID, uint16_t, DISPPARAMS&, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
  };
  auto* other = new Other;
  struct Case {
    VARIANT body;
    VARIANT color;
    std::string want;  // the body's colour afterwards
  };
  // The rows run in order on one body, so a row can depend on those before it. The first three do
  // not reach the body and leave it without a colour; the last two are refused and keep the blue
  // that 0x0000ff set.
  const Case cases[] = {
      {VARIANT(), VARIANT::Bstr("red"), ""},
      {VARIANT::Dispatch(nullptr), VARIANT::Bstr("red"), ""},
      {VARIANT::Dispatch(other), VARIANT::Bstr("red"), ""},
      {VARIANT::Dispatch(body), VARIANT::Bstr("red"), "#ff0000"},
      {VARIANT::Dispatch(body), VARIANT::Bstr("#00ff00"), "#00ff00"},
      {VARIANT::Dispatch(body), VARIANT::I4(0x0000ff), "#0000ff"},
      // Not a colour: the body keeps its own.
      {VARIANT::Dispatch(body), VARIANT::Dispatch(other), "#0000ff"},
      {VARIANT::Dispatch(body), VARIANT::Bstr("#12"), "#0000ff"},
  };
  for (const Case& c : cases) {
    DISPPARAMS params;
    params.args = {c.body, c.color};
    // S_OK also for refused colours, because OnClick does not pass the body's answer on.
    EXPECT_EQ(control->Invoke(DISPID_OnClick, 0, DISPATCH_METHOD, params, nullptr), S_OK);
    VARIANT now;
    static_cast<IHTMLBodyElement*>(body)->get_bgColor(&now);
    EXPECT_EQ(now.bstrVal, c.want) << c.color.vt << " " << c.color.bstrVal;
  }
  other->Release();
  const QImage image = Grab("seedling_page_blue.png");
  // Near the lower right corner of the 320 by 120 host; blue here shows that the colour was really
  // painted and not just stored.
  EXPECT_EQ(image.pixel(300, 100), qRgb(0, 0, 255));
  // By name, as a page's script calls it.
  const char* name = "onclick";
  DISPID id = 0;
  // The name differs in case from the table's "OnClick", so the lookup has to ignore case.
  EXPECT_EQ(control->GetIDsOfNames(&name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, DISPID_OnClick);
}

TEST_F(SeedlingControl, ThePageAndTheControlLetGoOfEachOtherWhenTheWindowGoes) {
  ASSERT_EQ(control->InPlaceActivate(&host, windows.host), S_OK);
  // The page's external object holds the control.
  EXPECT_EQ(control->AddRef(), 3u);
  // Three were counted: the test's own reference, the page's and the one just added, which goes
  // back here.
  control->Release();
  const HWND window = control->Window();
  ASSERT_TRUE(IsWindow(window));
  IWebBrowser2* browser = control->Browser();
  // This third reference outlasts Close, which gives back the two that the control holds, so the
  // test's Release below returns 0.
  browser->AddRef();
  control->Close();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(control->Browser(), nullptr);
  // The test's reference and the new one; the page's is gone.
  EXPECT_EQ(control->AddRef(), 2u);
  control->Release();
  // The browser, still held here, no longer holds the control.
  EXPECT_EQ(browser->Release(), 0u);
  EXPECT_EQ(host.findChild<QTextBrowser*>(), nullptr);
}

TEST_F(SeedlingControl, CreationFailsWhenThePageIsWithheld) {
  // A source that returns no value withholds the page; a null source would mean the built-in one.
  SetInstallPageForTests([] { return std::optional<std::string>(); });
  // OnCreate answers -1 for the missing page, so no window comes out of CreateWindowEx.
  EXPECT_EQ(control->InPlaceActivate(&host, windows.host), E_FAIL);
  EXPECT_FALSE(control->Window());
  // The page is fetched before the site widget is made, so nothing is left in the host.
  EXPECT_EQ(host.findChild<QTextBrowser*>(), nullptr);
  EXPECT_EQ(control->AddRef(), 2u);
  control->Release();
}

}  // namespace
}  // namespace seedling
