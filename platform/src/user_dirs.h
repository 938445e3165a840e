#pragma once
// The user's folders as xdg-user-dirs records them, in user-dirs.dirs of the user's configuration
// folder: lines XDG_DESKTOP_DIR="$HOME/桌面" (a folder of the home folder) or
// XDG_DOCUMENTS_DIR="/abs/path", with '\' escaping the next character. A desktop shows its
// desktop icons, and its file dialogs the documents, in the folders named there, in the language
// the user's session had when they were made.
#include <string>
#include <string_view>

namespace plat::internal {

// The folder recorded for `key` ("DESKTOP", "DOCUMENTS"), native, without a trailing '/'; empty
// when the file, or a line of that key in one of the two forms, is missing. The last such line
// counts, as for xdg-user-dirs itself.
std::string UserDirFromText(std::string_view text, std::string_view key, const std::string& home);

// The same from $XDG_CONFIG_HOME/user-dirs.dirs, or ~/.config/user-dirs.dirs when that is unset or
// not absolute.
std::string UserDir(std::string_view key, const std::string& home);

}  // namespace plat::internal
