#pragma once
// Per-folder index of names by their case-folded form, behind the case-insensitive path lookup.
// Not exported.
#include <cstdint>
#include <string>

struct stat;

namespace plat::internal {

// The name in `folder` (a native folder path) that equals `element` with ASCII letters folded;
// of several such names the first in byte order. "" when there is none or the folder cannot be
// read. The folder is read only when it was not read before or changed since (its identity,
// change times, size or link count differ) in a way this process did not announce through
// FolderNameAdded / FolderNameRemoved.
// `folderStat`, when given, is the folder's stat taken just before (saves taking it again).
std::string MatchInFolder(const std::string& folder, const std::string& element,
                          const struct stat* folderStat = nullptr);

// This process created, or removed, the native path itself: its folder's index (if any) takes
// the change and the folder's stamp as it is now, instead of being read again. A change someone
// else made since the last lookup there goes unseen until the folder changes again: the lookup
// is as racy as the operations that follow it.
void FolderNameAdded(const std::string& native);
void FolderNameRemoved(const std::string& native);

// Folder reads made by MatchInFolder so far in this process.
uint64_t FolderReads();

}  // namespace plat::internal
