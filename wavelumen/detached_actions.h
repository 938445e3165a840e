#pragma once
// Until a window hosts it, a control acts on nothing: its properties still answer.
#include <cstdint>
#include <string>

#include "wavelumen/control_actions.h"

namespace wavelumen {

class DetachedActions final : public ControlActions {
 public:
  void CloseStandalonePlayer() override {}
  void LaunchAccelerator() override {}
  void ConnectEngine() override {}
  void StopEnginePoll() override {}
  void ClosePlayer() override {}
  void ResumePlayback() override {}
  void StopPlayback() override {}
  void PausePlayback() override {}
  void SeekTo(uint32_t) override {}
  void ToggleFullScreen() override {}
  void OpenWithPlayer(const std::string&) override {}
  void StartStepTimer(uint32_t) override {}
  void KillStepTimer() override {}
  int32_t WindowHandle() const override { return 0; }
};

}  // namespace wavelumen
