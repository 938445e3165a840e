/*
 * Sends the applier's lines to the one CTraceManager instance, at level 1, the level OpenLog sets.
 */
#include "freshet/FreshetLog.h"

#include "platform/files.h"
#include "scrivener/TraceManager.h"

namespace freshet {

void OpenLog() {
  CTraceManager* log = CTraceManager::Instance();
  // The log converts the stored name itself.
  log->Open((plat::GetProgramDir() + "Freshet.log").c_str(), 0);
  log->SetTrace(1);
  log->SetTraceLevel(1);
}

void CloseLog() { CTraceManager::Instance()->Close(); }

// Passed through "%s", so a percent sign in the text is not read as a format.
void WriteLog(const std::string& text) { CTraceManager::Instance()->Trace(1, "%s", text.c_str()); }

}  // namespace freshet
