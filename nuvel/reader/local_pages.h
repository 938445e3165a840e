#pragma once
// Pages kept on disk: the core library's index "indexs.dat" registered again at start-up,
// files of a paper folder that no part lists deleted, and the folder walks the storage
// quota uses. Paths are GBK texts; '\' and '/' both separate.
#include <cstdint>
#include <functional>
#include <string>

class TCoreProxy;

struct TIndexLine {
  std::string date;  // yyyymmdd
  int type = 0;
  std::string name;
  std::string path;
};

// Longest line of indexs.dat taken (a path of at most 260 bytes and a paper name).
inline constexpr size_t kMaxIndexLineBytes = 1024;

// One line of indexs.dat; false and *why ("indexs.dat load seppos error -1" for a missing
// comma) for a line that cannot be taken.
bool ParseIndexLine(const std::string& line, TIndexLine* out, std::string* why);

// Page folder, paper id, "\", "(", part id, ")", name, ".pdf": the paper id (-1 when it is
// not a number that fits 32 bits) and *partId (left as it was when not a number).
int ParsePageFileName(const std::string& path, int* partId);

using LogFunction = std::function<void(const std::string&)>;

// Registers the pages of `indexFile` whose files exist with the core library; when logged
// in, only those of papers the core library knows.
void RegisterIndexedPages(TCoreProxy& core, const std::string& indexFile, bool loggedIn,
                          const LogFunction& log);

// In each paper folder under `pageFolder`, deletes the files that no part of the paper
// lists, and every subfolder; a paper none of whose parts lists a file, or one whose local
// name may have been cut by its buffer, keeps its folder as it is. Links are never followed.
void DeleteUnlistedPageFiles(TCoreProxy& core, const std::string& pageFolder, const LogFunction& log);

// Deletes a folder with everything in it (links themselves, not what they point to).
void DeleteFolderTree(const std::string& folder);
// Bytes of the files under a folder, links not followed.
int64_t GetFolderSize(const std::string& folder);
