#include "kindler/kindler_log.h"

#include <cstdarg>
#include <cstdio>

namespace kindler {

void KindlerLog(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "kindler: %s\n", line);
}

}  // namespace kindler
