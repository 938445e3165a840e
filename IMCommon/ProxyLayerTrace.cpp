/*
 * Formats a printf-style message into a local buffer, cut to 1023 characters, and passes it to the
 * trace manager.
 */
#include <cstdarg>
#include <cstdio>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "scrivener/TraceManager.h"

void ProxyLayerTrace(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The line goes in as an argument, so percent signs in it are not formatted again.
  CTraceManager::Instance()->Trace(level, "%s", line);
}
