#include "nuvel/reader/state_machine.h"

#include <utility>

#include "nuvel/reader/modual_manager.h"

TStateMachine::TStateMachine(std::function<void()> registerLocalPages)
    : registerLocalPages_(std::move(registerLocalPages)) {}

void TStateMachine::SetMode(int mode) {
  mode_ = mode;
  if (mode == 0) ShowNavigation();
}

void TStateMachine::ShowNavigation() {
  if (registerLocalPages_) registerLocalPages_();
  LogMissing("the content navigation window");
  firstNavigationEnded_ = true;
}

void TStateMachine::SetBackgroundPart(const std::string&, int, int) { LogMissing("the page view"); }
