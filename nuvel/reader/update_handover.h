#pragma once
// Handing an update over to the applier Freshet: the update list, the applier's own program
// replaced at once, and the named event "PaperEventDead" the applier waits on.
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"

inline constexpr const char* kExchangeListName = "exchangeUpd.txt";
inline constexpr const char* kUpdaterEventName = "PaperEventDead";
// In the download folder: the module versions after the update, which the applier makes the
// recorded ones ("UpdVer10.ini") only once the update is in.
inline constexpr const char* kPendingVersionsFile = "UpdVer10.new";

// Writes the update list into the program folder (temporary file renamed over it).
bool WriteExchangeList(const std::string& programDir, const std::vector<std::string>& paths);
// Ends the calling user's processes of that program, under its name with or without ".exe";
// the last termination's result (false when none matched).
bool TerminateProcessesNamed(const std::string& exeName);
// Puts a downloaded applier program in place of the program folder's one: a copy beside it,
// renamed over it (a running program file is never written). The download is deleted only
// after that worked.
bool ReplaceUpdaterProgram(const std::string& programDir, const std::string& downloaded);

// The event the applier made; all waits pump messages through `pump` (the GUI thread's).
class TUpdaterLink {
 public:
  using PumpingSleep = std::function<void(unsigned ms)>;
  TUpdaterLink(std::string programDir, PumpingSleep sleep);
  ~TUpdaterLink();
  TUpdaterLink(const TUpdaterLink&) = delete;
  TUpdaterLink& operator=(const TUpdaterLink&) = delete;

  // Opens the event, starting the applier when it is not there; true when the event is open.
  bool EnsureUpdaterRunning();
  void StopUpdater();
  // Sets the event: the applier takes over once the reader has ended. False without one.
  bool HandOver();

 private:
  void Close();
  std::string programDir_;
  PumpingSleep sleep_;
  plat::HANDLE event_{};
};
