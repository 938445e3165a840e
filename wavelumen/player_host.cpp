/*
 * Drives the embedded media players: picks one of four by a file's kind, creates it, starts,
 * pauses, seeks and stops it, and copies its position and duration into the shared state_ and the
 * bar's bar_. Local files enter through OpenWithPlayer, the engine's items through ResumePlayer
 * and CreateVodPlayer; both replace the single player_ by way of Create and DestroyPlayers. Events
 * return through Sink to OnPlayerEvent, while the Update methods poll the position. Nearly every
 * step branches on state_.kind or family_, so a new kind has to be added to each switch that
 * concerns it.
 */
#include "wavelumen/player_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "outside/mediaplayers/hosted_players.h"
#include "platform/codepage.h"
#include "wavelumen/vod_session.h"

namespace wavelumen {

using namespace plat;
using namespace mediaplayers;

namespace {

// The picture size used when a probe reports none, and in HostFrameRect also the largest natural
// size taken as it is.
constexpr uint32_t kDefaultWidth = 400;
constexpr uint32_t kDefaultHeight = 300;
// A player's status event reporting a duration this short does not enable seeking.
constexpr uint32_t kShortestSeekable = 6;

// Flash needs no case here: NotInstalled shows it a message box and returns before asking for this
// text.
const char* NotInstalledText(CPlayerHost::Family family) {
  switch (family) {
    case CPlayerHost::kReal:
      return " 您没有安装 RealPlayer，无法播放该文件！";
    case CPlayerHost::kQuickTime:
      return " 您没有安装 QuickTime，无法播放该文件！";
    default:
      return " 您没有安装 Windows Media Player，无法播放该文件！";
  }
}

// Families without a case, kNoPlayer included, get the Windows Media Player class, so callers
// reject kNoPlayer before they call Create.
const CLSID& ClassOf(CPlayerHost::Family family) {
  switch (family) {
    case CPlayerHost::kReal:
      return CLSID_RealPlayer;
    case CPlayerHost::kQuickTime:
      return CLSID_QuickTime;
    case CPlayerHost::kFlash:
      return CLSID_ShockwaveFlash;
    default:
      return CLSID_WindowsMediaPlayer;
  }
}

// Cuts after the last separator of either kind: "a\b/c.mp3" gives "c.mp3". A path without one
// comes back whole, and one ending in a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops every entry equal to `path` byte for byte and keeps the order of the rest. `path` must not
// refer to an element of `list`, since std::remove moves elements while it still compares against
// it.
void RemoveFromPlayList(std::vector<std::string>& list, const std::string& path) {
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
}

}  // namespace

// The players' events come back through this sink, owned by the host.
class CPlayerHost::Sink final : public IDispatch {
 public:
  // The host creates the sink in its constructor and deletes it in its destructor, after the
  // player has been detached, so host_ outlives every event delivered here.
  explicit Sink(CPlayerHost& host) : host_(host) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The sink hands out no interface at all, itself included; a player uses just the pointer
    // given to Advise.
    return E_NOINTERFACE;
  }
  // The count is a constant because references do not govern the sink's life: a player releasing
  // it must not delete it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetIDsOfNames(const char* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, LCID, uint16_t, DISPPARAMS& params, VARIANT*) override {
    host_.OnPlayerEvent(id, params);
    return S_OK;
  }

 private:
  CPlayerHost& host_;
};

// Looks the extension key up in a fixed table, and FamilyOf then turns the kind into a player:
// "rmvb" gives 6 and so kReal, "mp3" gives 7 and so kWmp. Keys are compared exactly, so a new row
// has to be spelled the way ExtensionKey returns it. An extension not in the table gives
// kKindNone.
PlayerKind SelectLocalKind(std::string_view name) {
  static const struct {
    const char* ext;
    PlayerKind kind;
  } rows[] = {{"wmv", 5},  {"wma", 5},   {"asf", 5},  {"rm", 6},   {"rmv", 6},   {"rmvb", 6},
              {"ra", 6},   {"ram", 6},   {"mp3", 7},  {"mov", 8},  {"qt", 8},    {"mp4", 8},
              {"mpv", 8},  {"m1v", 8},   {"3gp", 8},  {"mpg", 10}, {"mpeg", 10}, {"mpa", 10},
              {"dat", 10}, {"mpga", 11}, {"mp2", 11}, {"mp1", 11}, {"swf", 12},  {"avi", 9}};
  const std::string key = ExtensionKey(name);
  for (const auto& r : rows) {
    if (key == r.ext) return r.kind;
  }
  return kKindNone;
}

