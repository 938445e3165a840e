#pragma once
// What the control's automation surface sets going: the engine link, the hosted player, the
// window. The control core calls these; the window and the players implement them, tests record.
#include <cstdint>
#include <string>

#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {

class ControlActions {
 public:
  virtual ~ControlActions() = default;
  // Engine link.
  virtual void CloseStandalonePlayer() = 0;
  virtual void LaunchAccelerator() = 0;
  virtual void ConnectEngine() = 0;
  virtual void StopEnginePoll() = 0;
  // Hosted player.
  virtual void ClosePlayer() = 0;
  virtual void ResumePlayback() = 0;
  // Un-pauses a player that is already the playing one (a seek leaves it paused).
  virtual void ResumePlayer() {}
  virtual void StopPlayback() = 0;
  virtual void PausePlayback() = 0;
  virtual void SeekTo(uint32_t second) = 0;
  virtual void ToggleFullScreen() = 0;
  virtual void OpenWithPlayer(const std::string& path) = 0;
  // The engine poll's reading of the hosted player's position.
  virtual void UpdateVodPosition() {}
  // Window: a one-shot timer after which the control's OnStepTimer runs (a new one replaces the
  // old), and the window's handle as a 32-bit number.
  virtual void StartStepTimer(uint32_t ms) = 0;
  virtual void KillStepTimer() = 0;
  virtual int32_t WindowHandle() const = 0;
};

}  // namespace wavelumen
