#pragma once
// The tray module's diagnostic lines, on standard error.
namespace perchlight {
void TrayLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}
