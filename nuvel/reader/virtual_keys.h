#pragma once
// Qt key events as the reader's key codes: Windows virtual keys, so that the decimal codes of
// shortcut texts keep their meaning. Punctuation keys are named by where they sit on a US
// keyboard, whatever the layout types on them.
#include <Qt>
#include <cstdint>

class QKeyEvent;

// The key code of a Qt key (0 when it has none). `keypad`: the key sits on the numeric
// keypad; `scanCode`: the X keycode when known (0 otherwise), used for the punctuation keys.
uint16_t VirtualKeyOf(int qtKey, bool keypad, uint32_t scanCode = 0);
uint16_t VirtualKeyOf(const QKeyEvent& e);
// Shift 1, Alt 2, Ctrl 4; 8, 16 and 32 for the left, right and middle mouse buttons held.
uint8_t KeyFlagsOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons);
uint8_t KeyFlagsOf(const QKeyEvent& e);
