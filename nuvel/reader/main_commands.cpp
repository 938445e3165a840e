/*
 * Turns key presses into numbered commands, and those into actions the host runs. FormKeyDown is
 * the entry for previewed keys: the demo filter comes first, then the user's hot keys from the
 * table, then the built-in keys. Most paths meet in ExecuteCommand, while a few built-in keys call
 * the host directly. The demo flag is the state that the calls share.
 */
#include "nuvel/reader/main_commands.h"

namespace {

// Command numbers as ExecuteCommand takes them: closing the window, toggling the demo, and
// preparing the next part.
constexpr int kCloseOpen = 1, kDemo = 3, kOk = 15;

}  // namespace

const char* MainActionName(TMainAction action) {
  switch (action) {
    case TMainAction::CloseMainWindow:
      return "CloseMainWindow";
    case TMainAction::ToggleHidden:
      return "ToggleHidden";
    case TMainAction::MinimizeMainWindow:
      return "MinimizeMainWindow";
    case TMainAction::RequestEnd:
      return "RequestEnd";
    case TMainAction::ChangePaperUp:
      return "ChangePaperUp";
    case TMainAction::ChangePaperDown:
      return "ChangePaperDown";
    case TMainAction::StepLeft:
      return "StepLeft";
    case TMainAction::StepRight:
      return "StepRight";
    case TMainAction::CommonUp:
      return "CommonUp";
    case TMainAction::CommonDown:
      return "CommonDown";
    case TMainAction::PrepareNextPart:
      return "PrepareNextPart";
    case TMainAction::ScrollUp:
      return "ScrollUp";
    case TMainAction::ScrollDown:
      return "ScrollDown";
    case TMainAction::ZoomIn:
      return "ZoomIn";
    case TMainAction::ZoomOut:
      return "ZoomOut";
    case TMainAction::ChangePaper:
      return "ChangePaper";
    case TMainAction::FitWidth:
      return "FitWidth";
    case TMainAction::FitHeight:
      return "FitHeight";
  }
  // Reached for a value outside the enumeration. The switch has no default, so a compiler can warn
  // when a new action lacks its name.
  return "?";
}

// The order decides which meaning a key gets: a configured hot key wins over a built-in one. False
// means the key was not taken.
bool TMainCommands::FormKeyDown(uint16_t key, uint8_t flags) {
  using namespace KeyDealU;
  if (!host_.ReadingStarted()) return false;
  host_.CanvasKeyDown(key, flags);
  if (demoMode_) {
    HandleDemoKey(key, flags);
    // In demo mode the close key alone goes on to the normal handling below. The demo key ends
    // here as well, so it is not toggled a second time by ExecuteHotKey.
    if (table_.FindHotKeyCommand(key, flags) != kCloseOpen) return true;
  }
  // A modifier pressed while held already, and keypad plus with Alt, are no commands.
  if (key == vk::kShift && (flags & kCtrl) && (flags & kShift)) return false;
  if (key == vk::kCtrl && (flags & kCtrl)) return false;
  if (key == vk::kAddKeypad && (flags & kAlt)) return false;
  if (ExecuteHotKey(key, flags)) return true;

  if (key == vk::kEnter) {
    ExecuteCommand(kOk);
    return true;
  }
  if (key == vk::kEscape) {
    host_.Run(TMainAction::MinimizeMainWindow);
    return true;
  }
  // Without a page the moving, zoom and Ctrl keys below do nothing; hot keys, Enter and Esc were
  // handled before this test.
  if (host_.ViewMode() == 0) return false;
  switch (key) {
    case vk::kPageDown:
      ExecuteCommand(14);
      return true;
    case vk::kPageUp:
      ExecuteCommand(13);
      return true;
    case vk::kDown:
      ExecuteCommand(17);
      return true;
    case vk::kUp:
      ExecuteCommand(16);
      return true;
    case vk::kLeft:
      host_.Run(TMainAction::StepLeft);
      return true;
    case vk::kRight:
      host_.Run(TMainAction::StepRight);
      return true;
    default:
      break;
  }
  // The keypad key zooms by itself, the main keyboard's key needs Shift: 187 with Shift runs
  // command 19, 187 alone falls through.
  if (key == vk::kAddKeypad || (key == vk::kOemPlus && (flags & kShift))) {
    ExecuteCommand(19);
    return true;
  }
  if (key == vk::kSubtractKeypad || (key == vk::kOemMinus && (flags & kShift))) {
    ExecuteCommand(20);
    return true;
  }
  // Only the letter codes: 108 and 120 are keypad and function keys (120 is F9).
  if (flags & kCtrl) {
    if (key == vk::kL) {
      ExecuteCommand(23);
      return true;
    }
    if (key == vk::kX) {
      host_.Run(TMainAction::RequestEnd);
      return true;
    }
  }
  return false;
}

// Zero or less means no command. A number that ExecuteCommand has no action for still counts as
// taken, so the key does not reach the built-in handling.
bool TMainCommands::ExecuteHotKey(uint16_t key, uint8_t flags) {
  const int c = table_.FindHotKeyCommand(key, flags);
  if (c <= 0) return false;
  ExecuteCommand(c);
  return true;
}

void TMainCommands::ExecuteCommand(int number) {
  switch (number) {
    case 1:
      host_.Run(TMainAction::CloseMainWindow);
      break;
    case 2:
      host_.Run(TMainAction::ToggleHidden);
      break;
    case 3:
      ToggleDemoMode();
      break;
    case 8:
      host_.Run(TMainAction::ChangePaperUp);
      break;
    case 9:
      host_.Run(TMainAction::ChangePaperDown);
      break;
    case 11:
      host_.Run(TMainAction::StepLeft);
      break;
    case 12:
      host_.Run(TMainAction::StepRight);
      break;
    case 13:
      host_.Run(TMainAction::CommonUp);
      break;
    case 14:
      host_.Run(TMainAction::CommonDown);
      break;
    case 15:
      host_.Run(TMainAction::PrepareNextPart);
      break;
    case 16:
      host_.Run(TMainAction::ScrollUp);
      break;
    case 17:
      host_.Run(TMainAction::ScrollDown);
      break;
    case 19:
      host_.Run(TMainAction::ZoomIn);
      break;
    case 20:
      host_.Run(TMainAction::ZoomOut);
      break;
    case 22:
      host_.Run(TMainAction::ChangePaper);
      break;
    case 23:
      // Toggles between the two fits: from fit to height (2) it goes to width, from any other mode
      // to height.
      host_.Run(host_.ViewMode() == 2 ? TMainAction::FitWidth : TMainAction::FitHeight);
      break;
    default:
      break;  // named, but nothing to do in the main window
  }
}

// Keys without a command and the close key pass silently, the demo key toggles, and other command
// keys bring the notice that the demo locks them.
void TMainCommands::HandleDemoKey(uint16_t key, uint8_t flags) {
  const int c = table_.FindHotKeyCommand(key, flags);
  if (c <= 0 || c == kCloseOpen) return;
  if (c == kDemo) {
    ToggleDemoMode();
    return;
  }
  host_.ShowPrompt(kDemoLockedText);
}

// Ignored while a requested page is awaited. The flag flips before the text is chosen, so the
// notice names the new state.
void TMainCommands::ToggleDemoMode() {
  if (host_.WaitingForPage()) return;
  demoMode_ = !demoMode_;
  host_.ShowPrompt(demoMode_ ? kDemoStartText : kDemoEndText);
}