// The kind is the index into the table, so IsVodKind may hold only for 0 to 4 unless names are
// added along with it. Kind 1, for example, gives "rivlovodrmvb.rmvb"; other kinds give an empty
// text.
const char* VodFileName(PlayerKind kind) {
  static const char* const names[] = {"rivlovodwmv.wmv", "rivlovodrmvb.rmvb", "rivlovodmp3.mp3",
                                      "rivlovodmov.mov", "rivlovod3gp.3gp"};
  return IsVodKind(kind) ? names[kind] : "";
}

// Computes the centred frame for a picture at single or double size; any factor but 2 counts as 1.
// With w 320, h 240, factor 2 and maxW 1024 the width is 640 and x is (1024 - 640) / 2 = 192. With
// maxW 600 the 640 do not fit, so x becomes 3 and the width 594. The height is fitted the same way
// on its own, so the proportions are not kept then.
bool HostFrameRect(int factor, uint32_t w, uint32_t h, int maxW, int maxH, HostRect& out) {
  // A size below 10 or above the default in either direction replaces both numbers: 640 by 200
  // becomes 400 by 300.
  if (w < 10 || h < 10 || w > kDefaultWidth || h > kDefaultHeight) {
    w = kDefaultWidth;
    h = kDefaultHeight;
  }
  // The room is checked against the undoubled picture, without the strip and the bar; on false
  // `out` is left untouched.
  if (maxW < int(w) || maxH < int(h)) return false;
  const int f = factor == 2 ? 2 : 1;
  // The frame's client area: the picture over the seek strip and the bar. An X11 window's
  // geometry is its client area; no border or caption is added here.
  out.width = f * int(w);
  out.height = f * int(h) + kBarAndStripHeight;
  out.x = (maxW - out.width) / 2;
  out.y = (maxH - out.height) / 2;
  if (out.width > maxW) {
    out.x = 3;
    out.width = maxW - 6;
  }
  if (out.height > maxH) {
    out.y = 3;
    out.height = maxH - 6;
  }
  return true;
}

// Engine items have kinds 0 to 4, local files 5 to 12. The answer is the player a kind needs,
// whereas family_ is the one that exists; the two can differ until Create has run.
CPlayerHost::Family CPlayerHost::FamilyOf(PlayerKind kind) {
  switch (kind) {
    case 0:
    case 2:
    case 5:
    case 7:
    case 9:
    case 10:
      return kWmp;
    case 1:
    case 6:
    case 11:
      return kReal;
    case 3:
    case 4:
    case 8:
      return kQuickTime;
    case 12:
      return kFlash;
    default:
      return kNoPlayer;
  }
}

// The host keeps references to state, bar, window and probes, so they have to outlive it: the
// destructor still reaches the window through DestroyPlayers.
CPlayerHost::CPlayerHost(CWavelumenCtrl::State& state, CBarState& bar, PlayerWindow& window,
                         MediaProbes& probes, bool inBrowser, std::string tempFolder)
    : state_(state),
      bar_(bar),
      window_(window),
      probes_(probes),
      inBrowser_(inBrowser),
      tempFolder_(std::move(tempFolder)),
      sink_(new Sink(*this)) {}

// The player has to go first: DestroyPlayers takes the sink away from it, and only then may the
// sink be deleted.
CPlayerHost::~CPlayerHost() {
  DestroyPlayers();
  delete sink_;
}

// ---- calls into the player ----

VARIANT CPlayerHost::Call(DISPID id, std::vector<VARIANT> args, IDispatch* on) {
  VARIANT result;
  // A null `on` addresses the player itself; another object, such as one from Part, is passed in.
  // Without a player the VARIANT is returned as constructed, and Get does the same.
  IDispatch* target = on ? on : player_;
  if (!target) return result;
  DISPPARAMS params;
  params.args = std::move(args);
  target->Invoke(id, 0, DISPATCH_METHOD, params, &result);
  return result;
}

VARIANT CPlayerHost::Get(DISPID id, IDispatch* on) {
  VARIANT result;
  IDispatch* target = on ? on : player_;
  if (!target) return result;
  DISPPARAMS params;
  target->Invoke(id, 0, DISPATCH_PROPERTYGET, params, &result);
  return result;
}

void CPlayerHost::Put(DISPID id, VARIANT value, IDispatch* on) {
  IDispatch* target = on ? on : player_;
  if (!target) return;
  DISPPARAMS params;
  params.args.push_back(std::move(value));
  target->Invoke(id, 0, DISPATCH_PROPERTYPUT, params, nullptr);
}

// Fetches a sub-object of the player, null when the property holds no object. Callers neither
// release the pointer nor keep it beyond their own run, so it is fetched anew each time.
IDispatch* CPlayerHost::Part(DISPID id) {
  VARIANT v = Get(id);
  return v.vt == VT_DISPATCH ? v.pdispVal : nullptr;
}

// shown_ remembers the wish for the windowed picture and stays false without a player. Full screen
// calls ShowPicture directly and leaves shown_ alone, so that LeaveFullScreen can restore it.
void CPlayerHost::Show(bool show) {
  shown_ = show && player_;
  window_.ShowPicture(shown_);
}

