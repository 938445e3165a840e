#pragma once
// System-wide hot keys over X11: a key combination grabbed on the root window of the display
// ($DISPLAY), delivered as WM_HOTKEY posted to the window that registered it. Under Wayland
// only XWayland clients see such keys. The NumLock and CapsLock states do not matter: those
// variants of the combination are grabbed too.
#include "platform/clock.h"
#include "platform/export.h"
#include "platform/message.h"

namespace plat {

// Posted to the registering window: wParam the hot key's id, lParam MAKELPARAM(modifiers, vk).
inline constexpr UINT WM_HOTKEY = 0x0312;

// Modifiers of RegisterHotKey.
inline constexpr UINT MOD_ALT = 0x0001;
inline constexpr UINT MOD_CONTROL = 0x0002;
inline constexpr UINT MOD_SHIFT = 0x0004;
inline constexpr UINT MOD_WIN = 0x0008;
inline constexpr UINT MOD_NOREPEAT = 0x4000;

// Virtual key codes the hot keys are given in ('0'-'9' and 'A'-'Z' are their characters).
inline constexpr UINT VK_F1 = 0x70;
inline constexpr UINT VK_F9 = 0x78;
inline constexpr UINT VK_F24 = 0x87;

#ifndef ERROR_HOTKEY_ALREADY_REGISTERED
#define ERROR_HOTKEY_ALREADY_REGISTERED 1409L
#endif
#ifndef ERROR_HOTKEY_NOT_REGISTERED
#define ERROR_HOTKEY_NOT_REGISTERED 1419L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

// Grabs the combination. FALSE with ERROR_HOTKEY_ALREADY_REGISTERED when another client (or
// another registration of this process) holds it, and also when no display can be reached, so a
// caller that retries later treats both alike; ERROR_INVALID_PARAMETER for a key that has no
// key on this keyboard; ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
// Registering an id that `hwnd` already uses replaces that registration.
PLATFORM_API BOOL RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk);
// Releases the grab; FALSE with ERROR_HOTKEY_NOT_REGISTERED when `hwnd` has no such id.
PLATFORM_API BOOL UnregisterHotKey(HWND hwnd, int id);

}  // namespace plat
