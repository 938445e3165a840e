#pragma once
// What Kindler registers with the desktop: the "rivlo" URL protocol and the three file types in
// the registry's classes root (which the system's own parts read), and the same for the Linux
// desktop: a desktop entry that handles x-scheme-handler/rivlo, that handler in mimeapps.list,
// and a shared-mime-info package naming the three file types.
#include <string>
#include <string_view>

namespace kindler {

struct ProgramLocation {
  std::string path;    // Kindler's own file
  std::string folder;  // its folder, ending in a separator
};
ProgramLocation CurrentProgram();

// Registry rows, then the desktop files; returns 1.
int RegisterShellIntegration(const ProgramLocation& program);
// The program folder's library (by its Windows name) loaded and its DllRegisterServer called;
// a file of the same name ending in "JPG" instead is renamed into place first. 1 when the call
// returned 0. A library that is not there is logged unless it is one that may be missing.
enum class WhenAbsent { Tell, StaySilent };
int RegisterComDll(const ProgramLocation& program, std::string_view fileName,
                   WhenAbsent absent = WhenAbsent::Tell);
// "-regist": the RunOnce value, the shell, the three libraries; results ignored.
void RegisterInstallation(const ProgramLocation& program);

// The desktop entry's Exec= value for the program: quoted only where the desktop entry rules
// require it, since a generic xdg-open splits the line without reading quotes.
std::string DesktopExecValue(std::string_view programPath);
// mimeapps.list with `mime`=`desktop` under [Default Applications], every other line kept.
std::string MergeMimeApps(std::string_view current, std::string_view mime, std::string_view desktop);

}  // namespace kindler