void CPlayerHost::SetStatus(const std::string& text) {
  bar_.status = text;
  bar_.statusShown = true;
  bar_.Changed();
}

// The old player goes before the new one is attempted, so a failure leaves no player at all. The
// reference from CoCreateInstance is kept in player_ until DestroyPlayers releases it.
bool CPlayerHost::Create(Family family, bool visible) {
  DestroyPlayers();
  IDispatch* player = nullptr;
  if (FAILED(CoCreateInstance(ClassOf(family), nullptr, IID_IDispatch, reinterpret_cast<void**>(&player))) ||
      !player)
    return false;
  player_ = player;
  // Numbers the players so that a failure notice posted for an earlier one can be told apart in
  // MediaFailed.
  ++playerNumber_;
  family_ = family;
  endTold_ = false;
  resizeWhenLoaded_ = false;
  IHostedPlayer* hosted = nullptr;
  // Events come only from a player that offers IHostedPlayer; one without it is still kept and
  // used.
  if (SUCCEEDED(player_->QueryInterface(IID_IHostedPlayer, reinterpret_cast<void**>(&hosted)))) {
    hosted->Advise(sink_);
    hosted->Release();
  }
  window_.PictureChanged(player_);
  Show(visible);
  return true;
}

void CPlayerHost::DestroyPlayers() {
  // Makes the call harmless to repeat; Create and the destructor rely on that.
  if (!player_) return;
  switch (family_) {
    case kWmp:
      Call(52, {}, Part(4));
      break;
    case kReal:
      Call(0xca);
      break;
    case kQuickTime:
      Put(0x42a, VARIANT::R8(0), Part(4));
      break;
    case kFlash:
      Call(0x71);
      break;
    default:
      break;
  }
  IHostedPlayer* hosted = nullptr;
  if (SUCCEEDED(player_->QueryInterface(IID_IHostedPlayer, reinterpret_cast<void**>(&hosted)))) {
    // The sink is detached before the last reference goes, so a player kept alive by someone else
    // cannot report to this host any more.
    hosted->Advise(nullptr);
    hosted->Release();
  }
  Show(false);
  window_.PictureChanged(nullptr);
  // player_ and family_ are cleared before Release, so code that runs during the release finds no
  // player instead of one half gone.
  IDispatch* gone = player_;
  player_ = nullptr;
  family_ = kNoPlayer;
  gone->Release();
}

// Runs after a failed Create, when no player is left. A local path also leaves the play list; an
// engine item has no entry to remove.
void CPlayerHost::NotInstalled(Family family, const std::string& path, bool local) {
  if (local) RemoveFromPlayList(state_.playList, path);
  if (family == kFlash) {
    bar_.Changed();
    // Last, so that whatever runs while the box is up finds the open already settled.
    window_.MessageBox("提示", "您的系统没有安装FLASH播放插件！\n" + path + " 暂不能播放！");
    return;
  }
  bar_.message = NotInstalledText(family);
  bar_.messageShown = true;
  bar_.Changed();
}

// ---- selecting and opening ----

