#pragma once
// Diagnostic lines of the accelerator's programs and modules, on standard error with the name
// of the part that writes them.
#include <cstdarg>

namespace rivlo {
void LogLineV(const char* who, const char* fmt, va_list args);
}
