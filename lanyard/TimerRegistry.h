#pragma once
// The communication layer's timers, offered to other libraries: a timer object registered here
// runs on the reactor's timer thread, under its dispatch lock, every period / 100 ticks.
#include "lanyard/Reactor.h"
#include "lanyard/export.h"

class LANYARD_API CAbsTimerRegisiter {
 public:
  // The reactor owns `timer` from here on; true when taken.
  virtual bool Register(CTimerHandler* timer, int periodMs) = 0;
  virtual bool Unregister(CTimerHandler* timer) = 0;

 protected:
  ~CAbsTimerRegisiter() = default;
};

class CTimerRegistry : public CAbsTimerRegisiter {
 public:
  explicit CTimerRegistry(CReactor* reactor) : reactor_(reactor) {}
  virtual ~CTimerRegistry() = default;

  bool Register(CTimerHandler* timer, int periodMs) override;
  bool Unregister(CTimerHandler* timer) override;

 private:
  CReactor* reactor_;
};
