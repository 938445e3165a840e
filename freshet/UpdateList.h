#pragma once
// Applying the update list "exchangeUpd.txt" of the program folder: each listed file (a full
// path in the download folder) goes into the program folder, a ZIP archive unpacked into it.
#include <string>
#include <vector>

namespace freshet {

inline constexpr const char* kUpdateListName = "exchangeUpd.txt";

// The list's lines (CR LF or LF ends) without the empty ones; false when it cannot be read.
bool ReadUpdateList(const std::string& programDir, std::vector<std::string>& lines);

// One list line: a plain file replaces its namesake in the program folder and is deleted; a
// ZIP archive is unpacked into "TempRAR" beside it, that tree moved into the program folder and
// the archive deleted. What fails stays where it was and is logged.
void ApplyUpdateLine(const std::string& line, const std::string& programDir);

// The whole list: every line, then the list deleted and the download folder (of the first line)
// removed when empty. False when the list could not be read (nothing done then).
bool ApplyUpdateList(const std::string& programDir);

}  // namespace freshet
