#pragma once
// The reader as the update applier sees it: a process of this user running this install's
// reader program, "Nuvel" or "Nuvel.exe" of the program folder. A reader of another install,
// or any other program of that name, is not it.
#include <cstdint>
#include <string>
#include <vector>

namespace freshet {

inline constexpr const char* kReaderImage = "Nuvel.exe";

// The processes running a program file of that path (links resolved), this process left out;
// KillProcessNamed ends them. The result of the last termination, false when none ran.
std::vector<uint32_t> ProcessesOfProgram(const std::string& programPath);
bool KillProcessNamed(const std::string& programPath);
// Whether the reader of the program folder runs.
bool IsReaderRunning(const std::string& programDir);
// Ends the reader of the program folder.
void StopPaper(const std::string& programDir);
// Starts the reader from the program folder with the folder as working folder; false when its
// program file is missing or does not start.
bool StartReader(const std::string& programDir);
// The hot key's toggle: ends a running reader, else starts it.
void StartPaper(const std::string& programDir);

}  // namespace freshet
