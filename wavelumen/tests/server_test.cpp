/*
 * Loads the built control library as a COM server, calls the registration functions it exports and
 * reads the registry back to see what they wrote or removed. The fixture loads the module and
 * finds both functions before each test and unloads it afterwards; the helpers read under
 * HKEY_CLASSES_ROOT. The tests cover a full round of registering, creating and unregistering, a
 * second registration over an old one, and a registry that cannot be written.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {
namespace {

using namespace plat;
using RegFn = HRESULT (*)();

// Reads the key's default value when value is null. A missing key and a missing value come back as
// different marker texts, so a failed comparison shows which of the two was absent and neither is
// taken for an empty text.
std::string ReadText(const std::string& key, const char* value = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
  std::string text;
  LONG err = RegQueryValueEx(h, value, nullptr, text);
  RegCloseKey(h);
  if (err != ERROR_SUCCESS) return "<no value>";
  // String data is stored with its terminating NUL counted in, as the size() + 1 written further
  // down shows; one is dropped so that the text compares equal to a plain literal.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool KeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// A key that cannot be opened gives an empty list, the same as a key without subkeys.
std::vector<std::string> SubKeys(const std::string& key) {
  std::vector<std::string> names;
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
  char name[256];
  // RegEnumKeyEx takes the buffer's capacity in size and returns the name's length there, so size
  // is set back each round; otherwise a name longer than the one before it would not fit and would
  // end the loop early.
  for (uint32_t i = 0, size = sizeof name; RegEnumKeyEx(h, i, name, &size) == ERROR_SUCCESS;
       ++i, size = sizeof name)
    names.emplace_back(name, size);
  RegCloseKey(h);
  // Sorted so that a comparison with a whole list does not depend on the order of enumeration.
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kTypeLibVersion = "TypeLib\\{F1E4B2A0-E20D-4358-8A79-A060CABE3368}\\1.0";

class Server : public ::testing::Test {
 protected:
  // The library has to be installed before LoadLibrary can find it by name. A failed assertion
  // here skips the test body but not TearDown, which is why TearDown checks module for null.
  void SetUp() override {
    box.InstallProgramFile(WAVELUMEN_LIB, "libWavelumen.so");
    module = LoadLibrary("Wavelumen.dll");
    ASSERT_NE(module, nullptr) << GetModuleLoadError();
    reg = reinterpret_cast<RegFn>(GetProcAddress(module, "DllRegisterServer"));
    unreg = reinterpret_cast<RegFn>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
    // Creating the control by its class makes COM load the server on its own account, apart from
    // the fixture's load; this lets that one go. The sandbox is a member, destroyed after
    // TearDown, so the library's file outlasts both.
    CoFreeUnusedLibraries();
  }
  morvex::test::Sandbox box;
  HMODULE module = nullptr;
  RegFn reg = nullptr;
  RegFn unreg = nullptr;
};

TEST_F(Server, RegistersItselfAndIsCreatedByProgId) {
  ASSERT_EQ(reg(), S_OK);
  const std::string c = "CLSID\\{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}";
  EXPECT_EQ(ReadText(c), "Wavelumen Control");
  EXPECT_EQ(ReadText("WAVELUMEN.WavelumenCtrl.1\\CLSID"), "{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}");
  EXPECT_EQ(ReadText(c + "\\MiscStatus\\1"), "131473");
  EXPECT_EQ(ReadText(c + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ReadText(c + "\\InprocServer32"), GetModuleFileName(module));
  EXPECT_EQ(ReadText(c + "\\TypeLib"), "{F1E4B2A0-E20D-4358-8A79-A060CABE3368}");
  EXPECT_EQ(ReadText("CLSID\\{351A1E79-1C79-4618-A52A-85AFFE63BA5F}"), "Wavelumen Property Page");
  EXPECT_EQ(ReadText("CLSID\\{351A1E79-1C79-4618-A52A-85AFFE63BA5F}\\ProgID"),
            "WAVELUMEN.WavelumenPropPage.1");
  EXPECT_EQ(ReadText("WAVELUMEN.WavelumenPropPage.1\\CLSID"), "{351A1E79-1C79-4618-A52A-85AFFE63BA5F}");
  CLSID page;
  EXPECT_EQ(CLSIDFromProgID("WAVELUMEN.WavelumenPropPage.1", &page), S_OK);
  EXPECT_EQ(page, CLSID_WavelumenPropPage);
  EXPECT_EQ(ReadText(kTypeLibVersion), "Wavelumen ActiveX Control module");
  // The locale's key name is hexadecimal without a prefix: 409 is the 0x409 passed to
  // GetIDsOfNames and Invoke below.
  EXPECT_EQ(ReadText(std::string(kTypeLibVersion) + "\\409\\win32"), GetModuleFileName(module));
  EXPECT_EQ(ReadText("Interface\\{AE6CBB51-100B-4669-917D-705AF91F5DC7}"), "_DWavelumen");
  EXPECT_EQ(ReadText("Component Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", "409"),
            "Controls safely initializable from persistent data!");
  EXPECT_EQ(ReadText("Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "409"),
            "Controls safely scriptable!");
  EXPECT_TRUE(KeyExists(c + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(KeyExists(c + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));

  CLSID clsid;
  // Written in lower case on purpose: the key was registered as WAVELUMEN.WavelumenCtrl.1, and the
  // lookup has to ignore case.
  ASSERT_EQ(CLSIDFromProgID("wavelumen.wavelumenctrl.1", &clsid), S_OK);
  IDispatch* disp = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  const char* name = "Default";
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(&name, 1, 0x409, &id), S_OK);
  EXPECT_EQ(id, 22);
  DISPPARAMS none;
  VARIANT version;
  EXPECT_EQ(disp->Invoke(DISPID_GetVersion, 0x409, DISPATCH_METHOD, none, &version), S_OK);
  EXPECT_EQ(version.bstrVal, "01");
  auto canUnload = reinterpret_cast<RegFn>(GetProcAddress(module, "DllCanUnloadNow"));
  // A living control keeps the module from being unloaded. Release returning 0 shows that the last
  // reference is gone, and only then may the answer turn to S_OK.
  EXPECT_EQ(canUnload(), S_FALSE);
  EXPECT_EQ(disp->Release(), 0u);
  EXPECT_EQ(canUnload(), S_OK);

  ASSERT_EQ(unreg(), S_OK);
  EXPECT_FALSE(KeyExists(c));
  EXPECT_FALSE(KeyExists("WAVELUMEN.WavelumenCtrl.1"));
  EXPECT_FALSE(KeyExists("WAVELUMEN.WavelumenPropPage.1"));
  EXPECT_FALSE(KeyExists("CLSID\\{351A1E79-1C79-4618-A52A-85AFFE63BA5F}"));
  EXPECT_FALSE(KeyExists("Interface\\{AE6CBB51-100B-4669-917D-705AF91F5DC7}"));
  // Component categories are shared by all controls on a machine, so unregistering this one leaves
  // the category key in place.
  EXPECT_TRUE(KeyExists("Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  IUnknown* none2 = nullptr;
  // The module is still loaded at this point, yet creation fails: the class is found through the
  // registry, not through what is in memory.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IUnknown, reinterpret_cast<void**>(&none2)),
            REGDB_E_CLASSNOTREG);
}

// A machine where an earlier build registered the library under the neutral locale (0), and a
// reinstall that registers twice: one registration remains, under 409, naming this module.
TEST_F(Server, RegisteringAgainLeavesOneTypeLibraryRegistration) {
  const std::string version = kTypeLibVersion;
  HKEY old = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, (version + "\\0\\win32").c_str(), 0, KEY_WRITE, &old),
            ERROR_SUCCESS);
  const std::string oldPath = "/opt/earlier/libWavelumen.so";
  RegSetValueEx(old, nullptr, REG_SZ, reinterpret_cast<const uint8_t*>(oldPath.c_str()),
                uint32_t(oldPath.size() + 1));
  RegCloseKey(old);
  ASSERT_EQ(ReadText(version + "\\0\\win32"), oldPath);
  for (int time = 1; time <= 2; ++time) {
    ASSERT_EQ(reg(), S_OK) << time;
    // The exact list also proves that the old "0" locale key is gone, not just that 409 was added.
    // The second round shows that repeating the registration changes nothing.
    EXPECT_EQ(SubKeys(version), (std::vector<std::string>{"409", "FLAGS", "HELPDIR"})) << time;
    EXPECT_EQ(SubKeys(version + "\\409"), std::vector<std::string>{"win32"}) << time;
    EXPECT_EQ(ReadText(version + "\\409\\win32"), GetModuleFileName(module)) << time;
  }
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_FALSE(KeyExists("TypeLib\\{F1E4B2A0-E20D-4358-8A79-A060CABE3368}"));
}

TEST_F(Server, AnUnwritableHiveFailsAtTheTypeLibrary) {
  // "plain" is an ordinary file, so no folder can be made beneath it whatever the user's rights.
  box.WriteFile("plain", "x");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = getenv("MORVEX_REGISTRY_DIR");
  setenv("MORVEX_REGISTRY_DIR", box.Path("plain/registry").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // An EXPECT rather than an ASSERT, so that the variable is restored below even when the result
  // differs.
  EXPECT_EQ(reg(), SELFREG_E_TYPELIB);
  setenv("MORVEX_REGISTRY_DIR", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace wavelumen
