#include "freshet/FreshetLog.h"

#include "platform/files.h"
#include "scrivener/TraceManager.h"

namespace freshet {

void OpenLog() {
  std::string native;
  if (!plat::ResolveNativePath(plat::GetProgramDir() + "Freshet.log", native)) return;
  CTraceManager* log = CTraceManager::Instance();
  log->Open(native.c_str(), 0);
  log->SetTrace(1);
  log->SetTraceLevel(1);
}

void CloseLog() { CTraceManager::Instance()->Close(); }

void WriteLog(const std::string& text) { CTraceManager::Instance()->Trace(1, "%s", text.c_str()); }

}  // namespace freshet
