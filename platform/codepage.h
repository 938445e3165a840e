#pragma once
// System code page (GBK, CP936) and UTF-8. Texts on the wire and in the stored formats are GBK;
// file names and everything handed to the OS or to Qt are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace plat {

constexpr unsigned CP_ACP = 0;  // the system code page: GBK
constexpr unsigned CP_GBK = 936;
constexpr unsigned CP_UTF8 = 65001;

// Conversions fail (nullopt) on a sequence that is not valid in the source encoding or has no
// counterpart in the target one; they never guess and never drop bytes silently.
PLATFORM_API std::optional<std::string> GbkToUtf8(std::string_view gbk);
PLATFORM_API std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// The same, with the position of the first offending byte in `badOffset` on failure.
PLATFORM_API bool GbkToUtf8(std::string_view gbk, std::string& out, std::size_t* badOffset = nullptr);
PLATFORM_API bool Utf8ToGbk(std::string_view utf8, std::string& out, std::size_t* badOffset = nullptr);

// For display and logs only: bad bytes become U+FFFD / '?'.
PLATFORM_API std::string GbkToUtf8Lossy(std::string_view gbk);
PLATFORM_API std::string Utf8ToGbkLossy(std::string_view utf8);

// CP936 lead bytes: 0x81..0xFE.
PLATFORM_API bool IsDBCSLeadByte(uint8_t b);
PLATFORM_API bool IsDBCSLeadByteEx(unsigned codePage, uint8_t b);

// Case-insensitive comparison of GBK texts (ASCII letters folded; the trail byte of a double-byte
// character is never folded). <0, 0, >0 like lstrcmpi.
PLATFORM_API int CompareTextNoCase(std::string_view a, std::string_view b);
// The text with its ASCII letters upper-cased, trail bytes left alone.
PLATFORM_API std::string UpperCaseGbk(std::string_view text);

}  // namespace plat
