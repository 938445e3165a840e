#include "platform/src/profile_doc.h"

#include "platform/codepage.h"

namespace plat::internal {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

enum class Kind { Other, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};

Parsed Classify(std::string_view text) {
  Parsed p;
  std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';') return p;
  if (t.front() == '[') {
    // The last ']' that is not the trail byte of a double-byte character closes the name.
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (IsDBCSLeadByte(static_cast<uint8_t>(t[i]))) {
        ++i;
        continue;
      }
      if (t[i] == ']') close = i;
    }
    if (close == std::string_view::npos) return p;
    p.kind = Kind::Section;
    p.name = Trim(t.substr(1, close - 1));
    return p;
  }
  p.kind = Kind::Key;
  // '=' (0x3D) is never a trail byte, so the first one ends the key.
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    p.name = t;
    return p;
  }
  p.name = Trim(t.substr(0, eq));
  p.value = Trim(t.substr(eq + 1));
  p.hasValue = true;
  return p;
}

// Index of the first header line of the section, npos when missing.
std::size_t FindSection(const ProfileDoc& doc, std::string_view app) {
  std::string_view want = Trim(app);
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    Parsed p = Classify(doc.lines[i].text);
    if (p.kind == Kind::Section && CompareTextNoCase(p.name, want) == 0) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const ProfileDoc& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.lines.size() && Classify(doc.lines[i].text).kind != Kind::Section) ++i;
  return i;
}

std::size_t FindKey(const ProfileDoc& doc, std::size_t header, std::string_view key) {
  std::string_view want = Trim(key);
  std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    Parsed p = Classify(doc.lines[i].text);
    if (p.kind == Kind::Key && CompareTextNoCase(p.name, want) == 0) return i;
  }
  return std::string::npos;
}

// The value as Windows returns it: a value in matching quotes loses them.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

void ParseDoc(std::string_view bytes, ProfileDoc& doc) {
  doc = ProfileDoc();
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.bom = "\xEF\xBB\xBF";
    bytes.remove_prefix(3);
  }
  bool eolKnown = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    ProfileLine line;
    if (nl == std::string_view::npos) {
      line.text = std::string(bytes.substr(pos));
      pos = bytes.size();
    } else {
      std::size_t end = nl;
      if (end > pos && bytes[end - 1] == '\r') {
        --end;
        line.eol = "\r\n";
      } else {
        line.eol = "\n";
      }
      line.text = std::string(bytes.substr(pos, end - pos));
      pos = nl + 1;
      if (!eolKnown) {
        doc.eol = line.eol;
        eolKnown = true;
      }
    }
    doc.lines.push_back(std::move(line));
  }
}

std::string SerializeDoc(const ProfileDoc& doc) {
  std::string out = doc.bom;
  for (const auto& l : doc.lines) {
    out += l.text;
    out += l.eol;
  }
  return out;
}

// Looks a value up; false when the file, section or key (or its '=') is missing.
bool LookUp(const ProfileDoc& doc, std::string_view app, std::string_view key, std::string& value) {
  std::size_t header = FindSection(doc, app);
  if (header == std::string::npos) return false;
  std::size_t line = FindKey(doc, header, key);
  if (line == std::string::npos) return false;
  Parsed p = Classify(doc.lines[line].text);
  if (!p.hasValue) return false;
  value = std::string(Unquote(p.value));
  return true;
}

// Bytes of `text` that fit in `room` without cutting a double-byte character in two.
std::size_t FitLength(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t i = 0;
  while (i < room) {
    std::size_t step = IsDBCSLeadByte(static_cast<uint8_t>(text[i])) ? 2 : 1;
    if (i + step > room) break;
    i += step;
  }
  return i;
}

std::vector<std::string> SectionNames(const ProfileDoc& doc) {
  std::vector<std::string> names;
  for (const auto& l : doc.lines) {
    Parsed p = Classify(l.text);
    if (p.kind != Kind::Section) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || CompareTextNoCase(n, p.name) == 0;
    if (!seen) names.emplace_back(p.name);
  }
  return names;
}

std::vector<std::string> KeyNames(const ProfileDoc& doc, std::string_view app) {
  std::vector<std::string> names;
  std::size_t header = FindSection(doc, app);
  if (header == std::string::npos) return names;
  std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    Parsed p = Classify(doc.lines[i].text);
    if (p.kind == Kind::Key) names.emplace_back(p.name);
  }
  return names;
}

void ApplyWrite(ProfileDoc& doc, std::string_view app, const char* key, const char* value) {
  std::size_t header = FindSection(doc, app);
  if (!key) {  // remove the whole section
    if (header != std::string::npos)
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(doc, header)));
    return;
  }
  // Keys are matched without their surrounding blanks, but a new key is written as given: some
  // files carry keys with a leading blank (" PicCount") and keep them that way.
  std::string_view k = key;
  while (!k.empty() && IsBlank(k.back())) k.remove_suffix(1);
  if (header == std::string::npos) {
    if (!value) return;
    if (!doc.lines.empty() && doc.lines.back().eol.empty()) doc.lines.back().eol = doc.eol;
    if (!doc.lines.empty() && !Trim(doc.lines.back().text).empty())
      doc.lines.push_back(ProfileLine{std::string(), doc.eol});
    doc.lines.push_back(ProfileLine{"[" + std::string(Trim(app)) + "]", doc.eol});
    doc.lines.push_back(ProfileLine{std::string(k) + "=" + value, doc.eol});
    return;
  }
  std::size_t line = FindKey(doc, header, k);
  if (!value) {
    if (line != std::string::npos) doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(line));
    return;
  }
  if (line != std::string::npos) {
    // The key keeps the spelling it has in the file.
    Parsed p = Classify(doc.lines[line].text);
    doc.lines[line].text = std::string(p.name) + "=" + value;
    return;
  }
  // A new key goes after the section's last non-blank line.
  std::size_t end = SectionEnd(doc, header);
  std::size_t at = end;
  while (at > header + 1 && Trim(doc.lines[at - 1].text).empty()) --at;
  if (doc.lines[at - 1].eol.empty()) doc.lines[at - 1].eol = doc.eol;
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at),
                   ProfileLine{std::string(k) + "=" + value, doc.eol});
}

}  // namespace plat::internal
