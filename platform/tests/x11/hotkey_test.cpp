// System-wide hot keys: refusals without a display, and under Xvfb the grab, the message and
// its lock-key variants, with xdotool pressing the keys.
#include "platform/hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "testing/xvfb_display.h"

namespace {

plat::HWND MakeWindow() {
  static const bool registered = [] {
    plat::WNDCLASS wc;
    wc.lpszClassName = "HotKeyTestWindow";
    wc.lpfnWndProc = &plat::DefWindowProc;
    return plat::RegisterClass(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return plat::CreateWindowEx(0, "HotKeyTestWindow", "", 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr, nullptr,
                              nullptr);
}

// The next WM_HOTKEY of the calling thread, waiting in real time for the X server's event.
bool NextHotKey(plat::MSG& msg) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (plat::PeekMessage(&msg, plat::HWND(), plat::WM_HOTKEY, plat::WM_HOTKEY, plat::PM_REMOVE)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Press(const std::string& keys) { return std::system(("xdotool key " + keys).c_str()) == 0; }

TEST(HotKey, WithoutDisplayTheKeyIsRefused) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  plat::HWND w = MakeWindow();
  EXPECT_FALSE(plat::RegisterHotKey(w, 1, plat::MOD_ALT, plat::VK_F9));
  EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(ERROR_HOTKEY_ALREADY_REGISTERED));
  EXPECT_FALSE(plat::UnregisterHotKey(w, 1));
  EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(ERROR_HOTKEY_NOT_REGISTERED));
  plat::DestroyWindow(w);
  EXPECT_FALSE(plat::RegisterHotKey(w, 1, plat::MOD_ALT, plat::VK_F9));
  EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(HotKey, PressedKeyPostsTheMessageWhateverTheLockKeys) {
  morvex::test::XvfbDisplay xvfb;
  if (!xvfb.Running() || !morvex::test::XvfbDisplay::ProgramInstalled("xdotool")) {
    GTEST_SKIP() << "needs Xvfb and xdotool";
  }
  plat::HWND w = MakeWindow();
  ASSERT_TRUE(plat::RegisterHotKey(w, 7, plat::MOD_CONTROL | plat::MOD_SHIFT, 'K'));
  // A key with no key on the keyboard, and a combination this process holds already.
  EXPECT_FALSE(plat::RegisterHotKey(w, 8, plat::MOD_ALT, 0xFF));
  EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(plat::RegisterHotKey(w, 9, plat::MOD_CONTROL | plat::MOD_SHIFT, 'K'));
  EXPECT_EQ(plat::GetLastError(), static_cast<plat::DWORD>(ERROR_HOTKEY_ALREADY_REGISTERED));

  for (const char* lockKey : {"", "Num_Lock", "Caps_Lock"}) {
    // NumLock on, then CapsLock on as well.
    if (*lockKey) {
      ASSERT_TRUE(Press(lockKey));
    }
    ASSERT_TRUE(Press("ctrl+shift+k"));
    plat::MSG msg;
    ASSERT_TRUE(NextHotKey(msg)) << lockKey;
    EXPECT_EQ(msg.hwnd, w);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(msg.lParam, ('K' << 16) | plat::MOD_CONTROL | plat::MOD_SHIFT);
  }

  // Other modifiers held: not this hot key. Then the key is given up and free for another id.
  ASSERT_TRUE(Press("ctrl+alt+shift+k"));
  EXPECT_TRUE(plat::UnregisterHotKey(w, 7));
  ASSERT_TRUE(plat::RegisterHotKey(w, 9, plat::MOD_CONTROL | plat::MOD_SHIFT, 'K'));
  ASSERT_TRUE(Press("ctrl+shift+k"));
  plat::MSG msg;
  ASSERT_TRUE(NextHotKey(msg));
  EXPECT_EQ(msg.wParam, 9u) << "the press with Alt held posted nothing";
  EXPECT_TRUE(plat::UnregisterHotKey(w, 9));
  plat::DestroyWindow(w);
}

}  // namespace
