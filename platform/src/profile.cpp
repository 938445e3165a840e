#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/src/files_internal.h"

namespace plat {
namespace {

constexpr std::size_t kMaxProfileBytes = 64u * 1024u * 1024u;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct Line {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" for a last line without one
};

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

struct Doc {
  std::string bom;
  std::vector<Line> lines;
  std::string eol = "\r\n";  // line end for new lines: as the file has them, CR LF for a new file
};

void ParseDoc(std::string_view bytes, Doc& doc) {
  doc = Doc();
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.bom = "\xEF\xBB\xBF";
    bytes.remove_prefix(3);
  }
  bool eolKnown = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    Line line;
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

std::string SerializeDoc(const Doc& doc) {
  std::string out = doc.bom;
  for (const auto& l : doc.lines) {
    out += l.text;
    out += l.eol;
  }
  return out;
}

// Index of the first header line of the section, npos when missing.
std::size_t FindSection(const Doc& doc, std::string_view app) {
  std::string_view want = Trim(app);
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    Parsed p = Classify(doc.lines[i].text);
    if (p.kind == Kind::Section && CompareTextNoCase(p.name, want) == 0) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const Doc& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.lines.size() && Classify(doc.lines[i].text).kind != Kind::Section) ++i;
  return i;
}

std::size_t FindKey(const Doc& doc, std::size_t header, std::string_view key) {
  std::string_view want = Trim(key);
  std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    Parsed p = Classify(doc.lines[i].text);
    if (p.kind == Kind::Key && CompareTextNoCase(p.name, want) == 0) return i;
  }
  return std::string::npos;
}

bool LoadDoc(const char* fileName, Doc& doc) {
  std::string native;
  if (!fileName || !ResolveNativePath(fileName, native)) return false;
  std::string bytes;
  if (!internal::ReadWholeFile(native, bytes, kMaxProfileBytes)) return false;
  ParseDoc(bytes, doc);
  return true;
}

// The value as Windows returns it: a value in matching quotes loses them.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Looks a value up; false when the file, section or key (or its '=') is missing.
bool LookUp(const Doc& doc, std::string_view app, std::string_view key, std::string& value) {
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

uint32_t CopyOut(std::string_view text, char* buf, uint32_t size) {
  std::size_t n = FitLength(text, size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

uint32_t CopyList(const std::vector<std::string>& names, char* buf, uint32_t size) {
  if (size < 2) {
    buf[0] = '\0';
    return 0;
  }
  std::string all;
  for (const auto& n : names) {
    all += n;
    all += '\0';
  }
  if (all.size() + 1 <= size) {
    std::memcpy(buf, all.data(), all.size());
    buf[all.size()] = '\0';
    return static_cast<uint32_t>(all.size());
  }
  std::memcpy(buf, all.data(), size - 2);
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  return size - 2;
}

std::vector<std::string> SectionNames(const Doc& doc) {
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

std::vector<std::string> KeyNames(const Doc& doc, std::string_view app) {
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

// Opens and locks the file for a change, creating it when missing. The lock is taken on the file
// itself; a writer that locked a file which meanwhile was replaced by another writer's rename
// starts over on the new one, so no change is lost.
int LockForWrite(const std::string& native) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      internal::SetLastErrorFromErrno(errno, native);
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat a, b;
    if (fstat(fd, &a) == 0 && stat(native.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return fd;
    close(fd);
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
}

void ApplyWrite(Doc& doc, std::string_view app, const char* key, const char* value) {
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
      doc.lines.push_back(Line{std::string(), doc.eol});
    doc.lines.push_back(Line{"[" + std::string(Trim(app)) + "]", doc.eol});
    doc.lines.push_back(Line{std::string(k) + "=" + value, doc.eol});
    return;
  }
  std::size_t line = FindKey(doc, header, k);
  if (!value) {
    if (line != std::string::npos)
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(line));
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
                   Line{std::string(k) + "=" + value, doc.eol});
}

}  // namespace

uint32_t GetPrivateProfileString(const char* app, const char* key, const char* def, char* buf,
                                 uint32_t size, const char* fileName) {
  if (!buf || size == 0) return 0;
  try {
    Doc doc;
    const bool loaded = LoadDoc(fileName, doc);
    if (!app) return CopyList(loaded ? SectionNames(doc) : std::vector<std::string>{}, buf, size);
    if (!key) return CopyList(loaded ? KeyNames(doc, app) : std::vector<std::string>{}, buf, size);
    std::string value;
    if (loaded && LookUp(doc, app, key, value)) return CopyOut(value, buf, size);
    return CopyOut(Trim(def ? def : ""), buf, size);
  } catch (...) {
    buf[0] = '\0';
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

std::string GetPrivateProfileString(std::string_view app, std::string_view key,
                                    std::string_view def, std::string_view fileName) {
  try {
    Doc doc;
    std::string value;
    if (LoadDoc(std::string(fileName).c_str(), doc) && LookUp(doc, app, key, value)) return value;
    return std::string(Trim(def));
  } catch (...) {
    return {};
  }
}

int GetPrivateProfileInt(const char* app, const char* key, int def, const char* fileName) {
  if (!app || !key) return def;
  try {
    Doc doc;
    std::string value;
    if (!LoadDoc(fileName, doc) || !LookUp(doc, app, key, value) || value.empty()) return def;
    std::string_view v = Trim(value);
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    unsigned base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
      base = 16;
      v.remove_prefix(2);
    }
    uint64_t n = 0;
    for (char c : v) {
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else break;
      n = n * base + d;
      if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;  // saturate; the result is 32 bits like Windows'
    }
    auto u = static_cast<uint32_t>(n);
    return static_cast<int>(negative ? 0u - u : u);
  } catch (...) {
    return def;
  }
}

BOOL WritePrivateProfileString(const char* app, const char* key, const char* value,
                               const char* fileName) {
  if (!app) {
    if (!key && !value) return TRUE;  // a flush: nothing is held back
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string native;
    if (!fileName || !ResolveNativePath(fileName, native)) {
      if (!fileName) SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    int fd = LockForWrite(native);
    if (fd < 0) return FALSE;
    std::string bytes;
    bool ok = internal::ReadWholeFile(native, bytes, kMaxProfileBytes);
    if (ok) {
      Doc doc;
      ParseDoc(bytes, doc);
      ApplyWrite(doc, app, key, value);
      std::string out = SerializeDoc(doc);
      ok = out == bytes || internal::AtomicWriteFile(native, out);
    }
    DWORD err = GetLastError();
    flock(fd, LOCK_UN);
    close(fd);
    if (!ok) SetLastError(err);
    return ok ? TRUE : FALSE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

std::vector<std::string> GetPrivateProfileSectionNames(std::string_view fileName) {
  try {
    Doc doc;
    if (!LoadDoc(std::string(fileName).c_str(), doc)) return {};
    return SectionNames(doc);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view app, std::string_view fileName) {
  try {
    Doc doc;
    if (!LoadDoc(std::string(fileName).c_str(), doc)) return {};
    return KeyNames(doc, app);
  } catch (...) {
    return {};
  }
}

}  // namespace plat
