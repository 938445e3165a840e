#pragma once
// Kindler's diagnostic lines, on standard error (the program has no window to show them in).
namespace kindler {
void KindlerLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}
