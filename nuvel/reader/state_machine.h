#pragma once
// The page navigation state machine, as far as start-up needs it: its mode, and mode 0, which
// registers the local pages and then opens the content navigation. Opening pages and parts
// comes with the page view; until then those steps log that they are missing.
#include <cstdint>
#include <functional>
#include <string>

class TStateMachine {
 public:
  // `registerLocalPages` is the main window's; it runs whenever the mode becomes 0.
  explicit TStateMachine(std::function<void()> registerLocalPages);

  int Mode() const { return mode_; }
  void SetMode(int mode);
  // The saved head page of the first paper opens in the background.
  void SetBackgroundPart(const std::string& file, int paperId, int partId);
  // Set once the first content navigation closed.
  bool FirstNavigationEnded() const { return firstNavigationEnded_; }

 private:
  void ShowNavigation();

  std::function<void()> registerLocalPages_;
  int mode_ = 0;
  bool firstNavigationEnded_ = false;
};
