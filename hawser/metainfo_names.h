#pragma once
// Names inside a metainfo (the content's name, the elements of its file paths) as the engine
// keeps them: in the system code page, with the characters a Windows file name cannot hold
// mapped to '_'. Current tools write these names in UTF-8; older ones and this engine's own
// metainfo files write the system code page.
#include <string>
#include <string_view>

namespace hawser {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

struct MetainfoName {
  std::string text;        // system code page
  bool separator = false;  // the name held '/', '\\' or NUL (mapped to '_' in `text`)
};

// One name of a metainfo in the system code page. With `utf8Allowed`, valid UTF-8 is converted
// character by character, a character the system code page cannot hold becoming '_'; any other
// text is taken as the system code page already, bytes that are no character of it becoming '_'.
// '/', '\\', ':' and NUL become '_'.
MetainfoName SystemCodePageName(std::string_view raw, bool utf8Allowed);

}  // namespace hawser
