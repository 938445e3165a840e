#include "freshet/ReaderControl.h"

#include "freshet/FreshetLog.h"
#include "platform/files.h"
#include "platform/process.h"

namespace freshet {

bool KillProcessNamed(std::string_view name) {
  bool result = false;
  const uint32_t self = plat::GetCurrentProcessId();
  for (uint32_t pid : plat::FindProcessesByName(name))
    if (pid != self) result = plat::TerminateProcess(pid, 0) != FALSE;
  return result;
}

bool IsReaderRunning() { return !plat::FindProcessesByName(kReaderImage).empty(); }

void StopPaper() { KillProcessNamed(kReaderImage); }

bool StartReader(const std::string& programDir) {
  // Our program file has no extension; a Windows-style copy may still carry it.
  for (const char* file : {"Nuvel.exe", "Nuvel"}) {
    const std::string path = programDir + file;
    if (!plat::FileExists(path)) continue;
    if (plat::ShellExecute("Open", path, "", programDir, plat::SW_SHOWNORMAL) > 32) return true;
    WriteLog("Cannot start the reader " + path);
    return false;
  }
  return false;
}

void StartPaper(const std::string& programDir) {
  if (IsReaderRunning()) {
    StopPaper();
    return;
  }
  StartReader(programDir);
}

}  // namespace freshet
