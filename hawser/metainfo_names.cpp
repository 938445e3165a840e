#include "hawser/metainfo_names.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "platform/codepage.h"

namespace hawser {
namespace {

// Bytes of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsGbkTrailByte(uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

void AppendAscii(char c, MetainfoName& out) {
  if (c == '/' || c == '\\' || c == '\0') {
    out.separator = true;
    out.text += '_';
  } else if (c == ':') {
    out.text += '_';  // a drive or a stream on Windows: never part of a name
  } else {
    out.text += c;
  }
}

// Names of the system code page in an "encoding" key.
bool NamesSystemCodePage(std::string_view encoding) {
  for (const char* n : {"GBK", "CP936", "936", "MS936", "WINDOWS-936", "X-GBK", "GB2312"})
    if (EqualsNoCase(encoding, n)) return true;
  return false;
}

// A converter from the code page an "encoding" key names to UTF-8; none for a name the system
// does not know. The name comes from the file: only a plain charset name is handed on.
iconv_t OpenCodePage(std::string_view encoding) {
  if (encoding.empty() || encoding.size() > 40) return iconv_t(-1);
  for (char c : encoding)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == ':'))
      return iconv_t(-1);
  return iconv_open("UTF-8", std::string(encoding).c_str());
}

// `raw` in the converter's code page as UTF-8; a byte that starts no character becomes '_'.
std::string CodePageToUtf8(iconv_t cd, std::string_view raw) {
  std::string out;
  char buf[256];
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  auto* in = const_cast<char*>(raw.data());
  size_t inLeft = raw.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    const int error = errno;
    out.append(buf, size_t(o - buf));
    if (r != size_t(-1)) break;
    if (error == E2BIG && o != buf) continue;
    out += '_';
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  size_t oLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &oLeft);  // what a stateful code page still holds
  out.append(buf, size_t(o - buf));
  return out;
}

bool HasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

// Whether every non-ASCII byte of `raw` pairs into a character of the common set older Chinese
// tools write names in (GB2312: rows 0xA1-0xA9 and 0xB0-0xF7, second bytes 0xA1-0xFE). UTF-8
// read so nearly always holds a pair that is no such character.
bool ReadsAsCommonGbk(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto lead = static_cast<uint8_t>(raw[i]);
    if (lead < 0x80) continue;
    if (i + 1 == raw.size()) return false;
    const auto trail = static_cast<uint8_t>(raw[++i]);
    const bool row = (lead >= 0xA1 && lead <= 0xA9) || (lead >= 0xB0 && lead <= 0xF7);
    if (!row || trail < 0xA1 || trail > 0xFE) return false;
  }
  return true;
}

}  // namespace

