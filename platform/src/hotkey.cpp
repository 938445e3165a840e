#include "platform/hotkey.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/sync.h"

namespace plat {
namespace {

// X keysyms of the keys a virtual key code names (0 when it names none).
uint32_t KeysymFromVk(UINT vk) {
  if (vk >= 'A' && vk <= 'Z') return 'a' + (vk - 'A');
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= VK_F1 && vk <= VK_F24) return 0xffbe + (vk - VK_F1);
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);  // numeric keypad 0-9
  switch (vk) {
    case 0x08:
      return 0xff08;  // Backspace
    case 0x09:
      return 0xff09;  // Tab
    case 0x0D:
      return 0xff0d;  // Return
    case 0x13:
      return 0xff13;  // Pause
    case 0x1B:
      return 0xff1b;  // Escape
    case 0x20:
      return 0x0020;  // Space
    case 0x21:
      return 0xff55;  // Page Up
    case 0x22:
      return 0xff56;  // Page Down
    case 0x23:
      return 0xff57;  // End
    case 0x24:
      return 0xff50;  // Home
    case 0x25:
      return 0xff51;  // Left
    case 0x26:
      return 0xff52;  // Up
    case 0x27:
      return 0xff53;  // Right
    case 0x28:
      return 0xff54;  // Down
    case 0x2C:
      return 0xff61;  // Print
    case 0x2D:
      return 0xff63;  // Insert
    case 0x2E:
      return 0xffff;  // Delete
    case 0x6A:
      return 0xffaa;  // keypad *
    case 0x6B:
      return 0xffab;  // keypad +
    case 0x6D:
      return 0xffad;  // keypad -
    case 0x6E:
      return 0xffae;  // keypad .
    case 0x6F:
      return 0xffaf;  // keypad /
    case 0xBA:
      return ';';
    case 0xBB:
      return '=';
    case 0xBC:
      return ',';
    case 0xBD:
      return '-';
    case 0xBE:
      return '.';
    case 0xBF:
      return '/';
    case 0xC0:
      return '`';
    case 0xDB:
      return '[';
    case 0xDC:
      return '\\';
    case 0xDD:
      return ']';
    case 0xDE:
      return '\'';
    default:
      return 0;
  }
}

constexpr uint32_t kNumLockKeysym = 0xff7f;
constexpr uint16_t kRelevantMods =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

uint16_t XModsFromWin(UINT modifiers) {
  uint16_t m = 0;
  if (modifiers & MOD_ALT) m |= XCB_MOD_MASK_1;
  if (modifiers & MOD_CONTROL) m |= XCB_MOD_MASK_CONTROL;
  if (modifiers & MOD_SHIFT) m |= XCB_MOD_MASK_SHIFT;
  if (modifiers & MOD_WIN) m |= XCB_MOD_MASK_4;
  return m;
}

// A display connection, freed when both the server and its reader thread have let go of it.
struct Connection {
  xcb_connection_t* c = nullptr;
  explicit Connection(xcb_connection_t* conn) : c(conn) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

struct Registration {
  HWND hwnd;
  int id = 0;
  UINT modifiers = 0;  // as given, for the message's lParam
  UINT vk = 0;
  xcb_keycode_t keycode = 0;
  uint16_t xmods = 0;
  uint16_t numLock = 0;  // the NumLock mask at the time of the grab
};

// One connection to the display per process, opened at the first registration and again after
// it broke; a thread reads its events and posts WM_HOTKEY. libxcb is thread-safe, so grabs are
// made from the registering thread while the reader thread waits for events.
class HotKeyServer {
 public:
  BOOL Register(HWND hwnd, int id, UINT modifiers, UINT vk) {
    if (!IsWindow(hwnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    const uint32_t keysym = KeysymFromVk(vk);
    const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
    if (keysym == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(mu_);
    xcb_connection_t* c = ConnectLocked();
    if (!c) {
      SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
      return FALSE;
    }
    std::optional<xcb_keycode_t> keycode = KeycodeOf(c, keysym);
    if (!keycode) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const uint16_t xmods = XModsFromWin(mods);
    // A combination this process holds already: X would let the same client grab it twice.
    for (const auto& r : regs_)
      if (r.keycode == *keycode && r.xmods == xmods && !(r.hwnd == hwnd && r.id == id)) {
        SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
      }
    UnregisterLocked(hwnd, id);
    const uint16_t numLock = NumLockMask(c);
    const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLock,
                                 static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLock)};
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t extra : variants)
      cookies.push_back(xcb_grab_key_checked(c, 1, root_, xmods | extra, *keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        refused = true;  // BadAccess: another client holds it
        free(e);
      }
    }
    if (refused || xcb_connection_has_error(c)) {
      for (uint16_t extra : variants) xcb_ungrab_key(c, *keycode, root_, xmods | extra);
      xcb_flush(c);
      SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
      return FALSE;
    }
    regs_.push_back({hwnd, id, mods, vk, *keycode, xmods, numLock});
    return TRUE;
  }

