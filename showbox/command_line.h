#pragma once
// What a start of the program and a hand-over from a second start carry: the command line.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/message.h"

namespace showbox {

// A command line handed over holds a path: far less than this.
inline constexpr plat::DWORD kMaxCommandBytes = 32 * 1024;
inline constexpr plat::ULONG_PTR kPlayCommandLine = 1;
inline constexpr plat::UINT WM_SIZE = 0x0005;
inline constexpr plat::UINT WM_MOVE = 0x0003;

// The program's arguments joined by one blank: a path passed without quotes arrives split.
std::string JoinArguments(int argc, const char* const* argv);
// Double quotes become blanks, blanks at both ends go.
std::string CleanCommandLine(std::string_view text);
// What a first start plays: its command line cleaned when longer than 4 characters (shorter
// ones, such as a drive root, are taken as empty).
std::string StartupPath(std::string_view commandLine);
// The text of a command-line hand-over: at most cbData bytes (and kMaxCommandBytes), to the
// first NUL inside them.
std::string CopyDataText(const plat::COPYDATASTRUCT& data);

}  // namespace showbox
