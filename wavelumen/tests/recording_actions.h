/*
 * Each override appends its action's name to a public list, followed by the argument where there
 * is one, and a test compares that list with the sequence it expects. Nothing is carried out, so a
 * test that needs an effect, such as a new play state, overrides the method again and calls this
 * one first.
 */
#pragma once
// Records what the control sets going, in order, and holds its one-shot timer.
#include <cstdint>
#include <string>
#include <vector>

#include "wavelumen/control_actions.h"

namespace wavelumen::test {

class RecordingActions : public ControlActions {
 public:
  std::vector<std::string> calls;
  uint32_t timerMs = 0;  // 0: no timer running

  void CloseStandalonePlayer() override { calls.push_back("CloseStandalonePlayer"); }
  void LaunchAccelerator() override { calls.push_back("LaunchAccelerator"); }
  void ConnectEngine() override { calls.push_back("ConnectEngine"); }
  void StopEnginePoll() override { calls.push_back("StopEnginePoll"); }
  void ClosePlayer() override { calls.push_back("ClosePlayer"); }
  void ResumePlayback() override { calls.push_back("ResumePlayback"); }
  void ResumePlayer() override { calls.push_back("ResumePlayer"); }
  void StopPlayback() override { calls.push_back("StopPlayback"); }
  void PausePlayback() override { calls.push_back("PausePlayback"); }
  // The argument is part of the entry, so a seek to 300 is recorded as "SeekTo 300".
  void SeekTo(uint32_t second) override { calls.push_back("SeekTo " + std::to_string(second)); }
  void ToggleFullScreen() override { calls.push_back("ToggleFullScreen"); }
  void OpenWithPlayer(const std::string& path) override { calls.push_back("OpenWithPlayer " + path); }
  void StartStepTimer(uint32_t ms) override {
    timerMs = ms;
    calls.push_back("StartStepTimer " + std::to_string(ms));
  }
  // Leaves no entry in calls; a test sees the kill only by timerMs being back at 0.
  void KillStepTimer() override { timerMs = 0; }
  int32_t WindowHandle() const override { return 0x10042; }
};

}  // namespace wavelumen::test
