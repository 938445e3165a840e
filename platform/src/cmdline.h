#pragma once
// Splitting of Windows command lines, as the C runtime does it. Not exported.
#include <string>
#include <string_view>
#include <vector>

namespace plat::internal {

// With `firstIsProgram`, the first word is the program name: taken up to the next quote when it
// starts with one, else up to a blank, with no backslash rules. The other words: blanks separate,
// quotes group, 2n backslashes before a quote are n backslashes and the quote groups, 2n+1 are n
// and a literal quote, "" inside quotes is a literal quote; a double-byte character is never
// taken apart.
std::vector<std::string> SplitArgs(std::string_view line, bool firstIsProgram);

}  // namespace plat::internal
