#pragma once
// Processes and the shell. Program names follow the Windows ones: "Nuvel.exe" is the program
// file Nuvel; names compare without regard to case, with or without ".exe".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/export.h"

namespace plat {

PLATFORM_API uint32_t GetCurrentProcessId();

// The Windows version the programs' version tests see: Windows XP SP2 (5.1, build 2600), the
// Windows generation this platform layer stands in for, so that every "version 5 or later"
// branch is taken.
struct OSVERSIONINFO {
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t wServicePackMajor = 0;
};
PLATFORM_API BOOL GetVersionEx(OSVERSIONINFO& info);

struct PROCESSENTRY32 {
  uint32_t th32ProcessID = 0;
  uint32_t th32ParentProcessID = 0;
  std::string szExeFile;  // file name of the program image
};
// Running processes of the calling user (zombies left out).
PLATFORM_API std::vector<PROCESSENTRY32> EnumProcesses();
// Ids of the calling user's processes whose image is `imageName`.
PLATFORM_API std::vector<uint32_t> FindProcessesByName(std::string_view imageName);
// Ids of the calling user's processes running the program file at `imagePath` (Windows or native
// form, links resolved): another copy of the same program elsewhere is not among them.
PLATFORM_API std::vector<uint32_t> FindProcessesByImagePath(std::string_view imagePath);
PLATFORM_API bool IsProcessRunning(uint32_t pid);
// Kills the process (SIGKILL); only a process of the calling user.
PLATFORM_API BOOL TerminateProcess(uint32_t pid, uint32_t exitCode);

// Splits a Windows command line into arguments (quotes and backslashes as the C runtime does).
PLATFORM_API std::vector<std::string> CommandLineToArgv(std::string_view commandLine);

// Starts a program, detached (own session) and reaped when it ends. `application` may be empty,
// then the first word of `commandLine` names the program. A bare name is looked up in the
// program folder ("Showbox.exe" -> Showbox), then on PATH. `currentDirectory` empty: inherit.
// Returns the new process id, 0 on failure (last error set).
PLATFORM_API uint32_t CreateProcess(std::string_view application, std::string_view commandLine,
                                    std::string_view currentDirectory);

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
// ShellExecute errors (results of 32 and below).
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_PNF = 3;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_NOASSOC = 31;
// "open" (or an empty verb): a program file is started with `parameters` in `directory`; a
// document, folder or URL is handed to xdg-open; a web browser name ("IEXPLORE.EXE") hands its
// parameter to xdg-open. Above 32 on success.
PLATFORM_API intptr_t ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                                   std::string_view directory, int showCmd);

}  // namespace plat