// NOLINTNEXTLINE(performance-unnecessary-value-param): a copy on purpose, see the header.
int CPlayerHost::OpenWithPlayer(std::string path) {
  // Returns 1 once the file plays and 0 otherwise. The checks up to the probe leave the current
  // player running; from Create on, the old one is gone whatever happens.
  item_ = path;
  bar_.messageShown = false;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {  // native path: play list names are UTF-8
    std::fclose(f);
  } else {
    // A file that cannot be opened is passed over without a message and keeps its place in the
    // play list, unlike one of an unsupported format.
    return 0;
  }
  previousKind_ = state_.kind;
  const PlayerKind kind = SelectLocalKind(path);
  const Family family = FamilyOf(kind);
  if (family == kNoPlayer) {
    state_.kind = previousKind_;
    previousKind_ = kKindNone;
    RemoveFromPlayList(state_.playList, path);
    bar_.time = "00:00 / 00:00";
    SetStatus("不支持该文件格式");
    return 0;
  }
  state_.kind = kind;
  const ProbeResult probe = probes_.Probe(kind, path);
  if (!probe.ok) {
    // What played before plays on, under its own kind and with its time going on.
    state_.kind = previousKind_;
    previousKind_ = kKindNone;
    RemoveFromPlayList(state_.playList, path);
    SetStatus("不支持该文件格式");
    window_.SetHostTitle("Showbox");
    return 0;
  }
  // The timer stays off while players are exchanged and starts again only after the slider and the
  // state are set. If Create fails it remains off.
  window_.SetPositionTimer(false);
  width_ = probe.width ? probe.width : kDefaultWidth;
  height_ = probe.height ? probe.height : kDefaultHeight;
  // Kinds 7 and 11 count as sound only whatever the probe says.
  audioOnly_ = probe.audioOnly || kind == 7 || kind == 11;
  state_.duration = probe.duration;
  state_.seekable = probe.seekable;
  // Players hidden from the start show their picture only once it plays.
  const bool visible = family == kWmp;
  if (!Create(family, visible)) {
    NotInstalled(family, path, true);
    return 0;
  }
  switch (family) {
    case kWmp:
      Put(23, VARIANT::Bstr("none"));
      Put(22, VARIANT::Bool(false));
      Call(52, {}, Part(4));
      Put(1, VARIANT::Bstr(path));
      Call(51, {}, Part(4));
      Put(24, VARIANT::Bool(true));
      // Kind 10 starts with duration 0, which keeps the slider disabled below; OnPlayerEvent fills
      // it in when the player reports that it plays.
      if (kind == 10) state_.duration = 0;
      Show(!audioOnly_);
      break;
    case kReal:
      Put(0x111, VARIANT::Bool(true));
      Put(0x127, VARIANT::Bool(false));
      Put(0x68, VARIANT::Bstr("ImageWindow"));
      Put(0x6b, VARIANT::Bool(false));
      Call(0xca);
      Put(0x66, VARIANT::Bstr(path));
      Call(0x101);
      Put(0x115, VARIANT::Bool(true));
      Show(kind == 6 && !audioOnly_);
      break;
    case kQuickTime: {
      Put(0xc, VARIANT::Bool(false));
      Put(-501, VARIANT::I4(0));
      Put(3, VARIANT::Bstr(path));
      Put(0x1003, VARIANT::Bstr("False"));
      Call(0x30, {VARIANT::I4(1), VARIANT::Bool(true)});
      audioOnly_ = false;
      Show(true);
      Put(0x42a, VARIANT::R8(1.0), Part(4));
      break;
    }
    case kFlash:
      Put(0x6a, VARIANT::Bool(false));
      Put(0x87, VARIANT::Bool(false));
      Put(0x7b, VARIANT::I4(0));
      Call(0x8e, {VARIANT::I4(0), VARIANT::Bstr(path)});
      Call(0x70);
      Show(true);
      // The slider runs over the movie's frames.
      state_.duration = uint32_t(std::max(0, Get(0x7c).lVal));
      break;
    default:
      break;
  }
  bar_.sliderMax = state_.duration;
  bar_.sliderPos = 0;
  bar_.sliderEnabled = state_.seekable && state_.duration > 0;
  // Kinds without a probe of their content learn the picture from the player.
  if (kind == 8 || kind == 10) {
    // The resize is put off until MediaChanged. Inside a browser the host window is not resized at
    // all.
    resizeWhenLoaded_ = !inBrowser_;
  } else if (!inBrowser_) {
    window_.ResizeHost(1, width_, height_);
  }
  window_.SetPositionTimer(true);
  state_.playState = kPlaying;
  SetStatus("正在播放");
  // Local paths are the file system's UTF-8; host titles are in the system code page, as the
  // engine's item names are.
  window_.SetHostTitle(Utf8ToGbkLossy(FileNameOf(path)) + " - Media Player");
  previousKind_ = kKindNone;
  // Keeps the file played before this one, so that MediaFailed can put it back if the player
  // refuses the new file after all.
  fileBefore_ = lastFile_;
  lastFile_ = path;
  bar_.UpdatePlayButtons(kCmdPlay);
  return 1;
}

// Creates the player for an engine item and hands it the item's address without setting playState;
// ResumePlayer does that once it has started the player.
void CPlayerHost::CreateVodPlayer() {
  const Family family = FamilyOf(state_.kind);
  if (!IsVodKind(state_.kind) || family == kNoPlayer) {
    SetStatus("不支持该文件格式");
    bar_.pressed[kCmdPlay] = false;
    bar_.Changed();
    return;
  }
  // The two parts are joined as they stand, so tempFolder_ has to end in a separator.
  vodPath_ = tempFolder_ + VodFileName(state_.kind);
  const bool visible = family == kWmp;
  if (!Create(family, visible)) {
    NotInstalled(family, vodPath_, false);
    return;
  }
  bar_.messageShown = false;
  const std::string url = std::string(kPlayFileScheme) + vodPath_;
  switch (family) {
    case kWmp:
      if (inBrowser_) Put(24, VARIANT::Bool(true));
      Put(23, VARIANT::Bstr("none"));
      Put(22, VARIANT::Bool(false));
      Put(1, VARIANT::Bstr(url));
      break;
    case kReal:
      if (inBrowser_) Put(0x115, VARIANT::Bool(true));
      Put(0x111, VARIANT::Bool(true));
      Put(0x68, VARIANT::Bstr("ImageWindow"));
      Put(0x6b, VARIANT::Bool(false));
      Call(0xe3, {VARIANT::I4(100)});
      Put(0x66, VARIANT::Bstr(url));
      break;
    case kQuickTime:
      Put(0xc, VARIANT::Bool(false));
      Put(-501, VARIANT::I4(0));
      Put(3, VARIANT::Bstr(url));
      Put(0x1003, VARIANT::Bstr("FALSE"));
      Call(0x30, {VARIANT::I4(1), VARIANT::Bool(true)});
      Show(true);
      break;
    default:
      break;
  }
  if (!inBrowser_ && state_.kind != 2) ResizeCommand(1);
  // The duration comes from state_, where it was put for the item; MediaChanged does not overwrite
  // it for these kinds.
  bar_.sliderMax = state_.duration;
  bar_.sliderEnabled = state_.seekable;
  bar_.Changed();
  window_.RestartEnginePoll();
}

