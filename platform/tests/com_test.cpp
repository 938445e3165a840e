/*
 * Checks the COM layer from the bottom up: GUID text, VARIANT conversion and member-name lookup
 * first, then class creation, registration, property bags and the persisted stream form. Creation
 * tests install a server library in a sandbox, write its rows with RegisterControlClass, and let
 * CoCreateInstance find the module through them. Registration tests read HKEY_CLASSES_ROOT back
 * with ReadText for values and DumpKeys for the exact set of keys. Several outputs start with a
 * marker value, so an untouched or cleared one can be told apart.
 */
#include "platform/com.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "platform/com_persist.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

using namespace plat;

// The first two match the factories in com_server_module.cpp. The third has none there, so it can
// be registered to that server and still fail with CLASS_E_CLASSNOTAVAILABLE.
const CLSID kCounterClass = MakeGuid("{6A1C7E10-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
const CLSID kBrokenClass = MakeGuid("{6A1C7E11-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
const CLSID kUnknownClass = MakeGuid("{6A1C7E12-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");

TEST(Guids, TextFormsRoundTripAndMalformedOnesAreRefused) {
  GUID g;
  ASSERT_TRUE(GuidFromString("{7dd95801-9882-11cf-9fa9-00aa006c42c4}", g));
  EXPECT_EQ(g, CATID_SafeForScripting);
  EXPECT_EQ(GuidToString(g), "{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  // Each bad text breaks the form in its own way. In the last one the final dash is only moved, so
  // the length is still 38 and a check of length and braces alone would accept it.
  for (const char* bad :
       {"", "{}", "7DD95801-9882-11CF-9FA9-00AA006C42C4", "{7DD95801-9882-11CF-9FA9-00AA006C42C4",
        "{7DD95801-9882-11CF-9FA9-00AA006C42C4}x", "{7DD9580G-9882-11CF-9FA9-00AA006C42C4}",
        "{7DD95801_9882-11CF-9FA9-00AA006C42C4}", "{7DD95801-9882-11CF-9FA900AA-006C42C4}"}) {
    GUID keep = IID_IUnknown;
    EXPECT_FALSE(GuidFromString(bad, keep)) << bad;
    EXPECT_EQ(keep, IID_IUnknown) << bad;
  }
}

TEST(Variants, ChangeTypeBetweenTheControlsTypes) {
  // Only the field that belongs to vt is compared; the other columns are fillers. When hr is an
  // error, none of them is looked at.
  struct Case {
    VARIANT in;
    uint16_t vt;
    HRESULT hr;
    int32_t i4;
    double r8;
    VARIANT_BOOL b;
    std::string text;
  };
  std::string byRef = "42";
  // Text that is no number is a type mismatch, while "1e300" is a number too big for 32 bits and
  // gets a code of its own. VARIANT_TRUE is -1, so Bool(true) becomes -1 as VT_I4.
  const std::vector<Case> cases = {
      {VARIANT::Bstr("123"), VT_I4, S_OK, 123, 0, 0, ""},
      {VARIANT::Bstr(" -7 "), VT_I4, S_OK, -7, 0, 0, ""},
      {VARIANT::Bstr("12.5"), VT_R8, S_OK, 0, 12.5, 0, ""},
      {VARIANT::Bstr("True"), VT_BOOL, S_OK, 0, 0, VARIANT_TRUE, ""},
      {VARIANT::Bstr("false"), VT_BOOL, S_OK, 0, 0, VARIANT_FALSE, ""},
      {VARIANT::Bstr("-1"), VT_BOOL, S_OK, 0, 0, VARIANT_TRUE, ""},
      {VARIANT::Bstr("12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, 0, ""},
      {VARIANT::Bstr(""), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, 0, ""},
      {VARIANT::Bstr("1e300"), VT_I4, Hr(0x8002000Au), 0, 0, 0, ""},
      {VARIANT::Bstr("nan"), VT_R8, DISP_E_TYPEMISMATCH, 0, 0, 0, ""},
      {VARIANT::BstrRef(&byRef), VT_I4, S_OK, 42, 0, 0, ""},
      {VARIANT::BstrRef(nullptr), VT_I4, E_POINTER, 0, 0, 0, ""},
      {VARIANT::R8(2.5), VT_I4, S_OK, 2, 0, 0, ""},  // rounds half to even
      {VARIANT::R8(3.5), VT_I4, S_OK, 4, 0, 0, ""},
      {VARIANT::Bool(true), VT_I4, S_OK, -1, 0, 0, ""},
      {VARIANT::I4(5), VT_BOOL, S_OK, 0, 0, VARIANT_TRUE, ""},
      {VARIANT::I4(5), VT_BSTR, S_OK, 0, 0, 0, "5"},
      {VARIANT::R8(12.5), VT_BSTR, S_OK, 0, 0, 0, "12.5"},
      {VARIANT::Bool(false), VT_BSTR, S_OK, 0, 0, 0, "False"},
      {VARIANT::I4(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, 0, 0, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    VARIANT out;
    EXPECT_EQ(VariantChangeType(out, c.in, c.vt), c.hr) << "case " << i;
    if (c.hr != S_OK) continue;
    EXPECT_EQ(out.vt, c.vt) << "case " << i;
    if (c.vt == VT_I4) {
      EXPECT_EQ(out.lVal, c.i4) << "case " << i;
    }
    if (c.vt == VT_R8) {
      EXPECT_EQ(out.dblVal, c.r8) << "case " << i;
    }
    if (c.vt == VT_BOOL) {
      EXPECT_EQ(out.boolVal, c.b) << "case " << i;
    }
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(out.bstrVal, c.text) << "case " << i;
    }
  }
}

TEST(DispatchNames, ResolvedWithoutCaseAndNamedArgumentsAreUnknown) {
  const DispatchName table[] = {{"Default", 22}, {"URL", 7}};
  DISPID id = 0;
  const char* names[] = {"default"};
  EXPECT_EQ(LookupDispatchNames(table, 2, names, 1, &id), S_OK);
  EXPECT_EQ(id, 22);
  names[0] = "url";
  EXPECT_EQ(LookupDispatchNames(table, 2, names, 1, &id), S_OK);
  EXPECT_EQ(id, 7);
  names[0] = "DefaultPlay";
  EXPECT_EQ(LookupDispatchNames(table, 2, names, 1, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // In GetIDsOfNames the first name is the member and the rest are its arguments. The table knows
  // no argument names, so the call fails as a whole, yet the member's id 7 is still filled in.
  const char* withArg[] = {"URL", "urlSource"};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(LookupDispatchNames(table, 2, withArg, 2, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

// Every key below HKCR, as paths.
void DumpKeys(HKEY root, const std::string& path, std::set<std::string>& out) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  std::vector<std::string> children;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    // Set anew for each child because RegEnumKeyEx uses it both ways: buffer size going in, name
    // length coming out.
    uint32_t cch = sizeof name;
    if (RegEnumKeyEx(key, i, name, &cch) != ERROR_SUCCESS) break;
    children.emplace_back(name, cch);
  }
  // The names are collected first and the handle closed before going deeper, so however deep the
  // tree is, one key is open at a time.
  RegCloseKey(key);
  for (const auto& c : children) {
    std::string sub = path.empty() ? c : path + "\\" + c;
    out.insert(sub);
    DumpKeys(root, sub, out);
  }
}

// Returns the text, or a marker in angle brackets that tells a failed comparison its cause. A null
// value name reads the key's default value.
std::string ReadText(const std::string& key, const char* value = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
  std::string text;
  uint32_t type = 0;
  LONG err = RegQueryValueEx(h, value, &type, text);
  RegCloseKey(h);
  if (err != ERROR_SUCCESS) return "<no value>";
  if (type != REG_SZ) return "<type>";
  // REG_SZ data may be stored with its terminating NUL, which would make the std::string differ
  // from an equal literal.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    box.InstallProgramFile(COM_SERVER_LIB, "libComServer.so");
    serverPath = GetProgramDir() + "ComServer.dll";
  }
  // The ASSERT in here ends only this helper, not the calling test, which would go on without the
  // class.
  void Register(const CLSID& clsid, const std::string& progId, const std::string& module) {
    ControlClassRows rows;
    rows.clsid = clsid;
    rows.name = "Counter";
    rows.progId = progId;
    rows.modulePath = module;
    ASSERT_EQ(RegisterControlClass(rows), S_OK);
  }
  morvex::test::Sandbox box;
  std::string serverPath;
};

TEST_F(Com, CreatedByProgIdInAnyCaseAndCountedUntilTheLastRelease) {
  Register(kCounterClass, "Morvex.Counter.1", serverPath);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID("MORVEX.counter.1", &clsid), S_OK);
  EXPECT_EQ(clsid, kCounterClass);
  ASSERT_EQ(CLSIDFromString("{6a1c7e10-2b3d-4e5f-8a9b-0c1d2e3f4a5b}", &clsid), S_OK);

  IDispatch* disp = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  ASSERT_NE(disp, nullptr);
  // Loading the same path gives the copy CoCreateInstance uses, so both see one counter. This
  // extra hold keeps live callable when no object is left, until the FreeLibrary at the end.
  HMODULE server = LoadLibrary(serverPath);
  ASSERT_NE(server, nullptr);
  auto live = reinterpret_cast<int (*)()>(GetProcAddress(server, "ComServerLiveObjects"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live(), 1);

  const char* names[] = {"aDd"};
  DISPID add = 0;
  ASSERT_EQ(disp->GetIDsOfNames(names, 1, 0x409, &add), S_OK);
  DISPPARAMS params;
  params.args.push_back(VARIANT::Bstr("5"));
  EXPECT_EQ(disp->Invoke(add, 0x409, DISPATCH_METHOD, params, nullptr), S_OK);
  // params now holds two arguments, so the call is refused before adding anything, and the count
  // read below is still 5.
  params.args.push_back(VARIANT::I4(1));
  EXPECT_EQ(disp->Invoke(add, 0x409, DISPATCH_METHOD, params, nullptr), DISP_E_BADPARAMCOUNT);
  DISPPARAMS none;
  VARIANT count;
  EXPECT_EQ(disp->Invoke(1, 0x409, DISPATCH_PROPERTYGET, none, &count), S_OK);
  EXPECT_EQ(count.lVal, 5);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  void* nothing = reinterpret_cast<void*>(1);
  EXPECT_EQ(disp->QueryInterface(IID_IClassFactory, &nothing), E_NOINTERFACE);
  EXPECT_EQ(nothing, nullptr);
  // Creation gave one reference and QueryInterface a second, so this leaves 1 and the release
  // through unknown reaches 0.
  EXPECT_EQ(disp->Release(), 1u);
  EXPECT_EQ(live(), 1);     // still held through IUnknown
  CoFreeUnusedLibraries();  // the server stays while an object lives
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(live(), 0);
  FreeLibrary(server);
  CoFreeUnusedLibraries();
}

TEST_F(Com, CreationFailuresNameTheirCause) {
  // The module tests' probe loads but exports no class objects.
  box.InstallProgramFile(PLATFORM_PROBE_LIB, "libNoExport.so");
  const CLSID noExport = MakeGuid("{6A1C7E13-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
  const CLSID missing = MakeGuid("{6A1C7E14-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
  Register(kCounterClass, "", serverPath);
  Register(kBrokenClass, "Morvex.Broken", serverPath);
  Register(kUnknownClass, "", serverPath);
  Register(noExport, "", "NoExport.dll");
  Register(missing, "", "Missing.dll");
  struct Case {
    CLSID clsid;
    HRESULT hr;
  };
  const CLSID unregistered = MakeGuid("{6A1C7E15-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
  // Creation can stop at each step: no registry rows (unregistered), no module file (missing), no
  // DllGetClassObject in it (noExport), no factory for the class (kUnknownClass), or a factory
  // that fails, whose own code is passed through (kBrokenClass).
  for (const Case& c : {Case{kBrokenClass, E_OUTOFMEMORY}, Case{kUnknownClass, CLASS_E_CLASSNOTAVAILABLE},
                        Case{noExport, CO_E_ERRORINDLL}, Case{missing, CO_E_DLLNOTFOUND},
                        Case{unregistered, REGDB_E_CLASSNOTREG}}) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, IID_IUnknown, &object), c.hr) << GuidToString(c.clsid);
    EXPECT_EQ(object, nullptr);
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID("Morvex.Nothing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString("{6A1C7E15-2B3D}", &clsid), CO_E_CLASSSTRING);
  // A ProgID whose CLSID text is no GUID.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "Morvex.Bad\\CLSID", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const char text[] = "{not a guid}";
  RegSetValueEx(key, nullptr, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text);
  RegCloseKey(key);
  EXPECT_EQ(CLSIDFromProgID("Morvex.Bad", &clsid), CO_E_CLASSSTRING);
  // Serves only as a non-null outer pointer. No object is behind it, so CoCreateInstance has to
  // refuse before calling through it.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&clsid);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(kCounterClass, outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  CoFreeUnusedLibraries();
}

TEST_F(Com, RegistrationWritesWindowsRowsAndUnregistrationRemovesThem) {
  const CLSID clsid = MakeGuid("{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}");
  const GUID lib = MakeGuid("{F1E4B2A0-E20D-4358-8A79-A060CABE3368}");
  const IID itf = MakeGuid("{AE6CBB51-100B-4669-917D-705AF91F5DC7}");
  ControlClassRows rows;
  rows.clsid = clsid;
  rows.name = "Sample Control";
  rows.progId = "SAMPLE.SampleCtrl.1";
  rows.modulePath = "/opt/bin/libSample.so";
  rows.control = true;
  rows.miscStatus = 131473;
  rows.typeLib = lib;
  TypeLibRows typeLib;
  typeLib.libId = lib;
  typeLib.helpString = "Sample module";
  typeLib.lcid = 0;
  typeLib.modulePath = rows.modulePath;
  typeLib.interfaces = {{itf, "_DSample"}};
  ASSERT_EQ(RegisterTypeLib(typeLib), S_OK);
  ASSERT_EQ(RegisterControlClass(rows), S_OK);
  // The description is longer than what is kept: of 200 characters the row below expects 127. The
  // locale 0x409 becomes the value name "409", in hex without a prefix.
  ASSERT_EQ(RegisterCategory(CATID_SafeForScripting, 0x409, std::string(200, 'd')), S_OK);
  ASSERT_EQ(RegisterClassImplCategory(clsid, CATID_SafeForScripting), S_OK);

  const std::string c = "CLSID\\{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}";
  const std::string t = "TypeLib\\{F1E4B2A0-E20D-4358-8A79-A060CABE3368}";
  const std::string i = "Interface\\{AE6CBB51-100B-4669-917D-705AF91F5DC7}";
  const std::string cat = "Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
  struct Row {
    std::string key;
    const char* value;
    std::string text;
  };
  // Some rows are derived from the input: lcid 0 is the key between 1.0 and win32, HELPDIR is the
  // module path cut after its last slash, and ToolboxBitmap32 is the module path with ", 1" added.
  const std::vector<Row> expected = {
      {c, nullptr, "Sample Control"},
      {c + "\\InprocServer32", nullptr, "/opt/bin/libSample.so"},
      {c + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {c + "\\ProgID", nullptr, "SAMPLE.SampleCtrl.1"},
      {c + "\\Control", nullptr, ""},
      {c + "\\ToolboxBitmap32", nullptr, "/opt/bin/libSample.so, 1"},
      {c + "\\MiscStatus", nullptr, "0"},
      {c + "\\MiscStatus\\1", nullptr, "131473"},
      {c + "\\TypeLib", nullptr, "{F1E4B2A0-E20D-4358-8A79-A060CABE3368}"},
      {c + "\\Version", nullptr, "1.0"},
      {"SAMPLE.SampleCtrl.1", nullptr, "Sample Control"},
      {"SAMPLE.SampleCtrl.1\\CLSID", nullptr, "{E4F6D76C-1EFA-47A3-B8BA-13D095A8784E}"},
      {t + "\\1.0", nullptr, "Sample module"},
      {t + "\\1.0\\0\\win32", nullptr, "/opt/bin/libSample.so"},
      {t + "\\1.0\\FLAGS", nullptr, "0"},
      {t + "\\1.0\\HELPDIR", nullptr, "/opt/bin/"},
      {i, nullptr, "_DSample"},
      {i + "\\ProxyStubClsid", nullptr, "{00020420-0000-0000-C000-000000000046}"},
      {i + "\\ProxyStubClsid32", nullptr, "{00020420-0000-0000-C000-000000000046}"},
      {i + "\\TypeLib", nullptr, "{F1E4B2A0-E20D-4358-8A79-A060CABE3368}"},
      {i + "\\TypeLib", "Version", "1.0"},
      {cat, "409", std::string(127, 'd')},
  };
  for (const Row& row : expected)
    EXPECT_EQ(ReadText(row.key, row.value), row.text) << row.key << " " << (row.value ? row.value : "@");
  std::set<std::string> keys;
  DumpKeys(HKEY_CLASSES_ROOT, "", keys);
  // Comparing the whole set also catches keys written beyond the wanted ones, which the row checks
  // above cannot.
  const std::set<std::string> expectedKeys = {
      "CLSID",
      c,
      c + "\\InprocServer32",
      c + "\\ProgID",
      c + "\\Control",
      c + "\\ToolboxBitmap32",
      c + "\\MiscStatus",
      c + "\\MiscStatus\\1",
      c + "\\TypeLib",
      c + "\\Version",
      c + "\\Implemented Categories",
      c + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
      "SAMPLE.SampleCtrl.1",
      "SAMPLE.SampleCtrl.1\\CLSID",
      "TypeLib",
      t,
      t + "\\1.0",
      t + "\\1.0\\0",
      t + "\\1.0\\0\\win32",
      t + "\\1.0\\FLAGS",
      t + "\\1.0\\HELPDIR",
      "Interface",
      i,
      i + "\\ProxyStubClsid",
      i + "\\ProxyStubClsid32",
      i + "\\TypeLib",
      "Component Categories",
      cat};
  EXPECT_EQ(keys, expectedKeys);

  EXPECT_EQ(UnRegisterClassImplCategory(clsid, CATID_SafeForScripting), S_OK);
  EXPECT_EQ(UnRegisterTypeLib(typeLib), S_OK);
  EXPECT_EQ(UnregisterControlClass(clsid, rows.progId), S_OK);
  EXPECT_EQ(UnregisterControlClass(clsid, rows.progId), S_OK);  // twice is harmless
  // DumpKeys only adds to the set, so the keys from the first walk have to go.
  keys.clear();
  DumpKeys(HKEY_CLASSES_ROOT, "", keys);
  // The categories themselves stay.
  EXPECT_EQ(keys, (std::set<std::string>{"CLSID", "TypeLib", "Interface", "Component Categories", cat}));
}

TEST_F(Com, RegistrationOnAnUnwritableHiveFails) {
  // A registry folder below a plain file can be neither made nor written, even by root.
  box.WriteFile("plain", "x");
  // Copied at once, since setenv may invalidate the pointer from getenv. The variable must already
  // be set here: a std::string cannot be built from null.
  const std::string saved = getenv("MORVEX_REGISTRY_DIR");
  // The test's own thread is the only one reading the environment.
  setenv("MORVEX_REGISTRY_DIR", box.Path("plain/registry").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ControlClassRows rows;
  rows.clsid = kCounterClass;
  rows.name = "Counter";
  rows.modulePath = serverPath;
  TypeLibRows typeLib;
  typeLib.libId = kCounterClass;
  // Checked with EXPECT, not ASSERT, so a failure here still reaches the line that restores the
  // variable. Any failure code will do.
  EXPECT_TRUE(FAILED(RegisterControlClass(rows)));
  EXPECT_TRUE(FAILED(RegisterTypeLib(typeLib)));
  EXPECT_TRUE(FAILED(RegisterCategory(CATID_SafeForInitializing, 0x409, "x")));
  EXPECT_TRUE(FAILED(RegisterClassImplCategory(kCounterClass, CATID_SafeForInitializing)));
  setenv("MORVEX_REGISTRY_DIR", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

TEST(PropertyBags, PageParametersReadWithoutCase) {
  PropertyBag bag;
  bag.Write("AutoStart", "0");
  bag.Write("URL", "a");
  bag.Write("url", "b");  // the later one wins
  std::string text;
  ASSERT_TRUE(bag.Read("autostart", text));
  EXPECT_EQ(text, "0");
  ASSERT_TRUE(bag.Read("Url", text));
  EXPECT_EQ(text, "b");
  EXPECT_EQ(bag.Size(), 2u);
  EXPECT_FALSE(bag.Read("Mute", text));

  struct Case {
    const char* text;
    bool ok;
    BOOL value;
  };
  for (const Case& c :
       {Case{"-1", true, TRUE}, Case{"1", true, TRUE}, Case{"TRUE", true, TRUE}, Case{" true ", true, TRUE},
        Case{"0", true, FALSE}, Case{"False", true, FALSE}, Case{"2", false, 7}, Case{"yes", false, 7},
        Case{"", false, 7}, Case{"-0", false, 7}}) {
    // Neither TRUE nor FALSE, so a refused text can be seen to leave the output alone. Numbers in
    // general are not taken: "2" and "-0" are refused.
    BOOL v = 7;
    EXPECT_EQ(ParseBagBool(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(PropertyBags, StreamFormRoundTripsAndRefusesShortOrOverlongData) {
  PersistStreamWriter w;
  w.U32(0x10000);
  w.Bool(TRUE);
  w.Bool(FALSE);
  w.Text("name|0123");
  const std::string bytes = w.Bytes();
  // Version, two Bools of four bytes each, the four-byte text length, then nine characters: 25
  // bytes in all, with no terminator.
  ASSERT_EQ(bytes.size(), 4u + 4 + 4 + 4 + 9);
  // 0x10000 is stored low byte first, giving 00 00 01 00. The explicit length 4 keeps std::string
  // from stopping at the first NUL.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
  auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  {
    PersistStreamReader r(data, bytes.size());
    uint32_t version = 0;
    BOOL a = 0, b = 1;
    std::string url;
    EXPECT_TRUE(r.U32(version) && r.Bool(a) && r.Bool(b) && r.Text(url, 2048));
    EXPECT_EQ(version, 0x10000u);
    EXPECT_EQ(a, TRUE);
    EXPECT_EQ(b, FALSE);
    EXPECT_EQ(url, "name|0123");
    EXPECT_FALSE(r.Failed());
  }
  // Cut at every byte: the reader fails, never reads past the end.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // A copy of exactly cut bytes, so a read past the end leaves the buffer. With cut at 16, for
    // instance, the length 9 is there but none of its characters, and Text has to fail.
    std::vector<uint8_t> part(data, data + cut);
    PersistStreamReader r(part.data(), part.size());
    uint32_t version = 0;
    BOOL a = 0, b = 0;
    std::string url;
    EXPECT_FALSE(r.U32(version) && r.Bool(a) && r.Bool(b) && r.Text(url, 2048)) << cut;
    EXPECT_TRUE(r.Failed());
  }
  // Skips the version and both Bools, 12 bytes, so the reader starts at the text's length of 9,
  // one more than the 8 allowed below.
  PersistStreamReader r(data + 12, bytes.size() - 12);
  std::string url;
  EXPECT_FALSE(r.Text(url, 8));  // longer than the caller takes
  uint32_t more = 0;
  EXPECT_FALSE(r.U32(more));  // and stays failed
}

}  // namespace
