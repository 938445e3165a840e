// A value between tags as the publish and template files hold it, read by both readers: the
// files' XML reader and a plain one written here from the rules, which resolves the five
// entities and leaves any other "&" as it stands, as files with unescaped values need. Where the
// files' reader takes the text, both must read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nuvel/publishing/xml_text.h"

namespace {

// Text without "<": entities resolved, a bare "&" kept. False for what this reader leaves to
// the other: character references, and CR, whose line-end rules are the XML parser's own.
bool ReadPlain(std::string_view text, std::string& out) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("&#")) return false;
    bool entity = false;
    for (const auto& [name, c] : kEntities) {
      if (!rest.starts_with(name)) continue;
      out += c;
      i += name.size();
      entity = true;
      break;
    }
    if (entity) continue;
    if (rest.front() == '\r') return false;
    out += rest.front();
    ++i;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string xml = "<v>" + std::string(value) + "</v>";
  publishing::XmlDocument doc;
  std::string error;
  if (!doc.Parse(xml, error)) return 0;
  std::string plain;
  if (value.find('<') != std::string_view::npos || !ReadPlain(value, plain)) return 0;
  const std::string read = publishing::ElementText(doc.Root());
  // A value of blanks alone may be read as no text.
  if (read != plain && !(read.empty() && plain.find_first_not_of(" \t\n") == std::string::npos))
    __builtin_trap();
  return 0;
}
