#pragma once
// The hosted media players: which player a file's extension selects, creating it by class id
// (a class missing from the registry is a player not installed), pointing it at a local file or
// at the engine's play file, and the playback operations on it: resume, pause, stop, seek,
// close, the once-a-second position of local playback, and the players' events.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "wavelumen/bar_state.h"
#include "wavelumen/wavelumen_ctrl.h"

namespace wavelumen {

// What a media probe learns of a local file.
struct ProbeResult {
  bool ok = true;
  uint32_t duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool audioOnly = false;
  bool seekable = true;
};

class MediaProbes {
 public:
  virtual ~MediaProbes() = default;
  virtual ProbeResult Probe(PlayerKind kind, const std::string& path) = 0;
};

// What the players need of the control's window.
class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;
  virtual void ShowPicture(bool show) = 0;
  virtual void PictureChanged(plat::IUnknown* player) = 0;
  virtual void ResizeHost(int factor, uint32_t width, uint32_t height) = 0;
  virtual void SetPositionTimer(bool on) = 0;  // timer 113
  virtual void PostCommand(int command) = 0;
  virtual void SetHostTitle(const std::string& text) = 0;
  virtual void SendSeek(uint32_t second) = 0;
  virtual void RestartEnginePoll() = 0;
  // The player numbered `player` could not open its media: CPlayerHost::MediaFailed(player) is to
  // run once the player's event is over (the player may go then).
  virtual void PostMediaFailed(uint32_t player) = 0;
  // A message box with an OK button, over the host; returns once the user closed it.
  virtual void MessageBox(const std::string& caption, const std::string& text) = 0;
};

// The local kind (5..12) of a file name, kKindNone for others.
PlayerKind SelectLocalKind(std::string_view name);
// The engine's play file of a VOD kind, in the temporary folder.
const char* VodFileName(PlayerKind kind);

// The frame of the host around a picture of w x h, for factor 1 or 2, centred in the maximized
// area (maxW x maxH); false when that area is smaller than the picture.
struct HostRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const HostRect&) const = default;
};
// The seek strip and the bar under the picture.
inline constexpr int kBarAndStripHeight = 74;
bool HostFrameRect(int factor, uint32_t w, uint32_t h, int maxW, int maxH, HostRect& out);

class CPlayerHost {
 public:
  enum Family { kNoPlayer, kWmp, kReal, kQuickTime, kFlash };
  static Family FamilyOf(PlayerKind kind);

  CPlayerHost(CWavelumenCtrl::State& state, CBarState& bar, PlayerWindow& window, MediaProbes& probes,
              bool inBrowser, std::string tempFolder);
  ~CPlayerHost();
  CPlayerHost(const CPlayerHost&) = delete;
  CPlayerHost& operator=(const CPlayerHost&) = delete;

  // By value: the path may be an entry of the play list, which a failed open removes.
  int OpenWithPlayer(std::string path);
  void CreateVodPlayer();
  void ResumePlayback();
  bool ResumePlayer();
  void PausePlayback();
  bool PausePlayer();
  void StopPlayback();
  bool ClosePlayer();
  // An absolute second, or a fraction of the duration.
  void SeekTo(double value, bool absolute);
  void UpdatePosition();     // timer 113
  void UpdateVodPosition();  // the engine poll's position step
  void DestroyPlayers();
  // A local file the player of that number could not open: told as a probe's refusal is.
  void MediaFailed(uint32_t player);
  // Playback reached the end of the file (whichever notice told it first): a local file goes on
  // to the next entry of the play list; an engine's item stops there, the bar at its end.
  void MediaEnded();
  void ToggleFullScreen();
  void ResizeCommand(int factor);

  plat::IDispatch* Player() const { return player_; }
  Family PlayerFamily() const { return player_ ? family_ : kNoPlayer; }
  bool PictureShown() const { return shown_; }
  bool AudioOnly() const { return audioOnly_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  const std::string& VodPath() const { return vodPath_; }
  const std::string& LastFile() const { return lastFile_; }

 private:
  class Sink;
  bool Create(Family family, bool visible);
  plat::VARIANT Get(plat::DISPID id, plat::IDispatch* on = nullptr);
  void Put(plat::DISPID id, plat::VARIANT value, plat::IDispatch* on = nullptr);
  plat::VARIANT Call(plat::DISPID id, std::vector<plat::VARIANT> args = {}, plat::IDispatch* on = nullptr);
  plat::IDispatch* Part(plat::DISPID id);
  void Show(bool show);
  void NotInstalled(Family family, const std::string& path, bool local);
  void OnPlayerEvent(plat::DISPID id, const plat::DISPPARAMS& params);
  void MediaChanged();
  void LeaveFullScreen();
  void SetStatus(const std::string& text);
  uint32_t PlayerPosition();
  void UpdateFlashPosition();

  CWavelumenCtrl::State& state_;
  CBarState& bar_;
  PlayerWindow& window_;
  MediaProbes& probes_;
  const bool inBrowser_;
  const std::string tempFolder_;
  Sink* sink_;
  plat::IDispatch* player_ = nullptr;
  // Counts the players made, so that a late notice of one no longer there is known as such.
  uint32_t playerNumber_ = 0;
  Family family_ = kNoPlayer;
  bool shown_ = false;
  bool audioOnly_ = false;
  bool fullScreen_ = false;
  // The end of this player's media was handled; cleared when it plays again.
  bool endTold_ = false;
  // The host frame is sized once the player has the media (the file has no probe that vouches
  // for it, and a file the player refuses leaves the frame as it was).
  bool resizeWhenLoaded_ = false;
  PlayerKind previousKind_ = kKindNone;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::string vodPath_;
  std::string lastFile_;
  // The last file before the current one: the last file again when the current one is refused.
  std::string fileBefore_;
  std::string item_;
};

}  // namespace wavelumen