MetainfoNameReader::Shows MetainfoNameReader::WhatNameShows(std::string_view raw) {
  if (!HasNonAscii(raw)) return Shows::Nothing;
  if (!IsValidUtf8(raw)) return Shows::SystemCodePage;
  return ReadsAsCommonGbk(raw) ? Shows::Either : Shows::Utf8;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t n = Utf8SequenceLength(lead);
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    if (n >= 3) {
      // The second byte rules out overlong forms, surrogates and values beyond U+10FFFF.
      const auto second = static_cast<uint8_t>(text[i + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
          (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return false;
    }
    i += n;
  }
  return true;
}

MetainfoName SystemCodePageName(std::string_view raw, bool utf8Allowed) {
  MetainfoName out;
  out.text.reserve(raw.size());
  const bool utf8 = utf8Allowed && IsValidUtf8(raw);
  size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<uint8_t>(raw[i]);
    if (b < 0x80) {
      AppendAscii(raw[i], out);
      ++i;
      continue;
    }
    if (utf8) {
      const size_t n = Utf8SequenceLength(b);
      std::string gbk;
      if (plat::Utf8ToGbk(raw.substr(i, n), gbk))
        out.text += gbk;
      else
        out.text += '_';  // no form in the system code page
      i += n;
      continue;
    }
    // A double-byte character goes whole: its trail byte may look like '\\'. Bytes that are no
    // character of the system code page would leave the name without a form on disk.
    const size_t n =
        plat::IsDBCSLeadByte(b) && i + 1 < raw.size() && IsGbkTrailByte(uint8_t(raw[i + 1])) ? 2 : 1;
    std::string utf8;
    if (plat::GbkToUtf8(raw.substr(i, n), utf8))
      out.text.append(raw.substr(i, n));
    else
      out.text += '_';
    i += n;
  }
  return out;
}

MetainfoNameReader::MetainfoNameReader(std::string_view encoding, bool ownFile,
                                       const std::vector<std::string>& names) {
  if (ownFile || NamesSystemCodePage(encoding)) return;
  if (!encoding.empty() && !EqualsNoCase(encoding, "UTF-8") && !EqualsNoCase(encoding, "UTF8")) {
    // A code page the system does not know leaves the names in the system code page.
    const iconv_t cd = OpenCodePage(encoding);
    if (cd != iconv_t(-1)) codePage_ = cd;
    return;
  }
  // A UTF-8 torrent may hold a name its tool wrote in some code page, and names in the system
  // code page are often valid UTF-8 too when they are short: each name is read as it shows,
  // and one that reads either way as the other names show.
  bool utf8 = false, systemCodePage = false;
  for (const std::string& name : names) {
    const Shows shows = WhatNameShows(name);
    utf8 |= shows == Shows::Utf8;
    systemCodePage |= shows == Shows::SystemCodePage;
  }
  perName_ = true;
  eitherAsUtf8_ = utf8 || !systemCodePage;
}

MetainfoNameReader::~MetainfoNameReader() {
  if (codePage_) iconv_close(static_cast<iconv_t>(codePage_));
}

MetainfoName MetainfoNameReader::Read(std::string_view raw) const {
  if (codePage_) return SystemCodePageName(CodePageToUtf8(static_cast<iconv_t>(codePage_), raw), true);
  if (!perName_) return SystemCodePageName(raw, false);
  const Shows shows = WhatNameShows(raw);
  return SystemCodePageName(raw, shows == Shows::Utf8 || (shows == Shows::Either && eitherAsUtf8_));
}

namespace {

std::string Numbered(const std::string& name, unsigned n, bool file) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::string_view ext = file ? ExtensionOf(name) : std::string_view();
  return name.substr(0, name.size() - ext.size()) + suffix + std::string(ext);
}

}  // namespace

void MakePathsDistinct(std::vector<std::vector<std::string>>& paths, std::string_view partialSuffix) {
  const auto fold = [](std::string_view path) { return plat::UpperCaseGbk(path); };
  std::set<std::string> files;    // kept paths of files and of their partial files, folded
  std::set<std::string> folders;  // kept paths of folders, folded
  // A folder as given (its kept parent and its own name, folded) to its kept name, so that every
  // file of one folder stays in it.
  std::map<std::string, std::string> folderNames;
  std::map<std::string, unsigned> lastNumber;  // the last number given to a name as given, folded
  const auto numberedFree = [&](const std::string& parent, const std::string& name, bool file,
                                const auto& taken) {
    unsigned& n = lastNumber[fold(parent + "\\" + name)];
    if (!taken(parent + "\\" + name)) return name;
    std::string candidate;
    do {
      n = std::max(n, 1u) + 1;
      candidate = Numbered(name, n, file);
    } while (taken(parent + "\\" + candidate));
    return candidate;
  };
  const auto fileTaken = [&](const std::string& path) {
    const std::string f = fold(path), p = fold(path + std::string(partialSuffix));
    return files.count(f) || folders.count(f) || files.count(p) || folders.count(p);
  };
  const auto folderTaken = [&](const std::string& path) {
    const std::string f = fold(path);
    return files.count(f) || folders.count(f);
  };
  for (std::vector<std::string>& elements : paths) {
    if (elements.empty()) continue;
    std::string parent;
    for (size_t k = 0; k + 1 < elements.size(); ++k) {
      const std::string given = fold(parent + "\\" + elements[k]);
      auto it = folderNames.find(given);
      if (it == folderNames.end()) {
        const std::string kept = numberedFree(parent, elements[k], false, folderTaken);
        folders.insert(fold(parent + "\\" + kept));
        it = folderNames.emplace(given, kept).first;
      }
      elements[k] = it->second;
      parent += "\\" + elements[k];
    }
    std::string& name = elements.back();
    name = numberedFree(parent, name, true, fileTaken);
    files.insert(fold(parent + "\\" + name));
    files.insert(fold(parent + "\\" + name + std::string(partialSuffix)));
  }
}

std::string PlainNameOf(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(out[i]))) {
      ++i;
      continue;
    }
    if (out[i] == ':' || out[i] == '\\' || out[i] == '/' || out[i] == '\0') out[i] = '_';
  }
  return out;
}

}  // namespace hawser
