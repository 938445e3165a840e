/*
 * Turns a play, pause or stop command into button marks that leave only that button pressed, then
 * notifies the view once.
 */
#include "wavelumen/bar_state.h"

namespace wavelumen {

void CBarState::UpdatePlayButtons(int command) {
  pressed[command] = true;
  enabled[kCmdFullScreen] = command == kCmdPlay || command == kCmdPause;
  pressed[command == kCmdPause ? kCmdPlay : kCmdPause] = false;
  if (command == kCmdPlay || command == kCmdPause) {
    pressed[kCmdStop] = false;
  } else {
    pressed[kCmdPlay] = false;
  }
  Changed();
}

}  // namespace wavelumen
