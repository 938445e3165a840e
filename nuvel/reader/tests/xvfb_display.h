#pragma once
// A virtual X display with a notification area: Xvfb and trayer, started for one test
// program and ended with it.
#include <sys/types.h>

#include <string>

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool Up() const { return up_; }
  const std::string& Name() const { return name_; }
  // Runs a command on the display; its exit status.
  int Run(const std::string& command) const;

 private:
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string name_;
  bool up_ = false;
};
