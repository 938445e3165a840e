/*
 * Hands timer handlers to the reactor and takes them back, refusing either request without a
 * reactor or timer.
 */
#include "lanyard/TimerRegistry.h"

bool CTimerRegistry::Register(CTimerHandler* timer, int periodMs) {
  if (!reactor_ || !timer) return false;
  reactor_->register_timer_handler(timer, periodMs);
  return true;
}

bool CTimerRegistry::Unregister(CTimerHandler* timer) {
  if (!reactor_ || !timer) return false;
  reactor_->unregister_timer_handler(timer);
  return true;
}
