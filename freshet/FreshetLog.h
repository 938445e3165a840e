#pragma once
// The update applier's log: "Freshet.log" in the program folder, through the trace log library.
#include <string>

namespace freshet {

void OpenLog();
void CloseLog();
// One line of the log (text in the system code page).
void WriteLog(const std::string& text);

}  // namespace freshet
