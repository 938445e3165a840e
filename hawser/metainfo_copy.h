#pragma once
// The copy of an added metainfo file that a download keeps in the Data folder ("<key>.get").
#include <string>

namespace hawser {

enum class MetainfoCopyFault {
  None,
  Unreadable,  // the source is not a plain file of a metainfo's size, or cannot be read
  NoFreeKey,   // every key of the name holds another torrent
  NotWritten,  // the Data folder did not take the copy
};

struct MetainfoCopy {
  std::string key;  // empty unless kept
  MetainfoCopyFault fault = MetainfoCopyFault::None;
};

// Copies `source` into the Data folder for a download called `name`. A copy named after `name`
// with other bytes belongs to another torrent that shares the file name: the new one then takes
// the first free key "<name> (2)", "<name> (3)", ..., as a browser names a second download of one
// name, so that neither download loads the other's metainfo (a single file is saved under that
// name too). A copy with the same bytes is kept and its key returned. A key is taken and its copy
// made whole in one step, so that adds of one name at once, also from other processes, each get
// a key of their own.
MetainfoCopy KeepMetainfoCopy(const std::string& source, const std::string& name);

// Removes, from the Data folder as the system names it, the scratch files of copies that an engine
// which ended mid-copy left behind; those of adds still under way stay.
void RemoveLeftScratchCopies(const std::string& nativeData);

}  // namespace hawser
