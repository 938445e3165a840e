#pragma once
// Names inside a metainfo (the content's name, the elements of its file paths) as the engine
// keeps them: in the system code page, with the characters a Windows file name cannot hold
// mapped to '_', and every file of the content under a path of its own. Current tools write
// these names in UTF-8; older ones and this engine's own metainfo files write the system code
// page, and some name another code page in an "encoding" key.
#include <string>
#include <string_view>
#include <vector>

namespace hawser {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

struct MetainfoName {
  std::string text;        // system code page
  bool separator = false;  // the name held '/', '\\' or NUL (mapped to '_' in `text`)
};

// One name of a metainfo in the system code page. With `utf8Allowed`, valid UTF-8 is converted
// character by character, a character the system code page cannot hold becoming '_'; any other
// text is taken as the system code page already, bytes that are no character of it becoming '_'.
// '/', '\\', ':' and NUL become '_'.
MetainfoName SystemCodePageName(std::string_view raw, bool utf8Allowed);

// How the names of one metainfo are read.
class MetainfoNameReader {
 public:
  // `encoding`: the metainfo's "encoding" value (may be empty); `ownFile`: written by this engine,
  // in the system code page; `names`: every name of the metainfo as written (the ones read from
  // the UTF-8 keys left out). Without a code page named, each name is read in the one it shows;
  // a name valid in both is UTF-8 unless other names show the system code page and none UTF-8.
  MetainfoNameReader(std::string_view encoding, bool ownFile, const std::vector<std::string>& names);
  ~MetainfoNameReader();
  MetainfoNameReader(const MetainfoNameReader&) = delete;
  MetainfoNameReader& operator=(const MetainfoNameReader&) = delete;

  MetainfoName Read(std::string_view raw) const;

 private:
  // What a name's bytes say of the code page it was written in: only UTF-8 reads it, only the
  // system code page does, or both do.
  enum class Shows { Nothing, Utf8, SystemCodePage, Either };
  static Shows WhatNameShows(std::string_view raw);

  bool perName_ = false;       // else every name is in the system code page
  bool eitherAsUtf8_ = false;  // how a name that reads either way is read
  void* codePage_ = nullptr;   // a converter from the named code page to UTF-8, when one is named
};

// Gives every file a path of its own once mapped: files are taken in order, and a later one whose
// path (or partial name, path + `partialSuffix`) another file or a folder already has, compared
// without case as the engine finds files, takes "name (2).ext", "name (3).ext", ...; a folder
// that is another file's path becomes "folder (2)" for every file in it. `paths` holds each
// file's elements in the system code page.
void MakePathsDistinct(std::vector<std::vector<std::string>>& paths, std::string_view partialSuffix);

// A name (a task key, a copy's name) whose characters a file name cannot hold ('/', '\\', ':')
// are mapped to '_'; the second byte of a double-byte character is left as it is.
std::string PlainNameOf(std::string_view name);

}  // namespace hawser
