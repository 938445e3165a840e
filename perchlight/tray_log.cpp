#include "perchlight/tray_log.h"

#include <cstdarg>
#include <cstdio>

namespace perchlight {

void TrayLog(const char* fmt, ...) {
  char line[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "perchlight: %s\n", line);
}

}  // namespace perchlight
