#pragma once
// Private profile (INI) files with Windows semantics: sections and keys compared without regard
// to case (GBK-aware), blanks around keys and values ignored, a value in matching quotes returned
// without them, defaults when the file, section or key is missing, bytes of values passed through
// untouched. Writes keep every other line of the file as it was, keep its line ends (CR LF for a
// new file) and replace the file atomically; a new key is written as given, leading blank and all.
// Writers in several processes are serialised, so none loses another's change. File names are
// path texts as in files.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/export.h"

namespace plat {

// Copies the value (or `def` without its trailing blanks) into buf, cut to size - 1 bytes without
// splitting a double-byte character, always NUL-terminated (size > 0). Returns the bytes copied.
// A null `app` lists the section names, a null `key` the keys of `app`: each name followed by a
// NUL, the list by a second NUL; a list cut short returns size - 2.
PLATFORM_API uint32_t GetPrivateProfileString(const char* app, const char* key, const char* def, char* buf,
                                              uint32_t size, const char* fileName);
// The value or `def` as a string, without the buffer limit.
PLATFORM_API std::string GetPrivateProfileString(std::string_view app, std::string_view key,
                                                 std::string_view def, std::string_view fileName);
// The leading integer of the value (decimal, or hexadecimal after "0x"; a sign allowed); 0 for a
// value that does not start with a number; `def` when the key is missing.
PLATFORM_API int GetPrivateProfileInt(const char* app, const char* key, int def, const char* fileName);
PLATFORM_API int GetPrivateProfileInt(std::string_view app, std::string_view key, int def,
                                      std::string_view fileName);
// Creates the file and the section when needed. A null `key` removes the section, a null `value`
// removes the key. A call with all three null succeeds (nothing is cached). Texts that would change
// the file's structure are refused (ERROR_INVALID_PARAMETER): a line break in any of them, a key
// that is empty, holds '=' or starts with '[' or ';'.
PLATFORM_API BOOL WritePrivateProfileString(const char* app, const char* key, const char* value,
                                            const char* fileName);

// The section names, and the keys of one section, in file order.
PLATFORM_API std::vector<std::string> GetPrivateProfileSectionNames(std::string_view fileName);
PLATFORM_API std::vector<std::string> GetPrivateProfileKeys(std::string_view app, std::string_view fileName);

}  // namespace plat
