#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/command_line_text.h"

namespace plat {
namespace {

// Opening a converter costs more than most conversions, so each thread keeps its two.
struct Converters {
  iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);
  iconv_t toGbk = reinterpret_cast<iconv_t>(-1);
  ~Converters() {
    if (toUtf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(toUtf8);
    if (toGbk != reinterpret_cast<iconv_t>(-1)) iconv_close(toGbk);
  }
};

iconv_t Descriptor(const char* to, const char* from) {
  thread_local Converters converters;
  const bool toUtf8 = std::strcmp(to, "UTF-8") == 0;
  iconv_t& cd = toUtf8 ? converters.toUtf8 : converters.toGbk;
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open(to, from);
  return cd;
}

// One conversion through iconv. Stops at the first byte that is invalid in the source or has no
// form in the target; with `lossy`, writes `replacement` for it and goes on.
bool Convert(const char* to, const char* from, std::string_view in, std::string& out, std::size_t* badOffset,
             bool lossy, std::string_view replacement) {
  out.clear();
  iconv_t cd = Descriptor(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (badOffset) *badOffset = 0;
    return false;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start, whatever the last use left
  bool ok = true;
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char chunk[4096];
  while (srcLeft > 0) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof chunk;
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(chunk, dst - chunk);
    if (r != static_cast<std::size_t>(-1)) {
      // glibc counts irreversible conversions; a lead byte swallowed at the end shows as left
      // input, handled by the loop condition.
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ: invalid or unmappable; EINVAL: incomplete sequence at the end.
    if (!lossy) {
      if (badOffset) *badOffset = static_cast<std::size_t>(src - in.data());
      ok = false;
      break;
    }
    out.append(replacement);
    // Skip one whole character where the source says how long it is, else one byte.
    std::size_t skip = 1;
    const auto b = static_cast<unsigned char>(*src);
    if (std::strcmp(from, "CP936") == 0 && b >= 0x81 && b <= 0xFE && srcLeft >= 2) {
      const auto t = static_cast<unsigned char>(src[1]);
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) skip = 2;
    } else if (std::strcmp(from, "UTF-8") == 0 && b >= 0xC2 && b <= 0xF4) {
      // A well-formed character without a GBK form goes as one; a broken one byte by byte.
      const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      std::size_t k = 1;
      while (k < len && k < srcLeft && (static_cast<unsigned char>(src[k]) & 0xC0) == 0x80) ++k;
      if (k == len) skip = len;
    }
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  if (ok) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof chunk;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(chunk, dst - chunk);
  }
  if (!ok) out.clear();
  return ok;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool GbkToUtf8(std::string_view gbk, std::string& out, std::size_t* badOffset) {
  if (IsAscii(gbk)) {
    out.assign(gbk);
    return true;
  }
  return Convert("UTF-8", "CP936", gbk, out, badOffset, false, {});
}

bool Utf8ToGbk(std::string_view utf8, std::string& out, std::size_t* badOffset) {
  if (IsAscii(utf8)) {
    out.assign(utf8);
    return true;
  }
  return Convert("CP936", "UTF-8", utf8, out, badOffset, false, {});
}

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  std::string out;
  if (!GbkToUtf8(gbk, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
  std::string out;
  if (!Utf8ToGbk(utf8, out)) return std::nullopt;
  return out;
}

std::string GbkToUtf8Lossy(std::string_view gbk) {
  std::string out;
  if (IsAscii(gbk)) return std::string(gbk);
  Convert("UTF-8", "CP936", gbk, out, nullptr, true, "\xEF\xBF\xBD");
  return out;
}

std::string Utf8ToGbkLossy(std::string_view utf8) {
  std::string out;
  if (IsAscii(utf8)) return std::string(utf8);
  Convert("CP936", "UTF-8", utf8, out, nullptr, true, "?");
  return out;
}

std::string CommandLineToSystemCodePage(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  std::string gbk;
  if (Utf8ToGbk(text, gbk)) return gbk;
  return std::string(text);
}

bool IsDBCSLeadByte(uint8_t b) { return b >= 0x81 && b <= 0xFE; }

bool IsDBCSLeadByteEx(unsigned codePage, uint8_t b) {
  if (codePage == CP_ACP || codePage == CP_GBK) return IsDBCSLeadByte(b);
  return false;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  bool trail = false;  // the previous byte of both texts was a lead byte
  for (; i < a.size() && i < b.size(); ++i) {
    char ca = a[i], cb = b[i];
    if (!trail) {
      ca = FoldAscii(ca);
      cb = FoldAscii(cb);
    }
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    // Equal bytes, so both texts agree on whether the next byte is a trail byte.
    trail = !trail && IsDBCSLeadByte(static_cast<uint8_t>(a[i]));
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string UpperCaseGbk(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsDBCSLeadByte(static_cast<uint8_t>(out[i]))) {
      ++i;  // leave the trail byte alone
      continue;
    }
    out[i] = FoldAscii(out[i]);
  }
  return out;
}

}  // namespace plat
