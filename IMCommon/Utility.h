#pragma once
// Small stateless helpers compiled into every library of the reader side: bounded formatting,
// dotted IPv4 text, a registry setter for 32-bit values and the OLE date conversions the core API
// keeps its paper dates in.
#include <cstdarg>
#include <ctime>
#include <string>

#include "platform/registry.h"
#include "scrivener/SafeFormat.h"

// SafeFormat and SafeVFormat, the bounded formatting, live with the trace log below.

// "a.b.c.d" of the address's four bytes in memory order (network-order addresses read naturally).
std::string IPToString(unsigned long address);

// Copies `text` with its terminator when it is shorter than `size`; otherwise copies nothing and
// returns null.
char* CopyIfFits(const char* text, char* buffer, unsigned size);

// Creates or opens root\keyPath with full access and sets valueName as REG_DWORD. Returns `value`,
// -10 when the key cannot be created or opened, -20 when the value cannot be set. Names of 1024
// characters or more stand for the root key itself or its default value.
int SetRegDword(plat::HKEY root, const char* keyPath, const char* valueName, int value);

// Broken-down date as the core API uses it.
struct DateParts {
  int second;  // 0-59
  int minute;  // 0-59
  int hour;    // 0-23
  int day;     // 1-31
  int month;   // 1-12
  int year;
  int weekday;  // 1 Sunday .. 7 Saturday
  int yearDay;  // 1-366
};

// OLE dates: days since 30 December 1899, time of day as the fraction (counted away from zero
// before that day).
double DateFromTime(time_t moment);
int DateFromParts(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                  unsigned second, double* out);
int DateToParts(double date, DateParts* out);
int IsSameDate(double a, double b);
// "yyyy-mm-dd", "yyyy-m-dd" or "yyyymmdd" at 00:00; 0.0 when null, short or not a valid date.
double DateFromText(const char* text);
