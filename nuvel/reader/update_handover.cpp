/*
 * Prepares the applier and signals it. TUpdaterLink holds one handle to the named event:
 * EnsureUpdaterRunning or StopUpdater opens it, HandOver sets it, and Close drops it. The free
 * functions work on the program folder and on processes and share no state with the link. A
 * programDir must end in a separator, since file names are appended to it directly.
 */
#include "nuvel/reader/update_handover.h"

#include <sys/stat.h>

#include <cstdio>

#include "nuvel/reader/update_description.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// The applier's program file in the program folder: a Windows-style name when only that exists.
std::string UpdaterProgram(const std::string& programDir) {
  // The plain name wins when both files exist, and is also the answer when neither does.
  if (!plat::FileExists(programDir + "Freshet") && plat::FileExists(programDir + "Freshet.exe"))
    return programDir + "Freshet.exe";
  return programDir + "Freshet";
}

}  // namespace

bool WriteExchangeList(const std::string& programDir, const std::vector<std::string>& paths) {
  return WriteFileReplacing(programDir + kExchangeListName, UpdateListText(paths));
}

bool TerminateProcessesNamed(const std::string& exeName) {
  std::string bare = exeName;
  // "Freshet.exe" is cut to "Freshet" in any letter case, so either spelling of the argument leads
  // to the same two searches.
  if (bare.size() > 4 && plat::CompareTextNoCase(bare.substr(bare.size() - 4), ".exe") == 0)
    bare.resize(bare.size() - 4);
  const uint32_t self = plat::GetCurrentProcessId();
  bool result = false, matched = false;
  for (const std::string& name : {bare, bare + ".exe"})
    for (uint32_t pid : plat::FindProcessesByName(name))
      if (pid != self) {
        matched = true;
        result = plat::TerminateProcess(pid, 0) != FALSE;
      }
  return matched && result;
}

bool ReplaceUpdaterProgram(const std::string& programDir, const std::string& downloaded) {
  const std::string target = UpdaterProgram(programDir);
  const std::string copy = target + ".new";
  if (!plat::CopyFile(downloaded, copy, false)) return false;
  const std::string nativeCopy = plat::OsPath(copy), nativeTarget = plat::OsPath(target);
  if (nativeCopy.empty() || nativeTarget.empty() ||
      std::rename(nativeCopy.c_str(), nativeTarget.c_str()) != 0) {  // native path
    plat::DeleteFile(copy);
    return false;
  }
  plat::NoteNativeNameRemoved(nativeCopy);
  // The applier is started as a program; a download carries no execute bit.
  chmod(nativeTarget.c_str(), 0755);  // native path
  if (const std::string nativeFrom = plat::OsPath(downloaded); !nativeFrom.empty()) {
    std::remove(nativeFrom.c_str());  // native path
    plat::NoteNativeNameRemoved(nativeFrom);
  }
  return true;
}

TUpdaterLink::TUpdaterLink(std::string programDir, PumpingSleep sleep)
    : programDir_(std::move(programDir)), sleep_(std::move(sleep)) {}

TUpdaterLink::~TUpdaterLink() { Close(); }

void TUpdaterLink::Close() {
  if (event_) plat::CloseHandle(event_);
  event_ = {};
}

bool TUpdaterLink::EnsureUpdaterRunning() {
  if (!event_) event_ = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kUpdaterEventName);
  if (event_) return true;
  plat::ShellExecute("Open", UpdaterProgram(programDir_), "", programDir_, plat::SW_SHOWNORMAL);
  // Gives the started applier two seconds to create its event before the one retry at opening it.
  sleep_(2000);
  event_ = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kUpdaterEventName);
  return static_cast<bool>(event_);
}

void TUpdaterLink::StopUpdater() {
  if (!event_) event_ = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kUpdaterEventName);
  // An event that cannot be opened is taken to mean that no applier is running, so no process is
  // ended.
  if (event_) {
    TerminateProcessesNamed("Freshet.exe");
    sleep_(1000);
    if (plat::WaitForSingleObject(event_, 1000) != plat::WAIT_OBJECT_0) plat::ResetEvent(event_);
  }
  Close();
}

// Does not open the event itself, so EnsureUpdaterRunning must have succeeded before, with no
// StopUpdater in between.
bool TUpdaterLink::HandOver() { return event_ && plat::SetEvent(event_) != FALSE; }
