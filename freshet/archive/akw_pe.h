#pragma once
// String resources of a Windows executable (PE image), read field by field from a stream.
// Self-extractor stubs store the start of their archive as numeric string resources.
#include <string>
#include <vector>

#include "freshet/archive/akw_stream.h"

namespace akw {

// Strings firstId..lastId in order, each cut to maxChars characters (non-ASCII characters
// become '?'); the list ends before the first string that is missing or empty, and is empty
// when the stream is no PE image or has no string table.
std::vector<std::string> ReadExeStrings(TArcStream& stream, unsigned firstId, unsigned lastId,
                                        size_t maxChars);

}  // namespace akw
