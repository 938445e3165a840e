/*
 * Presents one media backend as three different players, each answering numbered dispatch members
 * in its own units and state codes. A host's Invoke goes to the player's Member, which reads
 * arguments through TakeArg, drives the backend and, in two of the three, then calls
 * StateMayHaveChanged. Backend notices arrive through the listener methods and call it too, so
 * both routes share one comparison with the last reported state before Fire sends an event to the
 * sink. Sub-objects such as the controls live inside their player and share its reference count.
 * stopped_ is kept here because the backend can only tell paused from playing.
 */
#include "outside/mediaplayers/hosted_players.h"

#include <cmath>
#include <functional>

namespace mediaplayers {

using namespace plat;

namespace {

// Raised and lowered in CHostedPlayer's constructor and destructor; parts live inside a player and
// add nothing.
std::atomic<int> gLivePlayers{0};

constexpr bool IsPut(uint16_t flags) { return flags & DISPATCH_PROPERTYPUT; }

// A null result means the caller does not want the value; the member still succeeds.
void Answer(VARIANT* result, VARIANT value) {
  if (result) *result = std::move(value);
}

// A sub-object of a player (its controls, its media): counted with its player.
class CPart final : public IDispatch {
 public:
  using Handler = std::function<HRESULT(DISPID, uint16_t, DISPPARAMS&, VARIANT*)>;
  CPart(IUnknown& owner, Handler handler) : owner_(owner), handler_(std::move(handler)) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return QueryDispatchOnly(this, iid, object);
  }
  // The part is a member of its player, so a reference held on it has to keep the whole player
  // alive. With a count of its own, a host could be left with a pointer into a deleted player.
  uint32_t AddRef() override { return owner_.AddRef(); }
  uint32_t Release() override { return owner_.Release(); }
  HRESULT GetIDsOfNames(const char* const*, uint32_t count, LCID, DISPID* ids) override {
    for (uint32_t i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    try {
      // Exceptions must not cross a COM-style call, so whatever the handler throws comes back as
      // E_OUTOFMEMORY.
      return handler_(id, flags, params, result);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  IUnknown& owner_;
  Handler handler_;
};

// Works in seconds as doubles. Its state event carries no arguments, so a host reads the new state
// through member 10.
class CWindowsMediaPlayer final : public CHostedPlayer {
 public:
  using CHostedPlayer::CHostedPlayer;

 protected:
  HRESULT Member(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    VARIANT v;
    switch (id) {
      case 1:  // URL
        if (IsPut(flags)) {
          if (HRESULT hr = TakeArg(params, 0, VT_BSTR, v); FAILED(hr)) return hr;
          // The put succeeds once the load has been asked for; media that cannot be opened show up
          // later as DISPID_MediaFailed.
          OpenUrl(v.bstrVal);
          StateMayHaveChanged();
        } else {
          Answer(result, VARIANT::Bstr(source_));
        }
        return S_OK;
      case 4:
        return Answer(result, VARIANT::Dispatch(&controls_)), S_OK;
      case 6:
        return Answer(result, VARIANT::Dispatch(&media_)), S_OK;
      case 10:
        return Answer(result, VARIANT::I4(State())), S_OK;
      case 21:
      case 22:
      case 24: {
        // The three switches share one path through this reference: 21 picks fullScreen_, 22
        // contextMenu_ and 24 stretchToFit_. A new id needs its own arm here, or it would land on
        // stretchToFit_.
        bool& flag = id == 21 ? fullScreen_ : id == 22 ? contextMenu_ : stretchToFit_;
        if (!IsPut(flags)) return Answer(result, VARIANT::Bool(flag)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BOOL, v); FAILED(hr)) return hr;
        flag = v.boolVal != VARIANT_FALSE;
        return S_OK;
      }
      case 23:
        if (!IsPut(flags)) return Answer(result, VARIANT::Bstr(uiMode_)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BSTR, v); FAILED(hr)) return hr;
        uiMode_ = v.bstrVal;
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  void StateMayHaveChanged() override {
    const int32_t now = State();
    if (now == reported_) return;
    // Stored before the event goes out: a handler that calls back into the player then compares
    // with the new state and does not get the same event again.
    reported_ = now;
    Fire(DISPID_WmpStatusChange);
  }

 private:
  // The order of the tests matters. Unloaded media are in transition whatever stopped_ says, and
  // an end wins over a stop, so playing to the end gives 8 (ended) and not 2 (paused), even if the
  // backend pauses there.
  int32_t State() const {
    if (!HasSource()) return kWmpUndefined;
    if (!backend_->Loaded()) return kWmpTransitioning;
    if (backend_->Ended()) return kWmpEnded;
    if (stopped_) return kWmpStopped;
    return backend_->Paused() ? kWmpPaused : kWmpPlaying;
  }

  HRESULT Controls(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) {
    switch (id) {
      case 51:
        stopped_ = false;
        backend_->Play();
        break;
      case 52:
        // Stop leaves the backend merely paused at the start, so this flag is what makes State()
        // answer 1 (stopped) instead of 2 (paused).
        stopped_ = true;
        backend_->Stop();
        break;
      case 53:
        stopped_ = false;
        backend_->Pause();
        break;
      case 56: {
        if (!IsPut(flags)) return Answer(result, VARIANT::R8(backend_->Position())), S_OK;
        VARIANT v;
        if (HRESULT hr = TakeArg(params, 0, VT_R8, v); FAILED(hr)) return hr;
        backend_->Seek(v.dblVal);
        break;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    // Reads have returned by now. A seek comes here too, because moving away from the end can turn
    // ended back into playing or paused.
    StateMayHaveChanged();
    return S_OK;
  }

  HRESULT Media(DISPID id, uint16_t, DISPPARAMS&, VARIANT* result) {
    if (id != 757) return DISP_E_MEMBERNOTFOUND;
    Answer(result, VARIANT::R8(backend_->Duration()));
    return S_OK;
  }

  // The cast picks one base: the player inherits IUnknown through both IDispatch and
  // IHostedPlayer, and a direct conversion would be ambiguous. Capturing this is sound because
  // players cannot be copied.
  CPart controls_{static_cast<IDispatch&>(*this),
                  [this](DISPID id, uint16_t f, DISPPARAMS& p, VARIANT* r) { return Controls(id, f, p, r); }};
  CPart media_{static_cast<IDispatch&>(*this),
               [this](DISPID id, uint16_t f, DISPPARAMS& p, VARIANT* r) { return Media(id, f, p, r); }};
  bool fullScreen_ = false;
  bool contextMenu_ = true;
  bool stretchToFit_ = false;
  std::string uiMode_ = "full";
  int32_t reported_ = kWmpUndefined;
};

// Works in whole milliseconds and has its controls on the player itself, not on a part. Its state
// event carries both the old and the new state.
class CRealPlayer final : public CHostedPlayer {
 public:
  using CHostedPlayer::CHostedPlayer;

 protected:
  HRESULT Member(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    VARIANT v;
    switch (id) {
      case 0xca:  // stop
        stopped_ = true;
        backend_->Stop();
        break;
      case 0x101:  // play
        stopped_ = false;
        backend_->Play();
        break;
      case 0x102:  // pause
        stopped_ = false;
        backend_->Pause();
        break;
      case 0x103:  // position, ms
        // 1.25 s is answered as 1250; lround goes to the nearest millisecond where a plain cast
        // would cut the fraction off.
        return Answer(result, VARIANT::I4(int32_t(std::lround(backend_->Position() * 1000)))), S_OK;
      case 0x104:
        return Answer(result, VARIANT::I4(State())), S_OK;
      case 0x10b:  // can play
        return Answer(result, VARIANT::Bool(HasSource())), S_OK;
      case 0x10d:  // set position, ms
        if (HRESULT hr = TakeArg(params, 0, VT_I4, v); FAILED(hr)) return hr;
        // Dividing by 1000.0 keeps the fraction: 1500 seeks to 1.5 s, where an integer division
        // would give 1.
        backend_->Seek(v.lVal / 1000.0);
        break;
      case 0x121:  // native size
        fullScreen_ = false;
        break;
      case 0x124:
        return Answer(result, VARIANT::Bool(fullScreen_)), S_OK;
      case 0x125:
        fullScreen_ = true;
        break;
      case 0x111:
      case 0x115:
      case 0x127:
      // The low four bits index switches_, giving slots 1, 5, 7 and 11 in case order. They do not
      // collide, and another id added here must not end in one of those digits. A call with an
      // argument sets the switch even without the put flag.
      case 0x6b:
        // Switches of the player's own window; kept, nothing reads them.
        if (IsPut(flags) || !params.args.empty()) {
          if (HRESULT hr = TakeArg(params, 0, VT_BOOL, v); FAILED(hr)) return hr;
          switches_[id & 0xF] = v.boolVal != VARIANT_FALSE;
        } else {
          Answer(result, VARIANT::Bool(switches_[id & 0xF]));
        }
        return S_OK;
      case 0x66:  // source
        if (!IsPut(flags)) return Answer(result, VARIANT::Bstr(source_)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BSTR, v); FAILED(hr)) return hr;
        OpenUrl(v.bstrVal);
        break;
      case 0x68:  // controls ("ImageWindow": the picture only)
        if (!IsPut(flags)) return Answer(result, VARIANT::Bstr(controlsText_)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BSTR, v); FAILED(hr)) return hr;
        controlsText_ = v.bstrVal;
        return S_OK;
      case 0xe3:  // volume
        if (HRESULT hr = TakeArg(params, 0, VT_I4, v); FAILED(hr)) return hr;
        backend_->SetVolume(v.lVal);
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    // Only members that may alter the state break out to here; the others return from their case.
    StateMayHaveChanged();
    return S_OK;
  }

  void StateMayHaveChanged() override {
    const int32_t now = State();
    if (now == reported_) return;
    const int32_t old = reported_;
    reported_ = now;
    // The old state is the first argument and the new one the second.
    Fire(DISPID_RealStateChange, {VARIANT::I4(old), VARIANT::I4(now)});
  }

 private:
  // Unlike the Windows Media state, an unloaded source counts as stopped until play is asked for.
  // Setting a source therefore sends nothing, play before the load ends sends 0 to 1, and the
  // finished load sends 1 to 3.
  int32_t State() const {
    if (!HasSource()) return kRealStopped;
    if (!backend_->Loaded()) return stopped_ ? kRealStopped : kRealContacting;
    if (stopped_ || backend_->Ended()) return kRealStopped;
    return backend_->Paused() ? kRealPaused : kRealPlaying;
  }

  bool fullScreen_ = false;
  bool switches_[16] = {};
  std::string controlsText_;
  int32_t reported_ = kRealStopped;
};

// Leaves StateMayHaveChanged at the base's empty version, so its host gets only the media changed,
// failed and ended events and has to read the rate to tell playing from paused.
class CQuickTimePlayer final : public CHostedPlayer {
 public:
  static constexpr int32_t kTimeScale = 600;
  using CHostedPlayer::CHostedPlayer;

 protected:
  HRESULT Member(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    VARIANT v;
    switch (id) {
      case -501:  // background colour
      case 0xc:
      case 0x1003:
        // Looks of the player's own window; kept, nothing reads them.
        if (HRESULT hr = TakeArg(params, 0, id == 0x1003 ? VT_BSTR : VT_I4, v); FAILED(hr)) return hr;
        // The argument has only been checked for presence and type; its value is dropped with v.
        return S_OK;
      case 3:  // movie address
        if (!IsPut(flags)) return Answer(result, VARIANT::Bstr(source_)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BSTR, v); FAILED(hr)) return hr;
        OpenUrl(v.bstrVal);
        return S_OK;
      case 0x30:  // fit
        return S_OK;
      case 0x12:
        if (!IsPut(flags)) return Answer(result, VARIANT::Bool(fullScreen_)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_BOOL, v); FAILED(hr)) return hr;
        fullScreen_ = v.boolVal != VARIANT_FALSE;
        return S_OK;
      case 4:
        return Answer(result, VARIANT::Dispatch(&movie_)), S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  HRESULT Movie(DISPID id, uint16_t flags, DISPPARAMS& params, VARIANT* result) {
    VARIANT v;
    switch (id) {
      case 0x40a:
        return Answer(result, VARIANT::I4(Units(backend_->Duration()))), S_OK;
      case 0x410:
        return Answer(result, VARIANT::I4(backend_->Height())), S_OK;
      case 0x43e:
        return Answer(result, VARIANT::I4(backend_->Width())), S_OK;
      case 0x43a:
        return Answer(result, VARIANT::I4(kTimeScale)), S_OK;
      case 0x42a:  // rate: 0 paused, above 0 playing
        if (!IsPut(flags))
          return Answer(result, VARIANT::R8(backend_->Paused() || !HasSource() ? 0.0 : 1.0)), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_R8, v); FAILED(hr)) return hr;
        // Only the sign counts: a rate of 2.0 plays at normal speed, and 0 or a negative rate
        // pauses.
        if (v.dblVal > 0) {
          backend_->Play();
        } else {
          backend_->Pause();
        }
        return S_OK;
      case 0x439:  // time
        if (!IsPut(flags)) return Answer(result, VARIANT::I4(Units(backend_->Position()))), S_OK;
        if (HRESULT hr = TakeArg(params, 0, VT_I4, v); FAILED(hr)) return hr;
        backend_->Seek(double(v.lVal) / kTimeScale);
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
  // Seconds to 1/600 s units, rounded to the nearest: 2.5 s becomes 1500. Setting the time divides
  // by the same scale.
  static int32_t Units(double seconds) { return int32_t(std::lround(seconds * kTimeScale)); }

  CPart movie_{static_cast<IDispatch&>(*this),
               [this](DISPID id, uint16_t f, DISPPARAMS& p, VARIANT* r) { return Movie(id, f, p, r); }};
  bool fullScreen_ = false;
};

}  // namespace

// The index is checked before the conversion, so a missing argument and one of the wrong type give
// different errors, and out is untouched when the argument is missing.
HRESULT TakeArg(const DISPPARAMS& params, std::size_t index, uint16_t vt, VARIANT& out) {
  if (index >= params.args.size()) return DISP_E_BADPARAMCOUNT;
  return VariantChangeType(out, params.args[index], vt);
}

int CHostedPlayer::LiveObjects() { return gLivePlayers; }

// The backend must not be null: it is used at once and never tested afterwards.
CHostedPlayer::CHostedPlayer(std::unique_ptr<MediaBackend> backend) : backend_(std::move(backend)) {
  ++gLivePlayers;
  backend_->SetListener(this);
}

CHostedPlayer::~CHostedPlayer() {
  // Detached first, because the derived player is already gone here while backend_ is destroyed
  // only after this body; a notice in between would reach a half-destroyed listener.
  backend_->SetListener(nullptr);
  --gLivePlayers;
}

HRESULT CHostedPlayer::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  // Both bases carry an IUnknown at different addresses. Answering IUnknown with the IDispatch one
  // each time keeps the pointer the same, which is how COM callers compare objects.
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
  } else if (iid == IID_IHostedPlayer) {
    *object = static_cast<IHostedPlayer*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CHostedPlayer::Release() {
  // The count is taken into a local because refs_ no longer exists after the delete.
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CHostedPlayer::GetIDsOfNames(const char* const*, uint32_t count, LCID, DISPID* ids) {
  for (uint32_t i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT CHostedPlayer::Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) {
  try {
    return Member(id, flags, params, result);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void CHostedPlayer::Fire(DISPID id, std::vector<VARIANT> args) {
  // Without a sink the event is dropped, not kept for a later Advise.
  if (!sink_) return;
  DISPPARAMS params;
  params.args = std::move(args);
  // Keep this player alive through whatever the host does in its handler.
  AddRef();
  sink_->Invoke(id, 0, DISPATCH_METHOD, params, nullptr);
  Release();
}

void CHostedPlayer::OpenUrl(const std::string& url) {
  source_ = url;
  stopped_ = true;
  const bool growing = url.rfind(kPlayFileScheme, 0) == 0;
  backend_->Load(growing ? url.substr(kPlayFileScheme.size()) : url, growing);
}

// Also runs when the duration or size changes after loading; the state is then usually the same,
// and only DISPID_MediaChanged goes out.
void CHostedPlayer::OnMediaLoaded() {
  StateMayHaveChanged();
  Fire(DISPID_MediaChanged);
}

// The end goes out before the players' own state events, so that a host sees one end whichever
// notice it listens to.
void CHostedPlayer::OnMediaEnded() {
  Fire(DISPID_MediaEnded);
  StateMayHaveChanged();
}

void CHostedPlayer::OnMediaFailed() {
  StateMayHaveChanged();
  Fire(DISPID_MediaFailed);
}

// The new player starts with a count of one, which belongs to the caller and must be given back
// with Release.
IDispatch* CreateWindowsMediaPlayer(std::unique_ptr<MediaBackend> backend) {
  return new CWindowsMediaPlayer(std::move(backend));
}
IDispatch* CreateRealPlayer(std::unique_ptr<MediaBackend> backend) {
  return new CRealPlayer(std::move(backend));
}
IDispatch* CreateQuickTimePlayer(std::unique_ptr<MediaBackend> backend) {
  return new CQuickTimePlayer(std::move(backend));
}

}  // namespace mediaplayers
