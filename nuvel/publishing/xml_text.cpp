#include "nuvel/publishing/xml_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace publishing {

void AppendEscaped(std::string& out, std::string_view value) {
  std::size_t from = 0;
  // Runs without a character to escape go in whole: most values have none.
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (c != '&' && c != '<' && c != '>' && c != '\r') continue;
    out.append(value.substr(from, at - from));
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // A raw CR would come back as LF: the parser normalises line ends.
        out += "&#13;";
    }
    from = at + 1;
  }
  out.append(value.substr(from));
}

bool AppendElement(std::string& out, std::string_view prefix, std::string_view name, std::string_view value) {
  if (!IsXmlText(value)) return false;
  out.append(prefix).append("<").append(name).append(">");
  AppendEscaped(out, value);
  out.append("</").append(name).append(">");
  return true;
}

bool IsXmlText(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight printable ASCII bytes at a time: no high bit and none below 0x20.
    constexpr uint64_t kHigh = 0x8080808080808080ULL, kSpace = 0x2020202020202020ULL;
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHigh) != 0 || ((w - kSpace) & ~w & kHigh) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const uint8_t b = p[i];
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, len = 4;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!xmlChar) return false;
    i += len;
  }
  return true;
}

XmlDocument::XmlDocument() : doc_(true, tinyxml2::PRESERVE_WHITESPACE) {}

namespace {

// A reference the XML parser resolves itself: a character reference or one of the five
// predefined entities.
bool StartsWithReference(std::string_view at) {
  if (at.size() > 1 && at[1] == '#') return true;
  for (std::string_view entity : {"&quot;", "&amp;", "&apos;", "&lt;", "&gt;"})
    if (at.starts_with(entity)) return true;
  return false;
}

// Stored files may hold "&" bare in values. tinyxml2 keeps a bare "&" as it stands only until
// it has resolved an entity before it in the same value; after that it leaves a stale byte in
// its place ("x&lt;y & z" reads "x<y ; z"). Every bare "&" is escaped before parsing, outside
// comments, CDATA, processing instructions and declarations, where no reference is resolved.
std::string EscapeBareAmpersands(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kVerbatim[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.front() == '<') {
      size_t through = 0;
      for (const auto& [open, close] : kVerbatim) {
        if (!rest.starts_with(open)) continue;
        const size_t end = rest.find(close, open.size());
        through = end == std::string_view::npos ? rest.size() : end + close.size();
        break;
      }
      if (through != 0) {
        out.append(rest.substr(0, through));
        i += through;
        continue;
      }
    } else if (rest.front() == '&' && !StartsWithReference(rest)) {
      out += "&amp;";
      ++i;
      continue;
    }
    out += rest.front();
    ++i;
  }
  return out;
}

}  // namespace

bool XmlDocument::Parse(std::string_view text, std::string& error) {
  if (!IsXmlText(text)) {
    error = "not UTF-8 text of XML characters";
    return false;
  }
  // tinyxml2 stops quietly at a closing tag after the root: an end mark of our own, parsed
  // after the text, shows whether the parser read the text to its end.
  static constexpr std::string_view kEndMark = "<morvex-end-of-text/>";
  std::string marked = EscapeBareAmpersands(text);
  marked.append(kEndMark);
  if (doc_.Parse(marked.data(), marked.size()) != tinyxml2::XML_SUCCESS) {
    error = doc_.ErrorStr() ? doc_.ErrorStr() : "XML error";
    return false;
  }
  const tinyxml2::XMLNode* last = doc_.LastChild();
  const tinyxml2::XMLElement* root = doc_.RootElement();
  if (!last || !last->ToElement() || std::string_view(last->Value()) != "morvex-end-of-text" ||
      root == last) {
    error = root == last ? "no root element" : "content after the root element";
    return false;
  }
  // Before the root a declaration, comment or document type may stand; one root, and no text.
  for (const tinyxml2::XMLNode* n = doc_.FirstChild(); n != last; n = n->NextSibling()) {
    if (n == root) continue;
    if (n->ToText() || n->ToElement()) {
      error = "content besides the one root element";
      return false;
    }
  }
  // Anything between the root and the end mark (comments included) is content after it.
  if (root->NextSibling() != last) {
    error = "content after the root element";
    return false;
  }
  return true;
}

std::string ElementText(const tinyxml2::XMLElement* element) {
  if (!element) return {};
  const char* text = element->GetText();
  return text ? std::string(text) : std::string();
}

std::string ChildText(const tinyxml2::XMLElement* parent, const char* name) {
  return parent ? ElementText(parent->FirstChildElement(name)) : std::string();
}

bool ParseInt32(std::string_view text, int32_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace publishing