// ---- playback operations ----

void CPlayerHost::ResumePlayback() {
  // While playing, only the buttons are refreshed, so a repeated command does not disturb the
  // player.
  if (state_.playState == kPlaying) {
    bar_.UpdatePlayButtons(kCmdPlay);
    return;
  }
  if (ResumePlayer()) SetStatus(PlayingText(state_.rate));
  if (state_.kind == kKindNone || !player_) return;
  // The position timer serves UpdatePosition, which ignores engine items, so it is started for
  // local files only.
  if (!IsVodKind(state_.kind)) window_.SetPositionTimer(true);
  const bool hidden = family_ == kReal && (state_.kind == 11 || audioOnly_);
  // The picture is shown unless there is only sound. Engine items in RealPlayer are left out
  // because ResumePlayer has already decided for them.
  if (family_ != kReal || !IsVodKind(state_.kind)) Show(!hidden && !(family_ == kWmp && audioOnly_));
  bar_.UpdatePlayButtons(kCmdPlay);
}

bool CPlayerHost::ResumePlayer() {
  const Family family = FamilyOf(state_.kind);
  if (family == kNoPlayer) return false;
  if (!player_) {
    // Only an engine item can get its player created here; a local file without one has to be
    // opened again through OpenWithPlayer.
    if (!IsVodKind(state_.kind)) return false;
    CreateVodPlayer();
    if (!player_) return false;
  }
  switch (family) {
    case kWmp:
      Call(51, {}, Part(4));
      break;
    case kReal:
      if (Call(0x10b).boolVal != VARIANT_FALSE) {
        Call(0x101);
        if (!audioOnly_ && state_.kind != 11) Show(true);
      }
      break;
    case kQuickTime: {
      IDispatch* movie = Part(4);
      if (Get(0x42a, movie).dblVal <= 0) {
        // A movie standing at its end starts over from 0; otherwise it goes on from the stored
        // position.
        if (state_.duration && state_.position == state_.duration) state_.position = 0;
        Put(0x439, VARIANT::I4(int32_t(600 * state_.position)), movie);
        Put(0x42a, VARIANT::R8(1.0), movie);
      }
      break;
    }
    case kFlash:
      Call(0x70);
      break;
    default:
      return false;
  }
  // A new run may end again, and UpdateVodPosition follows the item only while this is false.
  endTold_ = false;
  state_.playState = kPlaying;
  SetStatus(PlayingText(state_.rate));
  return true;
}

void CPlayerHost::PausePlayback() {
  if (state_.playState != kPaused && state_.playState != kIdle) {
    // Without a player the state stays as it was, though the status text is set all the same.
    if (PausePlayer()) state_.playState = kPaused;
    SetStatus("已暂停");
  }
  bar_.UpdatePlayButtons(kCmdPause);
}

bool CPlayerHost::PausePlayer() {
  // Leaves playState alone: PausePlayback sets it, and SeekTo depends on its being unchanged to
  // know whether to play on.
  if (!player_) return false;
  if (family_ != kReal || (!audioOnly_ && state_.kind != 11)) Show(true);
  switch (family_) {
    case kWmp:
      Call(53, {}, Part(4));
      break;
    case kQuickTime:
      Put(0x42a, VARIANT::R8(0), Part(4));
      break;
    case kFlash:
      Call(0x7e);
      break;
    case kReal:
      Call(0x102);
      Call(0x103);
      break;
    default:
      break;
  }
  return true;
}

