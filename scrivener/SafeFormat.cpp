/*
 * Formats text into a fixed buffer, with the variadic form handing its arguments to the va_list
 * form.
 */
#include "scrivener/SafeFormat.h"

#include <cstdio>

int SafeVFormat(char* buffer, int size, const char* format, va_list args) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (format == nullptr) return 0;
  int n = vsnprintf(buffer, static_cast<size_t>(size), format, args);
  if (n < 0) {  // encoding error: leave an empty text rather than whatever got written
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the uncut length: ten characters into size 8 give 10, but 7 were stored.
  if (n >= size) return size - 1;
  return n;
}

int SafeFormat(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = SafeVFormat(buffer, size, format, args);
  va_end(args);
  return n;
}
