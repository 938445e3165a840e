/*
 * Passes printf-style arguments on to the shared log, tagged "kindler".
 */
#include "kindler/kindler_log.h"

#include "perchlight/rivlo_log.h"

namespace kindler {

void KindlerLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  rivlo::LogLineV("kindler", fmt, ap);
  va_end(ap);
}

}  // namespace kindler
