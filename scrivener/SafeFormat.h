#pragma once
// Bounded formatting for the log and for every library above it.
#include <cstdarg>

#include "scrivener/export.h"

// Formats into `buffer` and always NUL-terminates. Returns the number of characters written,
// size - 1 when the text was cut, 0 when it came out empty (or the buffer has no room at all).
SCRIVENER_API int SafeFormat(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
SCRIVENER_API int SafeVFormat(char* buffer, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
