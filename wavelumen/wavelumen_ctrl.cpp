#include "wavelumen/wavelumen_ctrl.h"

#include <algorithm>

#include "platform/sync.h"
#include "wavelumen/detached_actions.h"

namespace wavelumen {

using namespace plat;

namespace {

// The names scripts resolve at run time; DISPID 22 answers to "Default".
const DispatchName kNames[] = {
    {"AutoStart", DISPID_AutoStart},
    {"VideoMode", DISPID_VideoMode},
    {"Mute", DISPID_Mute},
    {"ShowInfoControl", DISPID_ShowInfoControl},
    {"ShowPlayControl", DISPID_ShowPlayControl},
    {"ShowProgressControl", DISPID_ShowProgressControl},
    {"URL", DISPID_URL},
    {"FullScreen", DISPID_FullScreen},
    {"Volume", DISPID_Volume},
    {"CurrentPos", DISPID_CurrentPos},
    {"PlayState", DISPID_PlayState},
    {"IfSeek", DISPID_IfSeek},
    {"Play", DISPID_Play},
    {"Stop", DISPID_Stop},
    {"Pause", DISPID_Pause},
    {"GetHWND", DISPID_GetHWND},
    {"GetAuthor", DISPID_GetAuthor},
    {"GetTitle", DISPID_GetTitle},
    {"GetVersion", DISPID_GetVersion},
    {"InitControl", DISPID_InitControl},
    {"UnInitControl", DISPID_UnInitControl},
    {"Default", DISPID_Default},
    {"GetFileType", DISPID_GetFileType},
    {"GetDuration", DISPID_GetDuration},
    {"PlayLoc", DISPID_PlayLoc},
    {"GetBuffering", DISPID_GetBuffering},
    {"GetDownRate", DISPID_GetDownRate},
    {"strURL", DISPID_strURL},
    {"AboutBox", DISPID_ABOUTBOX},
};

// Converts one argument to the wanted type; a missing one becomes an error code instead of a read
// past the end.
HRESULT ArgAs(const DISPPARAMS& params, std::size_t index, uint16_t vt, VARIANT& out) {
  if (index >= params.args.size()) return DISP_E_BADPARAMCOUNT;
  return VariantChangeType(out, params.args[index], vt);
}

// A caller that wants no return value passes null, and the value is dropped.
void SetResult(VARIANT* result, VARIANT value) {
  if (result) *result = std::move(value);
}

}  // namespace

namespace {
std::atomic<int> gLiveControls{0};
}  // namespace

int CWavelumenCtrl::LiveObjects() { return gLiveControls; }

CWavelumenCtrl::CWavelumenCtrl(ControlActions& actions, MixerDevice* mixer, bool inBrowser)
    : actions_(&actions), mixer_(mixer), inBrowser_(inBrowser) {
  ++gLiveControls;
}

CWavelumenCtrl::~CWavelumenCtrl() {
  --gLiveControls;
  // The window part reads the state: it goes first.
  Close();
}

namespace {
// One maker serves all controls in the process; until it is registered InPlaceActivate fails.
CWavelumenCtrl::WindowMaker gWindowMaker = nullptr;
}  // namespace

void CWavelumenCtrl::SetWindowMaker(WindowMaker maker) { gWindowMaker = maker; }

HRESULT CWavelumenCtrl::InPlaceActivate(void* hostWidget, HWND hostWindow) {
  // Activating twice keeps the first window part.
  if (window_) return S_OK;
  if (!gWindowMaker || !hostWidget) return E_FAIL;
  try {
    // Nothing in the control changes until the maker has delivered, so after a failure the old
    // actions still apply.
    ControlActions* made = gWindowMaker(*this, hostWidget, hostWindow);
    if (!made) return E_FAIL;
    window_.reset(made);
    // window_ owns the object and actions_ only points at it, so the two must be changed together.
    actions_ = made;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void CWavelumenCtrl::AttachActions(ControlActions* actions) {
  static DetachedActions detached;
  actions_ = actions ? actions : &detached;
}

HRESULT CWavelumenCtrl::Close() {
  // The waiting step captures this control, so it must not outlive it. The timer is stopped
  // through the actions that started it, before they are replaced.
  if (afterLaunch_) {
    actions_->KillStepTimer();
    afterLaunch_ = nullptr;
  }
  if (!window_) return S_OK;
  static DetachedActions detached;
  // Redirected before the window part is destroyed, so a call that arrives during its destruction
  // does not reach a half-dead object. Without an owned window the function has already returned,
  // and the caller's actions stay attached.
  actions_ = &detached;
  window_.reset();
  return S_OK;
}

HRESULT CWavelumenCtrl::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  // The casts matter because each base has its own address inside the object. IUnknown is answered
  // through the IDispatch base each time, since COM compares that pointer to tell whether two
  // interfaces belong to one object.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DWavelumen) {
    *object = static_cast<IDispatch*>(this);
  } else if (iid == IID_IObjectSafety) {
    *object = static_cast<IObjectSafety*>(this);
  } else if (iid == IID_IInPlaceControl) {
    *object = static_cast<IInPlaceControl*>(this);
  } else if (iid == IID_IPersistPropertyBag) {
    *object = static_cast<IPersistPropertyBag*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The returned pointer carries its own reference, which the caller must release.
  AddRef();
  return S_OK;
}

uint32_t CWavelumenCtrl::AddRef() { return ++refs_; }

HRESULT CWavelumenCtrl::InitNew() {
  ResetState();
  return S_OK;
}

HRESULT CWavelumenCtrl::Save(PropertyBag& bag, BOOL clearDirty, BOOL) {
  // All three parameters are written whatever the save-all argument says.
  Save(bag);
  if (clearDirty) modified_ = false;
  return S_OK;
}

uint32_t CWavelumenCtrl::Release() {
  // Kept in a local because refs_ is gone once the object has deleted itself.
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CWavelumenCtrl::GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) {
  return LookupDispatchNames(kNames, std::size(kNames), names, count, ids);
}

HRESULT CWavelumenCtrl::GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) {
  if (!supported || !enabled) return E_POINTER;
  *supported = *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  // QueryInterface serves only to learn whether the interface exists, so the reference it adds is
  // given back at once.
  void* itf = nullptr;
  HRESULT hr = QueryInterface(iid, &itf);
  if (SUCCEEDED(hr)) Release();
  return hr;
}

HRESULT CWavelumenCtrl::SetInterfaceSafetyOptions(const IID& iid, uint32_t mask, uint32_t enabled) {
  void* itf = nullptr;
  if (FAILED(QueryInterface(iid, &itf))) return E_NOINTERFACE;
  Release();
  const uint32_t safe = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  // Each option named in mask must also be set in enabled, so a caller cannot switch one off: mask
  // 3 with enabled 1 gives 3 & 1 = 1, which is not 3, and fails. Bits beyond the two options fail
  // as well, and an empty mask succeeds.
  return mask < 4 && (mask & enabled) == mask && (mask & safe) == mask ? S_OK : E_FAIL;
}

HRESULT CWavelumenCtrl::Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) {
  try {
    // This range test relies on the property ids being consecutive; strURL lies outside it and is
    // routed by the next line.
    if (id >= DISPID_AutoStart && id <= DISPID_IfSeek) return Property(id, flags, params, result);
    if (id == DISPID_strURL) return Property(id, flags, params, result);
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    return Method(id, params, result);
  } catch (...) {
    // C++ exceptions must not cross the COM boundary, so whatever was thrown is reported as this
    // code.
    return E_OUTOFMEMORY;
  }
}

