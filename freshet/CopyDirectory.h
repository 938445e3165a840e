#pragma once
// Moves a folder tree into another folder, replacing files of the same names.
#include <string>

namespace freshet {

// Every file of `source` (sub-folders included) ends up under `dest`, each replaced in one
// rename, so a target is never seen half written; a symbolic link is moved as the link and
// never followed. `source` is removed when it ends up empty. False when something could not be
// moved (it stays where it was and is logged).
bool CopyDirectory(std::string source, std::string dest);

// Puts `from` in place of `to` in one rename (a copy into a temporary file beside `to` across file
// systems). A file it replaces passes its permission bits on, so a program stays executable when
// its new version arrives without them. False (logged) when it cannot be done; `from` stays.
bool ReplaceFile(const std::string& from, const std::string& to);

// Removes a folder and everything in it, links as links.
void RemoveTree(const std::string& folder);

}  // namespace freshet
