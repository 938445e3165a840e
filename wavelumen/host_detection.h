#pragma once
// Whether the control runs inside a web browser: decided once from the host program's path.
#include <string>
#include <string_view>

namespace wavelumen {

// True when the lower-cased path contains one of the browsers' program names (a substring test,
// so "iexplore.exe" counts, and a folder named "maxthon.exe" too); the desktop shell
// "explorer.exe" counts as well.
bool IsBrowserHostPath(std::string_view programPath);

// The host program's path as the test above takes it: MORVEX_HOST_PROGRAM when set, else this
// process's program file; ".exe" is appended to a name without it, as Windows names programs.
std::string HostProgramPath();

}  // namespace wavelumen
