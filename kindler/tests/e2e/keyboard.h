#pragma once
// Keys pressed in Kindler's windows as a user presses them: the keyboard's focus is put on the
// window, then the keys come from the (virtual) keyboard. A key sent to a window instead goes to
// whichever window the toolkit believes focused, which need not be that one; and a key that
// arrives while a window is being shown on a loaded display can be lost. So a press is repeated
// until the window shows that it took it.
#include <chrono>
#include <functional>
#include <string>

#include "kindler/tests/e2e/kindler_program.h"
#include "testing/poll_until.h"
#include "testing/test_support.h"

namespace kindler::test {

struct WindowState {
  bool shown = false;  // on the screen
  bool popup = false;  // a menu or balloon, which no window manager would handle
};
inline WindowState StateOf(const std::string& id) {
  // xwininfo ends with 1 once the window is no more.
  const auto info = morvex::test::RunCommand({"xwininfo", "-id", id});
  WindowState state;
  state.shown = info.exitCode == 0 && info.output.find("IsViewable") != std::string::npos;
  state.popup = info.output.find("Override Redirect State: yes") != std::string::npos;
  return state;
}
inline bool WindowShown(const std::string& id) { return StateOf(id).shown; }

// Types `text` over what the focused field of the window `id` holds (when `text` is not empty),
// then presses `keys` ("Return", "alt+o"); false when the window could not be given the focus.
inline bool PressKeysIn(const std::string& id, const std::string& keys, const std::string& text = "") {
  using morvex::test::RunCommand;
  // An open menu holds the keyboard itself; given the focus, the toolkit would take it for a
  // window of its own and close it.
  if (!StateOf(id).popup) {
    // The pointer stays off the windows: a key that comes after its window went then reaches
    // none (the focus falls back to the screen, which hands keys to the window under the pointer).
    RunCommand({"xdotool", "mousemove", "0", "0"});
    // Without a window manager the focus is set directly; --sync waits until the server has it.
    if (RunCommand({"timeout", "10", "xdotool", "windowfocus", "--sync", id}).exitCode != 0) return false;
  }
  if (!text.empty()) {
    RunCommand({"xdotool", "key", "ctrl+a"});
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
      RunCommand({"xdotool", "type", "--delay", "5", text});
    } else {
      // xdotool types no Chinese: such a text is pasted, as a user pastes a path. xclip stays to
      // serve the clipboard until another program takes it, with its output away from ours.
      RunCommand({"sh", "-c", "exec xclip -selection clipboard -i >/dev/null 2>&1"}, text);
      RunCommand({"xdotool", "key", "ctrl+v"});
    }
  }
  RunCommand({"xdotool", "key", keys});
  return true;
}

// Presses `keys` in the window `id` (typing `text` first, as PressKeysIn) until `reacted` holds,
// giving each press `patience` to show; false when it never did within `limit`. A window that
// went away is not pressed again: it took a press, or it ended by itself.
inline bool PressUntil(const std::string& id, const std::string& keys, const std::function<bool()>& reacted,
                       const std::string& text = "",
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(5),
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  using morvex::test::PollUntil;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!WindowShown(id)) return PollUntil(reacted, patience, std::chrono::milliseconds(100));
    PressKeysIn(id, keys, text);
    if (PollUntil(reacted, patience, std::chrono::milliseconds(100))) return true;
  }
  return reacted();
}

// Answers the save dialog with `path`, or with the name and folder it suggests when `path` is
// empty; false when no save dialog came or it did not close.
inline bool SaveAs(const std::string& path) {
  const std::string dialog = ShownWindow("另存为", std::chrono::seconds(60));
  if (dialog.empty()) return false;
  // Pressed again only long after the last press: the dialog closes on Return and the progress
  // dialog takes the focus, which a further Return would cancel; under a loaded sanitizer build
  // the first Return can take more than ten seconds to be handled.
  return PressUntil(
      dialog, "Return", [&] { return !WindowShown(dialog); }, path, std::chrono::seconds(30),
      std::chrono::seconds(120));
}

}  // namespace kindler::test
