#pragma once
// The control bar as plain state: status, time and message texts, the seek slider, the
// buttons' pressed and enabled marks. The control's logic sets it; a view draws it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace wavelumen {

enum BarCommand : int {
  kCmdPlay = 1002,
  kCmdPause = 32774,
  kCmdStop = 32775,
  kCmdPrevious = 32803,
  kCmdNext = 32804,
  kCmdWindow1x = 32780,
  kCmdWindow2x = 32782,
  kCmdFullScreen = 32783,
  kCmdOpenFiles = 32799,
  kCmdInfoLink = 32768,
};

struct CBarState {
  std::string status = "准备就绪";
  bool statusShown = true;
  // Shown from the start, before anything plays.
  std::string time = "00:00 / 00:00";
  std::string message;
  bool messageShown = false;
  uint32_t sliderMax = 0;
  uint32_t sliderPos = 0;
  bool sliderEnabled = false;
  std::map<int, bool> pressed;
  std::map<int, bool> enabled;
  // Called after every change (the view redraws).
  std::function<void()> changed;

  void Changed() const {
    if (changed) changed();
  }
  // Play, pause and stop buttons after a command; full screen only while playing or paused.
  void UpdatePlayButtons(int command);
  bool Pressed(int command) const {
    auto it = pressed.find(command);
    return it != pressed.end() && it->second;
  }
  bool Enabled(int command) const {
    auto it = enabled.find(command);
    return it == enabled.end() || it->second;
  }
};

}  // namespace wavelumen
