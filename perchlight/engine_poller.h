#pragma once
// The tray's status tick (every 3 s): the stored speed limit on the first tick, then the online
// query, every 2nd tick while offline and every 5th while online, which sets the icon and
// re-shares once per online period.
#include <cstdint>
#include <functional>

#include "perchlight/engine_link.h"

namespace perchlight {

class EnginePoller {
 public:
  struct Hooks {
    std::function<void()> applyStoredSpeedLimit;
    std::function<void(bool online)> setIcon;
    std::function<int()> reshareAll;  // 0 when it was done
  };
  EnginePoller(const EngineLink& engine, Hooks hooks) : engine_(engine), hooks_(std::move(hooks)) {}

  void Tick();
  bool Online() const { return online_; }
  uint32_t Ticks() const { return ticks_; }

 private:
  void Query();

  const EngineLink& engine_;
  Hooks hooks_;
  bool online_ = false;
  bool reshared_ = false;
  bool firstTick_ = true;
  uint32_t ticks_ = 0;
};

// The online query: true only when the engine answered 1 with the word at 16 cleared; without an
// engine the tray counts as offline.
bool QueryOnline(const EngineLink& engine);

}  // namespace perchlight