void CPlayerHost::StopPlayback() {
  if (state_.playState == kStopped || state_.playState == kIdle) {
    bar_.UpdatePlayButtons(kCmdStop);
    return;
  }
  // Kinds 3 and 4 are not stopped here: the method returns before the state, the bar or the
  // picture changes.
  if (state_.kind == 3 || state_.kind == 4 || state_.kind == kKindNone || !player_) return;
  Show(false);
  window_.SetPositionTimer(false);
  switch (state_.kind) {
    case 0:
      Call(52, {}, Part(4));
      break;
    case 1:
      Call(0xca);
      SeekTo(0, false);
      break;
    case 2:
      SeekTo(0, false);
      break;
    case 5:
    case 9:
    case 10:
      Call(52, {}, Part(4));
      break;
    case 6:
    case 11:
      Call(0x10d, {VARIANT::I4(0)});
      Call(0x101);
      Call(0xca);
      break;
    case 7:
      Put(56, VARIANT::R8(0), Part(4));
      Call(52, {}, Part(4));
      break;
    case 8:
      Put(0x439, VARIANT::I4(0), Part(4));
      Put(0x42a, VARIANT::R8(0), Part(4));
      break;
    case 12:
      Call(0x7f, {VARIANT::I4(1)});
      Call(0x71);
      break;
    default:
      break;
  }
  // Hidden a second time because SeekTo, used above for kinds 1 and 2, goes through PausePlayer,
  // which may show the picture again.
  Show(false);
  state_.playState = kStopped;
  bar_.sliderPos = 0;
  state_.position = 0;
  if (family_ == kFlash) {
    char text[32];
    std::snprintf(text, sizeof text, "%d / % d", 0, std::max(0, Get(0x7c).lVal));
    bar_.time = text;
  } else {
    bar_.time = TimeText(0, state_.duration);
  }
  SetStatus("已停止");
  bar_.UpdatePlayButtons(kCmdStop);
}

bool CPlayerHost::ClosePlayer() {
  if (!player_) return false;
  DestroyPlayers();
  return true;
}

void CPlayerHost::SeekTo(double value, bool absolute) {
  // The player is paused before it is moved; without a player nothing changes. `value` is a
  // position when `absolute`, else a fraction of the duration: 0.25 of 200 gives 50. Fractions of
  // a unit are cut off and negative targets become 0.
  if (!PausePlayer()) return;
  // A duration of 0 (not known yet) seeks to the start whatever the fraction.
  const double target = absolute ? value : (state_.duration * value > 0 ? state_.duration * value : 0);
  const uint32_t pos = uint32_t(std::max(0.0, target));
  state_.position = pos;
  endTold_ = false;
  // Still tells what was going on before the pause above, as PausePlayer does not touch playState.
  // Local kinds play on accordingly; for the engine's kinds the window is told the position with
  // SendSeek and the player is not restarted here.
  const bool playing = state_.playState == kPlaying;
  switch (state_.kind) {
    case 0:
    case 2:
      Put(56, VARIANT::R8(pos), Part(4));
      window_.SendSeek(pos);
      break;
    case 1:
      Call(0x10d, {VARIANT::I4(int32_t(pos * 1000))});
      window_.SendSeek(pos);
      break;
    case 3:
    case 4:
      // The player itself is not moved for these kinds; only the window is told.
      window_.SendSeek(pos);
      break;
    case 5:
    case 7:
    case 9:
    case 10:
      Put(56, VARIANT::R8(pos), Part(4));
      if (playing) Call(51, {}, Part(4));
      break;
    case 6:
    case 11:
      Call(0x10d, {VARIANT::I4(int32_t(pos * 1000))});
      if (playing) Call(0x101);
      break;
    case 8:
      Put(0x439, VARIANT::I4(int32_t(600 * pos)), Part(4));
      if (playing) Put(0x42a, VARIANT::R8(1.0), Part(4));
      break;
    case 12:
      Call(0x7f, {VARIANT::I4(int32_t(pos))});
      if (playing) Call(0x70);
      break;
    default:
      break;
  }
  // Position and slider share one scale here, as sliderMax is set from the duration.
  bar_.sliderPos = pos;
  bar_.Changed();
}

// Gives whole units, rounded down, and 0 for negative readings. RealPlayer counts in thousandths,
// so 65900 gives 65; QuickTime counts in its own scale, so 7500 at scale 600 gives 12, and a scale
// of 0 gives 0 rather than a division by zero. Other families keep the stored position.
uint32_t CPlayerHost::PlayerPosition() {
  switch (family_) {
    case kWmp:
      return uint32_t(std::max(0.0, Get(56, Part(4)).dblVal));
    case kReal:
      return uint32_t(std::max(0, Call(0x103).lVal)) / 1000;
    case kQuickTime: {
      IDispatch* movie = Part(4);
      const int32_t scale = Get(0x43a, movie).lVal;
      return scale > 0 ? uint32_t(std::max(0, Get(0x439, movie).lVal) / scale) : 0;
    }
    default:
      return state_.position;
  }
}