HRESULT CWavelumenCtrl::Property(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) {
  // If a caller sets both flags, the put wins.
  const bool put = flags & DISPATCH_PROPERTYPUT;
  if (!put && !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
  // strURL takes an index first (ignored); the value of a put is always the last argument.
  const std::size_t lead = id == DISPID_strURL ? 1 : 0;
  // URL takes no argument to get and one to put; strURL takes one and two because of its index.
  if (params.args.size() != lead + (put ? 1 : 0)) return DISP_E_BADPARAMCOUNT;
  if (lead) {
    VARIANT index;
    if (HRESULT hr = ArgAs(params, 0, VT_I4, index); FAILED(hr)) return hr;
  }
  // The I4 case depends on the numeric order of the ids from Volume to IfSeek. An id added inside
  // that range gets integer conversion.
  const uint16_t type = id == DISPID_URL || id == DISPID_strURL      ? VT_BSTR
                        : id >= DISPID_Volume && id <= DISPID_IfSeek ? VT_I4
                                                                     : VT_BOOL;
  VARIANT value;
  if (put) {
    if (HRESULT hr = ArgAs(params, lead, type, value); FAILED(hr)) return hr;
  }
  // Meaningful only for puts of boolean properties; the other paths do not use it.
  const bool on = value.boolVal != VARIANT_FALSE;
  // The plain flags share one get and put path through this pointer. Ids that leave it null go on
  // to the second switch.
  BOOL* flag = nullptr;
  switch (id) {
    case DISPID_AutoStart:
      flag = &state_.autoStart;
      break;
    case DISPID_VideoMode:
      flag = &state_.videoMode;
      break;
    case DISPID_ShowInfoControl:
      flag = &state_.showInfoControl;
      break;
    case DISPID_ShowPlayControl:
      flag = &state_.showPlayControl;
      break;
    case DISPID_ShowProgressControl:
      flag = &state_.showProgressControl;
      break;
    default:
      break;
  }
  if (flag) {
    if (put) {
      *flag = on ? TRUE : FALSE;
      modified_ = true;
    } else {
      SetResult(result, VARIANT::Bool(*flag));
    }
    return S_OK;
  }
  switch (id) {
    case DISPID_Mute:
      if (!put) return SetResult(result, VARIANT::Bool(mixer_.Muted())), S_OK;
      // The current volume goes along with the mute state.
      mixer_.PutMuteProperty(on, mixer_.Volume());
      break;
    case DISPID_URL:
    case DISPID_strURL:
      if (!put) return SetResult(result, VARIANT::Bstr(state_.url)), S_OK;
      // Only URL goes through PutUrl and so updates urlChanged, which Play uses to decide whether
      // to reconnect.
      if (id == DISPID_URL) {
        PutUrl(value.bstrVal);
      } else {
        state_.url = value.bstrVal;  // URL changed stays as it is
      }
      break;
    case DISPID_FullScreen:
      if (!put) return SetResult(result, VARIANT::Bool(state_.fullScreen)), S_OK;
      if (on) actions_->ToggleFullScreen();
      break;
    case DISPID_Volume:
      if (!put) return SetResult(result, VARIANT::I4(int32_t(mixer_.GetUniformVolume()))), S_OK;
      mixer_.PutVolumeProperty(value.lVal);
      break;
    // The clamp works in 64 bits so that a negative argument and a large unsigned duration compare
    // correctly. With a duration of 90, -5 seeks to 0 and 120 seeks to 90; while the duration is
    // 0, every put seeks to 0.
    case DISPID_CurrentPos:
      if (!put) return SetResult(result, VARIANT::I4(int32_t(state_.position))), S_OK;
      // A position outside the media seeks to its nearer end.
      actions_->SeekTo(uint32_t(std::clamp<int64_t>(value.lVal, 0, state_.duration)));
      break;
    case DISPID_PlayState:
      if (!put) return SetResult(result, VARIANT::I4(state_.playState)), S_OK;
      // These go through the same gates as the methods, so they do nothing while the info control
      // is shown. Values other than 0, 1 and 2 are accepted without effect.
      if (value.lVal == 0) Pause();
      if (value.lVal == 1) Play();
      if (value.lVal == 2) Stop();
      break;
    case DISPID_IfSeek:
      if (!put) return SetResult(result, VARIANT::I4(state_.seekable ? 1 : 0)), S_OK;
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  // Reached only by puts, since each get has returned inside its case; reading a property does not
  // mark the control modified.
  modified_ = true;
  return S_OK;
}

HRESULT CWavelumenCtrl::Method(DISPID id, DISPPARAMS& params, VARIANT* result) {
  // PlayLoc is the one method with an argument and checks its own count below.
  if (id != DISPID_PlayLoc && !params.args.empty()) return DISP_E_BADPARAMCOUNT;
  switch (id) {
    case DISPID_Play:
      Play();
      return S_OK;
    case DISPID_Stop:
      Stop();
      return S_OK;
    case DISPID_Pause:
      Pause();
      return S_OK;
    case DISPID_GetHWND:
      SetResult(result, VARIANT::I4(actions_->WindowHandle()));
      return S_OK;
    case DISPID_GetAuthor:
    case DISPID_GetTitle:
      SetResult(result, VARIANT::Bstr(" "));
      return S_OK;
    case DISPID_GetVersion:
      SetResult(result, VARIANT::Bstr("01"));
      return S_OK;
    case DISPID_InitControl:
    case DISPID_UnInitControl:
      SetResult(result, VARIANT::Bool(true));
      return S_OK;
    case DISPID_Default:
    case DISPID_ABOUTBOX:
      return S_OK;
    case DISPID_GetFileType:
      SetResult(result, VARIANT::I4(state_.kind));
      return S_OK;
    case DISPID_GetDuration:
      SetResult(result, VARIANT::I4(int32_t(state_.duration)));
      return S_OK;
    case DISPID_GetBuffering:
      SetResult(result, VARIANT::I4(int32_t(state_.bufferPercent)));
      return S_OK;
    case DISPID_GetDownRate:
      // Shifting by 10 divides by 1024 and rounds down: 2047 gives 1, and anything below 1024
      // gives 0.
      SetResult(result, VARIANT::I4(int32_t(state_.rate >> 10)));
      return S_OK;
    case DISPID_PlayLoc: {
      VARIANT path;
      if (params.args.size() != 1) return DISP_E_BADPARAMCOUNT;
      if (HRESULT hr = ArgAs(params, 0, VT_BSTR, path); FAILED(hr)) return hr;
      // Unlike Play, this opens the path without looking at the info control or the browser flag.
      // The list it adds to is emptied when the engine connects.
      state_.playList.push_back(path.bstrVal);
      actions_->OpenWithPlayer(path.bstrVal);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

void CWavelumenCtrl::PutUrl(const std::string& text) {
  // Assigning the text already held clears the mark, so Play takes it as the same item and does
  // not reconnect for it.
  if (text != state_.url) {
    state_.url = text;
    state_.urlChanged = true;
  } else {
    state_.urlChanged = false;
  }
}

// While the bar is shown the user drives playback through it, and scripts are not heard.
void CWavelumenCtrl::Stop() {
  if (!state_.showInfoControl) actions_->StopPlayback();
}

void CWavelumenCtrl::Pause() {
  if (!state_.showInfoControl) actions_->PausePlayback();
}

void CWavelumenCtrl::LaunchThen(std::function<void()> then) {
  actions_->LaunchAccelerator();
  // There is a single slot, so a second launch would replace the first; Play checks for a waiting
  // one beforehand. It is filled before the timer starts, so the timer finds it set.
  afterLaunch_ = std::move(then);
  actions_->StartStepTimer(kLaunchWaitMs);
}

void CWavelumenCtrl::OnStepTimer() {
  // Stopped first because the step is meant to run once per launch.
  actions_->KillStepTimer();
  // Moved out and cleared before it runs, so the step may itself start another launch without
  // having it wiped afterwards. The explicit null is needed because a moved-from std::function has
  // no specified content.
  auto then = std::move(afterLaunch_);
  afterLaunch_ = nullptr;
  if (then) then();
}

void CWavelumenCtrl::Play() {
  // Scripts can start playback only in a browser and with the info control hidden.
  if (state_.showInfoControl || !inBrowser_) return;
  // A start already waiting for the accelerator finishes what this call would start.
  if (afterLaunch_) return;
  actions_->CloseStandalonePlayer();
  // Auto start being off is handled before a changed URL. The step turns it on, so a later Play
  // passes this branch and reaches the checks below.
  if (!state_.autoStart && !state_.url.empty()) {
    LaunchThen([this] {
      state_.autoStart = TRUE;
      // Tested when the timer fires, not when Play was called, since the engine may have connected
      // in between.
      if (!state_.connected) actions_->ConnectEngine();
    });
    return;
  }
  if (state_.urlChanged) {
    if (state_.url.empty()) return;
    // The old item is taken down before the new connection: polling stops, then a player of a
    // play-while-downloading kind is closed. urlChanged is cleared only here, so if Close cancels
    // the wait the change is still pending.
    LaunchThen([this] {
      state_.urlChanged = false;
      actions_->StopEnginePoll();
      if (IsVodKind(state_.kind)) actions_->ClosePlayer();
      actions_->ConnectEngine();
    });
    return;
  }
  if (!state_.connected) {
    LaunchThen([this] {
      actions_->ConnectEngine();
      actions_->ResumePlayback();
    });
    return;
  }
  // Connected and with an unchanged URL, playback can resume without launching or waiting.
  actions_->ResumePlayback();
}

HRESULT CWavelumenCtrl::Load(const PropertyBag& bag) {
  // Values are gathered in a copy that replaces the state only at the end, so one bad parameter
  // discards them all. Parameters absent from the bag keep their present values.
  State next = state_;
  std::string text;
  if (bag.Read("AutoStart", text) && !ParseBagBool(text, next.autoStart)) return E_INVALIDARG;
  if (bag.Read("ShowInfoControl", text) && !ParseBagBool(text, next.showInfoControl)) return E_INVALIDARG;
  if (bag.Read("URL", text)) {
    if (text.size() > kMaxUrlBytes) return E_INVALIDARG;
    next.url = text;
  }
  state_ = std::move(next);
  return S_OK;
}

void CWavelumenCtrl::Save(PropertyBag& bag) const {
  // "-1" is the text form of VARIANT_TRUE.
  bag.Write("AutoStart", state_.autoStart ? "-1" : "0");
  bag.Write("ShowInfoControl", state_.showInfoControl ? "-1" : "0");
  bag.Write("URL", state_.url);
}

HRESULT CWavelumenCtrl::Load(const uint8_t* data, std::size_t size) {
  PersistStreamReader in(data, size);
  uint32_t version = 0;
  if (!in.U32(version)) return STG_E_READFAULT;
  // Another version's values are not ours to read.
  if (version != kPersistVersion) return S_OK;
  // Read into locals and assigned only after all three reads succeed, so a truncated stream leaves
  // the state unchanged.
  BOOL autoStart = TRUE, showInfo = TRUE;
  std::string url;
  if (!in.Bool(autoStart) || !in.Bool(showInfo) || !in.Text(url, kMaxUrlBytes)) return STG_E_READFAULT;
  state_.autoStart = autoStart;
  state_.showInfoControl = showInfo;
  state_.url = std::move(url);
  return S_OK;
}

std::string CWavelumenCtrl::Save() const {
  PersistStreamWriter out;
  // The order here is the stream format and must match Load: version, AutoStart, ShowInfoControl,
  // URL. The version comes first so that Load can stop before values it does not know.
  out.U32(kPersistVersion);
  out.Bool(state_.autoStart);
  out.Bool(state_.showInfoControl);
  out.Text(state_.url);
  return out.Bytes();
}

// Resets just the three saved values; the playback state and the other flags stay as they are.
void CWavelumenCtrl::ResetState() {
  state_.autoStart = TRUE;
  state_.showInfoControl = TRUE;
  state_.url.clear();
}

}  // namespace wavelumen
