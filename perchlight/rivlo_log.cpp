#include "perchlight/rivlo_log.h"

#include <cstdio>

namespace rivlo {

void LogLineV(const char* who, const char* fmt, va_list args) {
  char line[1200];
  vsnprintf(line, sizeof line, fmt, args);
  // One write per line, so lines of several threads do not interleave.
  fprintf(stderr, "%s: %s\n", who, line);
}

}  // namespace rivlo
