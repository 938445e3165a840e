#pragma once
// The text of the update list, which another process writes: its lines, and the program file
// each line may name.
#include <string>
#include <string_view>
#include <vector>

namespace freshet {

// Lines ended by CR LF or LF; empty lines left out.
std::vector<std::string> SplitUpdateList(std::string_view text);

// The program file name a list line stands for (after its last '\'); empty when the line names
// nothing that may be written into the program folder: no name, "." or "..", a name that holds
// another separator or a NUL, or only blanks.
std::string TargetNameOfLine(const std::string& line);

// Whether the name's extension is ".zip", letter case aside.
bool HasZipExtension(const std::string& name);

}  // namespace freshet
