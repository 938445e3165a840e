#pragma once
// An X server of the test's own (Xvfb on a free display number), with DISPLAY pointed at it for
// as long as the object lives. Tests that need it skip where Xvfb is not installed.
#include <sys/types.h>

#include <string>

namespace morvex::test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // False when Xvfb is missing or did not come up.
  bool Running() const { return !display_.empty(); }
  // ":N".
  const std::string& Display() const { return display_; }

  static bool ProgramInstalled(const char* name);

 private:
  pid_t pid_ = -1;
  std::string display_;
  bool hadDisplay_ = false;
  std::string oldDisplay_;
};

// The top left corner of the first shown window whose title matches `title` (a regular
// expression, as xdotool takes it); false when there is none.
bool WindowOrigin(const std::string& title, int* x, int* y);

struct WindowRect {
  int x = 0, y = 0, w = 0, h = 0;
};
// The same window's place and size, on `display` (":N"; empty: the one DISPLAY names).
bool WindowGeometry(const std::string& title, WindowRect* rect, const std::string& display = "");

}  // namespace morvex::test
