#pragma once
// Moves a folder tree into another folder, replacing files of the same names.
#include <string>

namespace freshet {

// Every file of `source` (sub-folders included) ends up under `dest`, each replaced in one
// rename, so a target is never seen half written; a symbolic link is moved as the link and
// never followed. `source` is removed when it ends up empty. False when something could not be
// moved (it stays where it was and is logged).
bool CopyDirectory(std::string source, std::string dest);

// Removes a folder and everything in it, links as links.
void RemoveTree(const std::string& folder);

}  // namespace freshet