void CPlayerHost::UpdatePosition() {
  if (!player_ || IsVodKind(state_.kind) || state_.kind == kKindNone) return;
  if (family_ == kFlash) {
    UpdateFlashPosition();
    return;
  }
  state_.position = PlayerPosition();
  if (family_ == kQuickTime) {
    IDispatch* movie = Part(4);
    const int32_t end = Get(0x40a, movie).lVal;
    // The end is found by polling, in the movie's own units, before rounding. MediaEnded sets the
    // position to 0, so the time and slider below already show the start.
    if (end > 0 && Get(0x439, movie).lVal >= end) MediaEnded();
  }
  bar_.time = TimeText(state_.position, state_.duration);
  // Computed in double because the product could overflow 32 bits; without a duration the slider
  // stays where it is.
  if (state_.duration) bar_.sliderPos = uint32_t(double(bar_.sliderMax) * state_.position / state_.duration);
  bar_.Changed();
}

// A movie counts in frames, the first numbered 1. It ends on its last frame: were it to wait for
// a frame past the last, a movie that does not loop would stand there for good.
void CPlayerHost::UpdateFlashPosition() {
  const int32_t frame = Get(0x6b).lVal;
  const int32_t total = Get(0x7c).lVal;
  // Position counts from 0 while frames count from 1: frame 120 of 120 gives 119. The time text is
  // built before MediaEnded resets the position, so it keeps 119 while the slider returns to 0.
  state_.position = uint32_t(std::max(0, frame - 1));
  bar_.time = std::to_string(state_.position) + " / " + std::to_string(std::max(0, total));
  if (total > 0 && frame >= total) MediaEnded();
  if (state_.duration) bar_.sliderPos = uint32_t(double(bar_.sliderMax) * state_.position / state_.duration);
  bar_.Changed();
}

void CPlayerHost::UpdateVodPosition() {
  // An item that ended stands at its end (the player's last frame is a little before it).
  if (!player_ || !IsVodKind(state_.kind) || endTold_) return;
  switch (state_.kind) {
    case 0:
    case 2:
    case 1:
      state_.position = PlayerPosition();
      break;
    case 3:
    case 4:
      // Read only while the movie runs. SeekTo sets this property to 0 and does not move the
      // player, so reading it then would put the old place back over the one sought.
      if (Get(0x42a, Part(4)).dblVal >= 1) state_.position = PlayerPosition();
      break;
    default:
      return;
  }
  if (state_.duration) bar_.sliderPos = uint32_t(double(bar_.sliderMax) * state_.position / state_.duration);
  bar_.Changed();
}

void CPlayerHost::ToggleFullScreen() {
  // Full screen may have begun under another player (a film before the song playing now): it
  // ends whatever plays, and without any player.
  if (fullScreen_) return LeaveFullScreen();
  if (!player_) return;
  // audioOnly_ is set by OpenWithPlayer and not by CreateVodPlayer, so it says something only for
  // local kinds, 5 and up.
  const bool noPicture = audioOnly_ && (state_.kind >= 5);
  switch (family_) {
    case kWmp:
    case kReal:
    case kQuickTime:
      if (state_.kind == 2 || state_.kind == 7 || state_.kind == 11 || noPicture) return;
      fullScreen_ = true;
      if (family_ == kWmp) Put(21, VARIANT::Bool(true));
      if (family_ == kQuickTime) Put(0x12, VARIANT::Bool(true));
      if (family_ == kReal) Call(0x125);
      state_.fullScreen = true;
      // Goes past Show on purpose of keeping shown_ as the windowed state to return to.
      window_.ShowPicture(true);
      return;
    default:
      return;
  }
}

void CPlayerHost::LeaveFullScreen() {
  // The flags are cleared before the check for a player, so full screen ends even when none is
  // left. The calls below go to the current player, which need not be the one that entered it.
  fullScreen_ = false;
  state_.fullScreen = false;
  if (!player_) return;
  if (family_ == kWmp) Put(21, VARIANT::Bool(false));
  if (family_ == kQuickTime) Put(0x12, VARIANT::Bool(false));
  if (family_ == kReal && Call(0x124).boolVal != VARIANT_FALSE) Call(0x121);
  window_.ShowPicture(shown_);
}

// Sizes the host to a multiple of the stored picture, for a player outside a browser whose kind
// has a picture.
void CPlayerHost::ResizeCommand(int factor) {
  if (inBrowser_ || !player_) return;
  if (state_.kind == 2 || state_.kind == 7 || state_.kind == 11 || state_.kind == kKindNone) return;
  if (state_.kind >= 5 && audioOnly_) return;
  window_.ResizeHost(factor, width_, height_);
}

// ---- events ----

