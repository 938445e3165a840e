#pragma once
// The copy of an added metainfo file that a download keeps in the Data folder ("<key>.get").
#include <string>

namespace hawser {

// Copies `source` into the Data folder for a download called `name` and returns the key the copy
// has there. A copy named after `name` with other bytes belongs to another torrent that shares
// the file name: the new one then takes the first free key "<name> (2)", "<name> (3)", ..., as
// a browser names a second download of one name, so that neither download loads the other's
// metainfo (a single file is saved under that name too). A copy with the same bytes is kept and
// its key returned; so is `name` when the source cannot be read. Empty when every key is taken.
std::string KeepMetainfoCopy(const std::string& source, const std::string& name);

}  // namespace hawser
