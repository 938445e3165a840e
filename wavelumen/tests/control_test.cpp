/*
 * Drives the control through its dispatch interface, as a script in a page would, and checks the
 * answers, the resulting state and the requests it hands on to its surroundings. A fake mixer and
 * an action recorder stand in for sound card and window, so the order of requests can be compared
 * as a list of strings. The fixture's Put, Get and Call wrap Invoke and need Make to have run
 * first. Tests also write the control's state directly where no script call could set it up. The
 * last test is separate and covers how the host program is recognised by its path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sync.h"
#include "wavelumen/host_detection.h"
#include "wavelumen/tests/fake_mixer.h"
#include "wavelumen/tests/recording_actions.h"
#include "wavelumen/wavelumen_ctrl.h"

namespace wavelumen {
namespace {

using namespace plat;
using Calls = std::vector<std::string>;

// The mixer and the recorder are handed to the control, so they must outlive it. They do: TearDown
// releases the control before the fixture's members are destroyed.
class Control : public ::testing::Test {
 protected:
  // Call it once per test, before Put, Get or Call. A second call would overwrite the pointer, and
  // TearDown would release only the newer control.
  CWavelumenCtrl* Make(bool inBrowser) {
    ctrl = new CWavelumenCtrl(actions, &mixer, inBrowser);
    return ctrl;
  }
  void TearDown() override {
    if (ctrl) {
      // The test holds the one reference the control is born with, so a count other than 0 means
      // that some call under test kept or dropped a reference. A test that builds its own controls
      // leaves the pointer null and skips this.
      EXPECT_EQ(ctrl->Release(), 0u);
    }
  }
  // Hands back the result unchecked, so that a test can expect a refusal as well as a success.
  HRESULT Put(DISPID id, VARIANT value) {
    DISPPARAMS p;
    p.args.push_back(std::move(value));
    return ctrl->Invoke(id, 0x409, DISPATCH_PROPERTYPUT, p, nullptr);
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
  // failure the test goes on with whatever Invoke left in the variant; the id in the message tells
  // which member failed.
  VARIANT Get(DISPID id) {
    DISPPARAMS p;
    VARIANT r;
    EXPECT_EQ(ctrl->Invoke(id, 0x409, DISPATCH_PROPERTYGET, p, &r), S_OK) << id;
    return r;
  }
  VARIANT Call(DISPID id) {
    DISPPARAMS p;
    VARIANT r;
    EXPECT_EQ(ctrl->Invoke(id, 0x409, DISPATCH_METHOD, p, &r), S_OK) << id;
    return r;
  }
  test::FakeMixer mixer;
  test::RecordingActions actions;
  CWavelumenCtrl* ctrl = nullptr;
};

// Names match whole but in any letter case: "default" finds 22, while "DefaultPlay" is unknown
// although it begins with a known name.
TEST_F(Control, RunTimeNamesResolveWithoutCase) {
  Make(true);
  struct Case {
    const char* name;
    HRESULT hr;
    DISPID id;
  };
  for (const Case& c :
       {Case{"Default", S_OK, 22}, Case{"default", S_OK, 22}, Case{"DefaultPlay", DISP_E_UNKNOWNNAME, -1},
        Case{"url", S_OK, 7}, Case{"STRURL", S_OK, 28}, Case{"getdownrate", S_OK, 27},
        Case{"AboutBox", S_OK, -552}, Case{"Seek", DISP_E_UNKNOWNNAME, -1}}) {
    // Starts at 0 so that the -1 expected for an unknown name proves the lookup wrote it.
    DISPID id = 0;
    EXPECT_EQ(ctrl->GetIDsOfNames(&c.name, 1, 0x409, &id), c.hr) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST_F(Control, EveryMemberAnswersWithItsTypeAndDefaults) {
  Make(true);
  ctrl->state().kind = 5;
  ctrl->state().duration = 125;
  ctrl->state().position = 17;
  // One byte per second short of 301 * 1024: GetDownRate must answer 300, which shows that it cuts
  // the fraction off and does not round.
  ctrl->state().rate = 300 * 1024 + 1023;
  ctrl->state().bufferPercent = 42;
  struct Case {
    DISPID id;
    bool method;
    uint16_t vt;
    int32_t i4;
    const char* text;
  };
  // The rows run in order on one control. Those after UnInitControl still expect the kind,
  // duration and buffering set above, so that call must leave them alone. A true VT_BOOL is -1,
  // hence the -1 in the number column.
  for (const Case& c : {Case{DISPID_AutoStart, false, VT_BOOL, -1, nullptr},
                        Case{DISPID_VideoMode, false, VT_BOOL, 0, nullptr},
                        Case{DISPID_Mute, false, VT_BOOL, 0, nullptr},
                        Case{DISPID_ShowInfoControl, false, VT_BOOL, -1, nullptr},
                        Case{DISPID_ShowPlayControl, false, VT_BOOL, 0, nullptr},
                        Case{DISPID_ShowProgressControl, false, VT_BOOL, 0, nullptr},
                        Case{DISPID_URL, false, VT_BSTR, 0, ""},
                        Case{DISPID_FullScreen, false, VT_BOOL, 0, nullptr},
                        Case{DISPID_Volume, false, VT_I4, 20000, nullptr},
                        Case{DISPID_CurrentPos, false, VT_I4, 17, nullptr},
                        Case{DISPID_PlayState, false, VT_I4, kIdle, nullptr},
                        Case{DISPID_IfSeek, false, VT_I4, 1, nullptr},
                        Case{DISPID_GetHWND, true, VT_I4, 0x10042, nullptr},
                        Case{DISPID_GetAuthor, true, VT_BSTR, 0, " "},
                        Case{DISPID_GetTitle, true, VT_BSTR, 0, " "},
                        Case{DISPID_GetVersion, true, VT_BSTR, 0, "01"},
                        Case{DISPID_InitControl, true, VT_BOOL, -1, nullptr},
                        Case{DISPID_UnInitControl, true, VT_BOOL, -1, nullptr},
                        Case{DISPID_GetFileType, true, VT_I4, 5, nullptr},
                        Case{DISPID_GetDuration, true, VT_I4, 125, nullptr},
                        Case{DISPID_GetBuffering, true, VT_I4, 42, nullptr},
                        Case{DISPID_GetDownRate, true, VT_I4, 300, nullptr}}) {
    VARIANT r = c.method ? Call(c.id) : Get(c.id);
    EXPECT_EQ(r.vt, c.vt) << c.id;
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(r.bstrVal, c.text) << c.id;
    } else {
      EXPECT_EQ(c.vt == VT_BOOL ? r.boolVal : r.lVal, c.i4) << c.id;
    }
  }
  Call(DISPID_Default);
  Call(DISPID_ABOUTBOX);
  // Covers the whole table as well as the two calls just made: none of these members may ask
  // anything of the window.
  EXPECT_TRUE(actions.calls.empty());
  DISPPARAMS none;
  EXPECT_EQ(ctrl->Invoke(99, 0x409, DISPATCH_METHOD, none, nullptr), DISP_E_MEMBERNOTFOUND);
  // GetTitle exists only as a method, so reading it as a property is answered like an unknown id.
  EXPECT_EQ(ctrl->Invoke(DISPID_GetTitle, 0x409, DISPATCH_PROPERTYGET, none, nullptr), DISP_E_MEMBERNOTFOUND);
  DISPPARAMS extra;
  extra.args.push_back(VARIANT::I4(1));
  EXPECT_EQ(ctrl->Invoke(DISPID_Play, 0x409, DISPATCH_METHOD, extra, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Put(DISPID_AutoStart, VARIANT::Bstr("maybe")), DISP_E_TYPEMISMATCH);
}

// A URL put sets the flag by comparing the new text with the current one. It is therefore true
// after the first put, which replaces the empty default, and false after the second.
TEST_F(Control, UrlPutsMarkChangesAndStrUrlSharesTheText) {
  Make(true);
  EXPECT_EQ(Put(DISPID_URL, VARIANT::Bstr("movie.wmv|0123456789abcdef0123456789abcdef01234567")), S_OK);
  EXPECT_TRUE(ctrl->state().urlChanged);
  EXPECT_TRUE(ctrl->Modified());
  Put(DISPID_URL, VARIANT::Bstr("movie.wmv|0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(ctrl->state().urlChanged);  // the same text again clears it
  DISPPARAMS get;
  // strURL takes an index but ignores its value: 7 reads and -3 writes the same single text. In a
  // put the index comes first in args and the new value last.
  get.args.push_back(VARIANT::I4(7));
  VARIANT r;
  ASSERT_EQ(ctrl->Invoke(DISPID_strURL, 0x409, DISPATCH_PROPERTYGET, get, &r), S_OK);
  EXPECT_EQ(r.bstrVal, ctrl->state().url);
  DISPPARAMS put;
  put.args = {VARIANT::I4(-3), VARIANT::Bstr("other")};
  ASSERT_EQ(ctrl->Invoke(DISPID_strURL, 0x409, DISPATCH_PROPERTYPUT, put, nullptr), S_OK);
  EXPECT_EQ(Get(DISPID_URL).bstrVal, "other");
  EXPECT_FALSE(ctrl->state().urlChanged);  // strURL leaves the flag alone
  DISPPARAMS noIndex;
  EXPECT_EQ(ctrl->Invoke(DISPID_strURL, 0x409, DISPATCH_PROPERTYGET, noIndex, &r), DISP_E_BADPARAMCOUNT);
}

// While the info bar is shown, Stop, Pause and PlayState puts from a script succeed without doing
// anything; hiding the bar lets them through. Play has the further condition that the host is a
// browser.
TEST_F(Control, ScriptPlaybackIsGatedByTheBarAndTheBrowser) {
  Make(false);
  Put(DISPID_ShowInfoControl, VARIANT::Bool(false));
  Call(DISPID_Play);  // outside a browser Play is not heard
  EXPECT_TRUE(actions.calls.empty());
  Call(DISPID_Stop);
  Call(DISPID_Pause);
  EXPECT_EQ(actions.calls, (Calls{"StopPlayback", "PausePlayback"}));
  // Emptied so that the check below speaks only of the calls made while the bar is shown.
  actions.calls.clear();
  Put(DISPID_ShowInfoControl, VARIANT::Bool(true));
  for (int state : {0, 1, 2}) Put(DISPID_PlayState, VARIANT::I4(state));
  Call(DISPID_Stop);
  Call(DISPID_Pause);
  EXPECT_TRUE(actions.calls.empty());
  Put(DISPID_ShowInfoControl, VARIANT::Bool(false));
  // Three puts yield only two requests, so a PlayState value can be accepted without asking for
  // anything.
  for (int state : {0, 2, 7}) Put(DISPID_PlayState, VARIANT::I4(state));
  EXPECT_EQ(actions.calls, (Calls{"PausePlayback", "StopPlayback"}));
}

// Play runs in two halves: what it asks for at once, then what OnStepTimer does when the 3000 ms
// timer fires. The table gives the expected requests of each half.
TEST_F(Control, PlayWaitsForTheAcceleratorOnATimerInsteadOfBlocking) {
  struct Case {
    const char* name;
    bool autoStart;
    std::string url;
    bool changeUrl;
    bool connected;
    PlayerKind kind;
    // Requests made within Invoke itself. If no StartStepTimer is among them, Play is finished
    // there and afterTimer is empty.
    Calls beforeTimer;
    Calls afterTimer;
  };
  const std::string url = "a.wmv|0123456789abcdef0123456789abcdef01234567";
  // Autostart off connects the engine without resuming playback. A new URL stops the engine's poll
  // before connecting again, and closes the player for kind 2 but not for kind 7. A new empty URL
  // launches nothing. With the URL unchanged, a live connection resumes at once, and a missing one
  // has to wait for the accelerator first.
  const std::vector<Case> cases = {
      {"autostart off",
       false,
       url,
       false,
       false,
       kKindNone,
       {"CloseStandalonePlayer", "LaunchAccelerator", "StartStepTimer 3000"},
       {"ConnectEngine"}},
      {"new url on a vod kind",
       true,
       url,
       true,
       true,
       2,
       {"CloseStandalonePlayer", "LaunchAccelerator", "StartStepTimer 3000"},
       {"StopEnginePoll", "ClosePlayer", "ConnectEngine"}},
      {"new url on a local kind",
       true,
       url,
       true,
       true,
       7,
       {"CloseStandalonePlayer", "LaunchAccelerator", "StartStepTimer 3000"},
       {"StopEnginePoll", "ConnectEngine"}},
      {"new empty url", true, "", true, false, kKindNone, {"CloseStandalonePlayer"}, {}},
      {"not connected",
       true,
       "",
       false,
       false,
       kKindNone,
       {"CloseStandalonePlayer", "LaunchAccelerator", "StartStepTimer 3000"},
       {"ConnectEngine", "ResumePlayback"}},
      {"connected", true, url, false, true, kKindNone, {"CloseStandalonePlayer", "ResumePlayback"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingActions rec;
    // Each case has a control and recorder of its own, so no pending timer or flag carries over.
    // The fixture's pointer stays null, which is why the loop releases the control itself.
    auto* control = new CWavelumenCtrl(rec, &mixer, true);
    auto& s = control->state();
    // With the bar shown, a script's playback calls would be ignored.
    s.showInfoControl = FALSE;
    s.autoStart = c.autoStart;
    // The text the put below is compared with: putting "old" again leaves urlChanged false, any
    // other text sets it.
    s.url = "old";
    s.connected = c.connected;
    s.kind = c.kind;
    DISPPARAMS p;
    p.args.push_back(VARIANT::Bstr(c.changeUrl ? c.url : "old"));
    control->Invoke(DISPID_URL, 0x409, DISPATCH_PROPERTYPUT, p, nullptr);
    // Written straight into the state, so the case gets its URL without the changed mark a put
    // would leave.
    if (!c.changeUrl) s.url = c.url;
    DISPPARAMS none;
    ASSERT_EQ(control->Invoke(DISPID_Play, 0x409, DISPATCH_METHOD, none, nullptr), S_OK);
    EXPECT_EQ(rec.calls, c.beforeTimer);
    if (rec.timerMs) {
      // A second Play while the accelerator starts adds nothing.
      control->Invoke(DISPID_Play, 0x409, DISPATCH_METHOD, none, nullptr);
      EXPECT_EQ(rec.calls, c.beforeTimer);
    }
    rec.calls.clear();
    // The recorder only notes the timer, so the test plays its part and fires the step by hand.
    if (rec.timerMs) control->OnStepTimer();
    EXPECT_EQ(rec.calls, c.afterTimer);
    EXPECT_EQ(rec.timerMs, 0u);
    // Holds for the "autostart off" case too: one Play turns autostart on for later.
    EXPECT_TRUE(s.autoStart);
    // Starting on the new URL uses up its mark, so a further Play would not treat it as new. The
    // empty URL is left out because it starts nothing.
    if (c.changeUrl && !c.url.empty()) {
      EXPECT_FALSE(s.urlChanged);
    }
    control->Release();
  }
}

TEST_F(Control, PositionVolumeMuteAndFullScreenPuts) {
  Make(true);
  // Sets the upper limit for seeks: 50 passes, -3 becomes 0 and 250 becomes 100. The string "12"
  // is converted to a number first.
  ctrl->state().duration = 100;
  for (int32_t pos : {50, -3, 250}) Put(DISPID_CurrentPos, VARIANT::I4(pos));
  Put(DISPID_CurrentPos, VARIANT::Bstr("12"));
  Put(DISPID_FullScreen, VARIANT::Bool(false));
  // Any nonzero number counts as true and toggles. The false put before it asks for nothing, so
  // the list ends with a single toggle.
  Put(DISPID_FullScreen, VARIANT::I4(3));
  EXPECT_EQ(actions.calls, (Calls{"SeekTo 50", "SeekTo 0", "SeekTo 100", "SeekTo 12", "ToggleFullScreen"}));
  // The put takes a percentage but the get returns the mixer's level: 50 percent of 65535 is
  // 32767.5, cut to 32767.
  Put(DISPID_Volume, VARIANT::I4(50));
  EXPECT_EQ(mixer.channels, (std::vector<uint32_t>{32767, 32767}));
  EXPECT_EQ(Get(DISPID_Volume).lVal, 32767);
  Put(DISPID_Mute, VARIANT::Bool(true));
  // A second mute must not take the silent 0 for the level to restore, or the unmute below would
  // bring back 0 instead of 32767.
  Put(DISPID_Mute, VARIANT::Bool(true));
  EXPECT_EQ(Get(DISPID_Mute).boolVal, VARIANT_TRUE);
  EXPECT_EQ(mixer.channels, (std::vector<uint32_t>{0, 0}));
  Put(DISPID_Mute, VARIANT::Bool(false));
  EXPECT_EQ(mixer.channels, (std::vector<uint32_t>{32767, 32767}));
  // IfSeek put changes nothing but the modified mark.
  Put(DISPID_IfSeek, VARIANT::I4(0));
  EXPECT_EQ(Get(DISPID_IfSeek).lVal, 1);
}

TEST_F(Control, PlayLocAppendsAndOpens) {
  Make(false);
  std::string path = "/media/clip.mp4";
  DISPPARAMS p;
  // Passes the string by reference, as some script hosts do. The variant only points at path,
  // which must therefore live until Invoke returns.
  p.args.push_back(VARIANT::BstrRef(&path));
  ASSERT_EQ(ctrl->Invoke(DISPID_PlayLoc, 0x409, DISPATCH_METHOD, p, nullptr), S_OK);
  EXPECT_EQ(ctrl->state().playList, (std::vector<std::string>{"/media/clip.mp4"}));
  EXPECT_EQ(actions.calls, (Calls{"OpenWithPlayer /media/clip.mp4"}));
  DISPPARAMS none;
  EXPECT_EQ(ctrl->Invoke(DISPID_PlayLoc, 0x409, DISPATCH_METHOD, none, nullptr), DISP_E_BADPARAMCOUNT);
}

// The two supported bits, 1 and 2, are permanently on, so a set can only confirm them.
TEST_F(Control, SafetyOptionsTable) {
  Make(true);
  uint32_t supported = 0, enabled = 0;
  EXPECT_EQ(ctrl->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 3u);
  EXPECT_EQ(ctrl->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
  struct Case {
    IID iid;
    uint32_t mask, enabled;
    HRESULT hr;
  };
  // The mask selects the bits a caller wants to set and enabled gives their values. Mask 4 is
  // refused as unsupported, and so is 7, which contains it. Mask 3 with 1 fails because it would
  // turn bit 2 off, while mask 1 with 3 succeeds because bit 2 lies outside the mask. Mask 0 asks
  // for nothing and succeeds.
  for (const Case& c : {Case{IID_IDispatch, 4, 4, E_FAIL}, Case{IID_IDispatch, 3, 1, E_FAIL},
                        Case{IID_IDispatch, 1, 3, S_OK}, Case{DIID__DWavelumen, 3, 3, S_OK},
                        Case{IID_IObjectSafety, 2, 2, S_OK}, Case{IID_IUnknown, 0, 0, S_OK},
                        Case{IID_IDispatch, 7, 7, E_FAIL}, Case{IID_IClassFactory, 1, 1, E_NOINTERFACE}}) {
    EXPECT_EQ(ctrl->SetInterfaceSafetyOptions(c.iid, c.mask, c.enabled), c.hr)
        << GuidToString(c.iid) << " " << c.mask << " " << c.enabled;
  }
}

// The state is saved in two forms, a page's property bag and a byte stream, and each must bring it
// back. A failed load must change nothing, not even the values that were valid.
TEST_F(Control, PersistenceFormsLoadWhatTheySaveAndRefuseBadData) {
  Make(true);
  PropertyBag page;
  // Parameter names match in any case, and both "false" and "0" are read as false.
  page.Write("autostart", "false");
  page.Write("ShowInfoControl", "0");
  page.Write("Url", "b.mp4|0123456789abcdef0123456789abcdef01234567");
  ASSERT_EQ(ctrl->Load(page), S_OK);
  EXPECT_FALSE(ctrl->state().autoStart);
  EXPECT_FALSE(ctrl->state().showInfoControl);
  // Unlike a put, loading a URL does not mark it as changed, although it replaces the empty
  // default.
  EXPECT_FALSE(ctrl->state().urlChanged);
  const std::string saved = ctrl->Save();
  PropertyBag savedPage;
  ctrl->Save(savedPage);

  // A bad page parameter or an overlong URL changes nothing.
  for (auto [name, text] : {std::pair<std::string, std::string>{"AutoStart", "yes"},
                            {"URL", std::string(kMaxUrlBytes + 1, 'u')}}) {
    PropertyBag bad;
    // A valid value next to the bad one. It is the opposite of the current state, so a load that
    // stored values before checking them all would show up below.
    bad.Write("ShowInfoControl", "1");
    bad.Write(name, text);
    EXPECT_EQ(ctrl->Load(bad), E_INVALIDARG) << name;
    EXPECT_FALSE(ctrl->state().showInfoControl);
  }
  PropertyBag longest;
  // The limit itself is still allowed; one byte more was refused above.
  longest.Write("URL", std::string(kMaxUrlBytes, 'u'));
  EXPECT_EQ(ctrl->Load(longest), S_OK);

  // The defaults differ from the saved values, so even a partly applied stream would be noticed:
  // autostart is true here and false in the stream.
  ctrl->ResetState();
  EXPECT_TRUE(ctrl->state().autoStart);
  EXPECT_EQ(ctrl->state().url, "");
  auto bytes = reinterpret_cast<const uint8_t*>(saved.data());
  // Every cut of the stream fails and leaves the state as it was.
  for (std::size_t cut = 0; cut < saved.size(); ++cut) {
    // Cuts run from an empty stream to one that lacks just its last byte.
    EXPECT_EQ(ctrl->Load(bytes, cut), STG_E_READFAULT) << cut;
    EXPECT_TRUE(ctrl->state().autoStart);
  }
  ASSERT_EQ(ctrl->Load(bytes, saved.size()), S_OK);
  EXPECT_FALSE(ctrl->state().autoStart);
  EXPECT_EQ(ctrl->state().url, "b.mp4|0123456789abcdef0123456789abcdef01234567");
  // Another version's values are skipped.
  std::string other = saved;
  other[2] = 2;
  ctrl->ResetState();
  // Success here does not mean the values were taken: a page saved by another version still loads,
  // with the defaults left in place.
  EXPECT_EQ(ctrl->Load(reinterpret_cast<const uint8_t*>(other.data()), other.size()), S_OK);
  EXPECT_TRUE(ctrl->state().autoStart);
  // The state still holds the defaults from the reset, so the values checked next can only come
  // from the saved bag.
  ASSERT_EQ(ctrl->Load(savedPage), S_OK);
  EXPECT_FALSE(ctrl->state().autoStart);
  EXPECT_EQ(ctrl->state().url, "b.mp4|0123456789abcdef0123456789abcdef01234567");
}

// The program name may stand anywhere in the path and in any case, even as part of a folder name,
// as in "oldmaxthon.exe\run.exe". The ".exe" belongs to the match, so a plain "/usr/bin/firefox"
// does not count.
TEST(HostDetection, BrowserProgramsBySubstring) {
  struct Case {
    const char* path;
    bool browser;
  };
  for (const Case& c :
       {Case{"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE", true},
        Case{"C:\\WINDOWS\\explorer.exe", true}, Case{"D:\\tools\\oldmaxthon.exe\\run.exe", true},
        Case{"C:\\Mozilla Firefox\\firefox.exe", true}, Case{"/opt/x/max.exe", true},
        Case{"C:\\Program Files\\Showbox.exe", false}, Case{"/usr/bin/firefox", false}, Case{"", false}}) {
    EXPECT_EQ(IsBrowserHostPath(c.path), c.browser) << c.path;
  }
  // HostProgramPath adds ".exe" to a name without it, and only that lets a Linux browser path pass
  // the check above.
  setenv("MORVEX_HOST_PROGRAM", "/usr/lib/firefox/firefox", 1);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(HostProgramPath(), "/usr/lib/firefox/firefox.exe");
  EXPECT_TRUE(IsBrowserHostPath(HostProgramPath()));
  // An upper-case ending counts as present and is not doubled.
  setenv("MORVEX_HOST_PROGRAM", "C:\\IEXPLORE.EXE", 1);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(HostProgramPath(), "C:\\IEXPLORE.EXE");
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run after this one.
  unsetenv("MORVEX_HOST_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace wavelumen
