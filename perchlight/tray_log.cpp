/*
 * Packs variadic arguments into a va_list for rivlo::LogLineV, labelled "perchlight".
 */
#include "perchlight/tray_log.h"

#include "perchlight/rivlo_log.h"

namespace perchlight {

void TrayLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  rivlo::LogLineV("perchlight", fmt, ap);
  va_end(ap);
}

}  // namespace perchlight