void CPlayerHost::MediaChanged() {
  if (!player_) return;
  uint32_t duration = 0, width = 0, height = 0;
  switch (family_) {
    case kWmp:
      duration = uint32_t(std::max(0.0, Get(757, Part(6)).dblVal));
      break;
    case kQuickTime: {
      IDispatch* movie = Part(4);
      const int32_t scale = Get(0x43a, movie).lVal;
      duration = scale > 0 ? uint32_t(std::max(0, Get(0x40a, movie).lVal) / scale) : 0;
      width = uint32_t(std::max(0, Get(0x43e, movie).lVal));
      height = uint32_t(std::max(0, Get(0x410, movie).lVal));
      break;
    }
    default:
      break;
  }
  // The engine's duration holds for its items; a local file takes the player's.
  if (!IsVodKind(state_.kind) && duration && state_.kind != 10) {
    state_.duration = duration;
    bar_.sliderMax = duration;
    bar_.sliderEnabled = state_.seekable;
  }
  // Taken and cleared at once, so that a later change of media does not resize the host again on
  // account of the same open.
  const bool sizeHost = resizeWhenLoaded_;
  resizeWhenLoaded_ = false;
  if (width && height && (state_.kind == 3 || state_.kind == 4 || state_.kind == 8)) {
    width_ = width;
    height_ = height;
    ResizeCommand(1);
  } else if (sizeHost) {
    window_.ResizeHost(1, width_, height_);
  }
  bar_.Changed();
}

// The probes pass files whose content no player reads (a QuickTime movie is not probed at all,
// an MPEG file has no probe): the player's refusal then says what a probe's would have.
void CPlayerHost::MediaFailed(uint32_t player) {
  // The notice was posted and may arrive when another player has taken over; a number that is not
  // the current one is dropped, so the new file is not thrown out.
  if (!player_ || player != playerNumber_ || IsVodKind(state_.kind) || state_.kind == kKindNone) return;
  window_.SetPositionTimer(false);
  DestroyPlayers();
  RemoveFromPlayList(state_.playList, item_);
  // Nothing of the refused file stays: not its time, nor its place as the last file played.
  lastFile_ = fileBefore_;
  state_.playState = kIdle;
  state_.position = 0;
  bar_.time = "00:00 / 00:00";
  bar_.sliderPos = 0;
  bar_.sliderEnabled = false;
  bar_.pressed[kCmdPlay] = false;
  bar_.enabled[kCmdFullScreen] = false;
  SetStatus("不支持该文件格式");
  window_.SetHostTitle("Showbox");
}

void CPlayerHost::MediaEnded() {
  // Several sources may report one end, both events and polling; endTold_ lets only the first
  // through until Create, ResumePlayer or SeekTo clears it.
  if (!player_ || endTold_) return;
  endTold_ = true;
  if (IsVodKind(state_.kind)) {
    // The engine's item has no next entry: it stays at its end until played again.
    state_.position = state_.duration;
    state_.playState = kStopped;
    bar_.time = TimeText(state_.duration, state_.duration);
    bar_.sliderPos = bar_.sliderMax;
    SetStatus("已停止");
    bar_.UpdatePlayButtons(kCmdStop);
    return;
  }
  state_.position = 0;
  window_.SetPositionTimer(false);
  // Posted rather than run here: this may be inside a call from the player, which a change of file
  // would release.
  window_.PostCommand(kCmdNext);
}

void CPlayerHost::OnPlayerEvent(DISPID id, const DISPPARAMS& params) {
  if (id == DISPID_MediaChanged) return MediaChanged();
  // Posted with the player's number, since MediaFailed destroys the player that is sending this
  // event.
  if (id == DISPID_MediaFailed) return window_.PostMediaFailed(playerNumber_);
  if (id == DISPID_MediaEnded) return MediaEnded();
  if (id == DISPID_WmpStatusChange && family_ == kWmp) {
    const int32_t ps = Get(10).lVal;
    if (ps == kWmpEnded) {
      MediaEnded();
    } else if (ps == kWmpPlaying && state_.kind == 10) {
      const uint32_t duration = uint32_t(std::max(0.0, Get(757, Part(6)).dblVal));
      state_.duration = duration;
      // A duration of 5 leaves the slider as it is, 6 enables it; state_.duration is set in both
      // cases.
      if (duration >= kShortestSeekable) {
        bar_.sliderMax = duration;
        bar_.sliderEnabled = true;
        bar_.Changed();
      }
    }
    return;
  }
  // Both states are read from the arguments, the old one first, so an event with another number of
  // them is ignored.
  if (id == DISPID_RealStateChange && family_ == kReal && params.args.size() == 2) {
    const int32_t was = params.args[0].lVal, now = params.args[1].lVal;
    // After the end of the media this is the same end, already told.
    if (was == kRealPlaying && now == kRealStopped && !endTold_) {
      state_.position = 0;
      window_.PostCommand(kCmdNext);
    }
    bool show;
    if (state_.kind == 11) {
      show = false;
    } else if (now == kRealStopped || now == kRealPaused) {
      show = !(state_.playState == kStopped || audioOnly_);
    } else if (now == kRealPlaying) {
      show = !(state_.kind == 6 && audioOnly_);
    } else {
      show = state_.kind == 6 && audioOnly_;
    }
    Show(show);
  }
}

}  // namespace wavelumen
