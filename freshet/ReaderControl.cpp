/*
 * Finds, ends and starts the reader by the full path of its program file. No state is kept:
 * StartPaper looks at the running processes on each call. The paths are plain concatenations, so
 * `programDir` must end with a separator.
 */
#include "freshet/ReaderControl.h"

#include "freshet/FreshetLog.h"
#include "platform/files.h"
#include "platform/process.h"

namespace freshet {
namespace {

// Our program file has no extension; a Windows-style copy may still carry it.
constexpr const char* kReaderFiles[] = {"Nuvel", "Nuvel.exe"};

}  // namespace

std::vector<uint32_t> ProcessesOfProgram(const std::string& programPath) {
  std::vector<uint32_t> pids = plat::FindProcessesByImagePath(programPath);
  // Keeps KillProcessNamed from ending the applier itself if it is given its own path.
  std::erase(pids, plat::GetCurrentProcessId());
  return pids;
}

bool KillProcessNamed(const std::string& programPath) {
  bool result = false;
  // Every process is tried, but each result overwrites the last: a failure followed by a success
  // gives true.
  for (uint32_t pid : ProcessesOfProgram(programPath)) result = plat::TerminateProcess(pid, 0) != FALSE;
  return result;
}

bool IsReaderRunning(const std::string& programDir) {
  for (const char* file : kReaderFiles)
    if (!ProcessesOfProgram(programDir + file).empty()) return true;
  return false;
}

void StopPaper(const std::string& programDir) {
  for (const char* file : kReaderFiles) KillProcessNamed(programDir + file);
}

bool StartReader(const std::string& programDir) {
  for (const char* file : kReaderFiles) {
    const std::string path = programDir + file;
    // The first file that exists decides: if "Nuvel" is there but does not start, "Nuvel.exe" is
    // not tried.
    if (!plat::FileExists(path)) continue;
    // ShellExecute reports success by a value above 32.
    if (plat::ShellExecute("Open", path, "", programDir, plat::SW_SHOWNORMAL) > 32) return true;
    WriteLog("Cannot start the reader " + path);
    return false;
  }
  return false;
}

void StartPaper(const std::string& programDir) {
  if (IsReaderRunning(programDir)) {
    StopPaper(programDir);
    return;
  }
  StartReader(programDir);
}

}  // namespace freshet
