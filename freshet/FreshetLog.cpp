#include "freshet/FreshetLog.h"

#include "platform/files.h"
#include "scrivener/TraceManager.h"

namespace freshet {

void OpenLog() {
  // The trace log takes the stored (GBK) path and converts it itself.
  CTraceManager* log = CTraceManager::Instance();
  log->Open((plat::GetProgramDir() + "Freshet.log").c_str(), 0);
  log->SetTrace(1);
  log->SetTraceLevel(1);
}

void CloseLog() { CTraceManager::Instance()->Close(); }

void WriteLog(const std::string& text) { CTraceManager::Instance()->Trace(1, "%s", text.c_str()); }

}  // namespace freshet
