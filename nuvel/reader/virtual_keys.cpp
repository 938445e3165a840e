/*
 * Maps Qt key codes to Windows virtual key numbers, and modifiers and mouse buttons to a bit mask.
 * The event overload passes key, keypad flag and scan code to the main one, where the first match
 * wins: keypad, letters, digits and function keys, named keys, scan code table, shifted digits,
 * then punctuation characters.
 */
#include "nuvel/reader/virtual_keys.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace {

// X keycodes (evdev + 8) of the US punctuation keys and their virtual keys.
struct ScanKey {
  uint32_t scan;
  uint16_t key;
};
constexpr ScanKey kOemScan[] = {{47, 186}, {21, 187}, {59, 188}, {20, 189}, {60, 190}, {61, 191},
                                {49, 192}, {34, 219}, {51, 220}, {35, 221}, {48, 222}};

// Last resort, by the character typed: both characters of a US key share a code, so ";" and ":"
// both give 186.
uint16_t OemOfCharacter(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Semicolon:
    case Qt::Key_Colon:
      return 186;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      return 187;
    case Qt::Key_Comma:
    case Qt::Key_Less:
      return 188;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      return 189;
    case Qt::Key_Period:
    case Qt::Key_Greater:
      return 190;
    case Qt::Key_Slash:
    case Qt::Key_Question:
      return 191;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde:
      return 192;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft:
      return 219;
    case Qt::Key_Backslash:
    case Qt::Key_Bar:
      return 220;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight:
      return 221;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl:
      return 222;
    default:
      return 0;
  }
}

// The digit under a shifted US digit key.
uint16_t DigitOfShifted(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Exclam:
      return '1';
    case Qt::Key_At:
      return '2';
    case Qt::Key_NumberSign:
      return '3';
    case Qt::Key_Dollar:
      return '4';
    case Qt::Key_Percent:
      return '5';
    case Qt::Key_AsciiCircum:
      return '6';
    case Qt::Key_Ampersand:
      return '7';
    case Qt::Key_Asterisk:
      return '8';
    case Qt::Key_ParenLeft:
      return '9';
    case Qt::Key_ParenRight:
      return '0';
    default:
      return 0;
  }
}

}  // namespace

uint16_t VirtualKeyOf(int qtKey, bool keypad, uint32_t scanCode) {
  if (keypad) {
    // Keypad digits have codes of their own, 96 to 105: keypad 5 gives 101, while the main row's 5
    // gives 53.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<uint16_t>(96 + (qtKey - Qt::Key_0));
    switch (qtKey) {
      case Qt::Key_Asterisk:
        return 106;
      case Qt::Key_Plus:
        return 107;
      case Qt::Key_Minus:
        return 109;
      case Qt::Key_Period:
      case Qt::Key_Comma:
        return 110;
      case Qt::Key_Slash:
        return 111;
      case Qt::Key_Enter:
        return 13;
      default:
        break;  // the keypad's arrows and page keys below
    }
  }
  // Qt's codes for A-Z and 0-9 are their ASCII values, which are also the virtual keys, so no
  // offset is needed.
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<uint16_t>(qtKey);
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<uint16_t>(qtKey);
  // F1 is 112 and the rest follow in order: F5 gives 116.
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return static_cast<uint16_t>(112 + (qtKey - Qt::Key_F1));
  switch (qtKey) {
    case Qt::Key_Backspace:
      return 8;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab, though it is the same physical key.
    case Qt::Key_Backtab:
      return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return 13;
    case Qt::Key_Shift:
      return 16;
    case Qt::Key_Control:
      return 17;
    case Qt::Key_Alt:
      return 18;
    case Qt::Key_Pause:
      return 19;
    case Qt::Key_CapsLock:
      return 20;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_Space:
      return 32;
    case Qt::Key_PageUp:
      return 33;
    case Qt::Key_PageDown:
      return 34;
    case Qt::Key_End:
      return 35;
    case Qt::Key_Home:
      return 36;
    case Qt::Key_Left:
      return 37;
    case Qt::Key_Up:
      return 38;
    case Qt::Key_Right:
      return 39;
    case Qt::Key_Down:
      return 40;
    case Qt::Key_Insert:
      return 45;
    case Qt::Key_Delete:
      return 46;
    default:
      break;
  }
  // Position must be tried before characters: scan code 51 typing "#" gives 220 here, but would
  // become '3' in the next step. Letters and digits were settled above, so a layout with M at scan
  // code 47 still gets 77, not 186.
  for (const ScanKey& s : kOemScan)
    if (scanCode != 0 && s.scan == scanCode) return s.key;
  if (uint16_t d = DigitOfShifted(qtKey)) return d;
  return OemOfCharacter(qtKey);
}

uint16_t VirtualKeyOf(const QKeyEvent& e) {
  // Scan codes are X keycodes only on the X11 platform.
  const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  // With scan code 0 the table is skipped and punctuation is found by its character alone.
  return VirtualKeyOf(e.key(), e.modifiers().testFlag(Qt::KeypadModifier), x11 ? e.nativeScanCode() : 0);
}

// The bits add up: Ctrl+Shift with the left button held gives 4 + 1 + 8 = 13.
uint8_t KeyFlagsOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
  uint8_t f = 0;
  if (modifiers & Qt::ShiftModifier) f |= 1;
  if (modifiers & Qt::AltModifier) f |= 2;
  if (modifiers & Qt::ControlModifier) f |= 4;
  if (buttons & Qt::LeftButton) f |= 8;
  if (buttons & Qt::RightButton) f |= 16;
  if (buttons & Qt::MiddleButton) f |= 32;
  return f;
}

// A key event carries no mouse buttons, so their state comes from the application.
uint8_t KeyFlagsOf(const QKeyEvent& e) { return KeyFlagsOf(e.modifiers(), QGuiApplication::mouseButtons()); }
