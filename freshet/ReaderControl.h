#pragma once
// The reader as the update applier sees it: a process of this user whose program is "Nuvel.exe"
// or "Nuvel" (letter case aside), and the program file of that name in the program folder.
#include <string>
#include <string_view>

namespace freshet {

inline constexpr const char* kReaderImage = "Nuvel.exe";

// Ends every process of this user whose program file is named `name` (with or without ".exe",
// without regard to case); the result of the last termination, false when none ran.
bool KillProcessNamed(std::string_view name);
bool IsReaderRunning();
// Ends the reader.
void StopPaper();
// Starts the reader from the program folder with the folder as working folder; false when its
// program file is missing or does not start.
bool StartReader(const std::string& programDir);
// The hot key's toggle: ends a running reader, else starts it.
void StartPaper(const std::string& programDir);

}  // namespace freshet
