/*
 * Turns the tray's timer ticks into online queries and keeps the online flag, the icon and the
 * re-sharing in step with the answers.
 */
#include "perchlight/engine_poller.h"

#include "hawser/engine_records.h"

namespace perchlight {

bool QueryOnline(const EngineLink& engine) {
  std::vector<uint8_t> reply;
  int result = engine.Send(QueryOnlineRecord(), reply, 20);
  return result == 1 && hawser::GetLE32(reply.data() + hawser::reply::kOnlineWord) == 0;
}

void EnginePoller::Tick() {
  if (firstTick_) {
    firstTick_ = false;
    if (hooks_.applyStoredSpeedLimit) hooks_.applyStoredSpeedLimit();
  }
  if (ticks_ % (online_ ? 5 : 2) == 0) Query();
  ++ticks_;
}

void EnginePoller::Query() {
  if (!QueryOnline(engine_)) {
    online_ = false;
    reshared_ = false;
    if (hooks_.setIcon) hooks_.setIcon(false);
    return;
  }
  online_ = true;
  if (hooks_.setIcon) hooks_.setIcon(true);
  // A failed re-share leaves reshared_ false, so the next query that finds the engine online tries
  // again.
  if (!reshared_ && hooks_.reshareAll && hooks_.reshareAll() == 0) reshared_ = true;
}

}  // namespace perchlight
