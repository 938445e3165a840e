#pragma once
// Texts from a command line, where a desktop or a shell hands over UTF-8, for the records and
// payloads that carry the system code page.
#include <string>
#include <string_view>

#include "platform/export.h"

namespace plat {

// Valid UTF-8 becomes GBK; anything else (already GBK, or with no GBK counterpart) stays as it is.
PLATFORM_API std::string CommandLineToSystemCodePage(std::string_view text);

}  // namespace plat