  BOOL Unregister(HWND hwnd, int id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!UnregisterLocked(hwnd, id)) {
      SetLastError(ERROR_HOTKEY_NOT_REGISTERED);
      return FALSE;
    }
    return TRUE;
  }

 private:
  bool UnregisterLocked(HWND hwnd, int id) {
    for (auto it = regs_.begin(); it != regs_.end(); ++it) {
      if (!(it->hwnd == hwnd && it->id == id)) continue;
      if (conn_ && !xcb_connection_has_error(conn_->c)) {
        for (uint16_t extra : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), it->numLock,
                               uint16_t(XCB_MOD_MASK_LOCK | it->numLock)})
          xcb_ungrab_key(conn_->c, it->keycode, root_, it->xmods | extra);
        xcb_flush(conn_->c);
      }
      regs_.erase(it);
      return true;
    }
    return false;
  }

  // The live connection, opening one when there is none or the last one broke.
  xcb_connection_t* ConnectLocked() {
    if (conn_ && !xcb_connection_has_error(conn_->c)) return conn_->c;
    if (conn_) {
      conn_.reset();  // its reader thread ends on the broken connection and frees it
      regs_.clear();  // grabs die with their connection
    }
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(c);
      return nullptr;
    }
    root_ = it.data->root;
    conn_ = std::make_shared<Connection>(c);
    std::thread([this, conn = conn_] { ReadEvents(conn->c); }).detach();
    return c;
  }

  std::optional<xcb_keycode_t> KeycodeOf(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr), &free);
    if (!reply) return std::nullopt;
    const int perCode = reply->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    if (perCode <= 0) return std::nullopt;
    for (int i = 0; i < total; ++i)
      if (syms[i] == keysym) return static_cast<xcb_keycode_t>(first + i / perCode);
    return std::nullopt;
  }

  uint16_t NumLockMask(xcb_connection_t* c) {
    std::optional<xcb_keycode_t> numLock = KeycodeOf(c, kNumLockKeysym);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&free)> reply(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &free);
    if (numLock && reply) {
      const int per = reply->keycodes_per_modifier;
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
      const int total = xcb_get_modifier_mapping_keycodes_length(reply.get());
      for (int i = 0; i < total && per > 0; ++i)
        if (codes[i] == *numLock) return static_cast<uint16_t>(1u << (i / per));
    }
    return XCB_MOD_MASK_2;  // where NumLock sits on nearly every keyboard
  }

  void ReadEvents(xcb_connection_t* c) {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const uint16_t mods = press->state & kRelevantMods;
        std::vector<Registration> hits;
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (const auto& r : regs_)
            if (r.keycode == press->detail && r.xmods == mods) hits.push_back(r);
        }
        // Posted outside the lock: a window procedure may register or unregister in turn.
        for (const auto& r : hits)
          PostMessage(r.hwnd, WM_HOTKEY, static_cast<WPARAM>(r.id),
                      static_cast<LPARAM>((r.vk & 0xFFFF) << 16 | (r.modifiers & 0xFFFF)));
      }
      free(ev);
    }
  }

  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  xcb_window_t root_ = 0;
  std::vector<Registration> regs_;
};

// Lives until the process ends: its reader thread may be waiting on the display at exit.
HotKeyServer& Server() {
  static HotKeyServer* server = new HotKeyServer;
  return *server;
}

}  // namespace

BOOL RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk) {
  try {
    return Server().Register(hwnd, id, modifiers, vk);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL UnregisterHotKey(HWND hwnd, int id) {
  try {
    return Server().Unregister(hwnd, id);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

}  // namespace plat
