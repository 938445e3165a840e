/*
 * Decodes, converts and takes apart the texts of download URLs. TaskUrlOf runs the given text
 * through UrlDecodeToAnsi, which undoes the percent-coding and hands the whole byte string to
 * Utf8ToAnsi. UrlEncodePath goes the other way, through AnsiToUtf8 and then byte by byte to
 * escapes. The splitting functions take their text as it stands and decode nothing. No state is
 * kept between calls, and results are strings of their own, not views into the input.
 */
#include "hawser/url_texts.h"

#include <cctype>

#include "hawser/engine_utils.h"
#include "platform/codepage.h"

namespace hawser {
namespace {

// Length of the well-formed UTF-8 sequence at text[i] (a byte with its high bit set), 0 when
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = b(i);
  size_t n = 0;
  // Bounds for the second byte only, narrowed for four lead bytes. E0 80 80 is overlong and fails
  // as 80 < A0; ED A0 80 is a surrogate and fails as A0 > 9F.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The caller passes i inside the text, so the subtraction cannot wrap; a sequence cut off by the
  // end counts as none.
  if (text.size() - i < n) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Only the text is lowered, so `what` must be given in lower case. The same holds for the prefix
// of StartsNoCase.
size_t FindLastNoCase(std::string_view text, std::string_view what, size_t from) {
  if (text.size() < what.size()) return std::string_view::npos;
  // Runs from the last possible start down to `from` itself: 20 characters, a pattern of 7 and
  // from = 1 test the positions 13 to 1.
  for (size_t i = text.size() - what.size() + 1; i-- > from;) {
    bool same = true;
    for (size_t k = 0; k < what.size() && same; ++k)
      same = std::tolower(static_cast<uint8_t>(text[i + k])) == what[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (std::tolower(static_cast<uint8_t>(text[k])) != prefix[k]) return false;
  return true;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecodeToAnsi(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    if (i + 2 >= text.size()) break;
    int h = HexValue(text[i + 1]), l = HexValue(text[i + 2]);
    // Only the '%' is kept, and the characters after it are read afresh: "%%41" becomes "%A".
    if (h < 0 || l < 0) {
      bytes += text[i];
      continue;
    }
    bytes += static_cast<char>(h << 4 | l);
    i += 2;
  }
  // Converted only once all bytes are there, because one character may be spread over several
  // escapes: "%E4%B8%AD" is a single three-byte sequence.
  return Utf8ToAnsi(bytes);
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    // UTF-8 is tried before GBK, so bytes that could be read either way count as UTF-8.
    if (size_t n = Utf8SequenceAt(text, i)) {
      std::string gbk;
      if (plat::Utf8ToGbk(text.substr(i, n), gbk)) {
        out += gbk;
      } else {
        out.append(text.substr(i, n));  // no counterpart in the code page: keep it
      }
      i += n;
      continue;
    }
    // Not UTF-8: keep a GBK pair together so its trail byte is never read as a lead.
    size_t n = (plat::IsDBCSLeadByte(c) && i + 1 < text.size()) ? 2 : 1;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  // A two-byte GBK character usually takes three bytes in UTF-8; the reserve only saves
  // reallocations.
  out.reserve(text.size() * 3 / 2);
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    std::string utf8;
    if (c >= 0x80 && i + 1 < text.size() && plat::GbkToUtf8(text.substr(i, 2), utf8)) {
      out += utf8;
      i += 2;
      continue;
    }
    // Moves on by a single byte, so the byte after a failed pair gets its own chance to start one.
    out += text[i++];
  }
  return out;
}

// Expects decoded text, as a '%' is itself escaped to "%25". The first '?' switches to the query
// rules for good: "/a b?c d" becomes "/a%20b?c+d".
std::string UrlEncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A '+' in the path proper is a literal plus to every server; only the query takes it for a blank.
  bool inQuery = false;
  for (char ch : AnsiToUtf8(path)) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c == '?') inQuery = true;
    if (c == ' ') {
      out += inQuery ? "+" : "%20";
    } else if (std::isalnum(c) || c == '&' || c == '*' || c == '-' || c == '.' || c == '/' || c == '=' ||
               c == '?' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TaskUrlOf(std::string_view given) {
  std::string decoded = UrlDecodeToAnsi(given);
  std::string_view d(decoded);
  size_t at = FindLastNoCase(d, "http://", 1);
  if (at == std::string_view::npos && StartsNoCase(d, "http://")) at = FindLastNoCase(d, "ftp://", 1);
  if (at == std::string_view::npos) return decoded;
  size_t amp = d.find('&', at);
  // Cuts off the outer URL's further parameters, such as a trailing "&k=1". Decoding came first,
  // so an escaped "%26" inside the embedded URL ends it too.
  return std::string(d.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::optional<FtpUrlParts> SplitFtpUrl(std::string_view url) {
  size_t scheme = url.find("ftp://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view r = url.substr(scheme + 6);
  size_t slash = r.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = r.substr(0, slash);
  FtpUrlParts p;
  // The last '@' ends the login and the first ':' splits it, so the password may hold both
  // characters: "u:p@w:x@host" gives user "u" and password "p@w:x".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    p.user = "anonymous";
    p.password = "guest@";
    p.hostPort = authority;
  } else {
    std::string_view info = authority.substr(0, at);
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    p.user = info.substr(0, colon);
    p.password = info.substr(colon + 1);
    p.hostPort = authority.substr(at + 1);
  }
  // Always found, since the first '/' was. "/a/b/c.zip" gives directory "/a/b/" and file "c.zip";
  // a path of "/" alone gives an empty file name.
  size_t last = r.rfind('/');
  p.directory = r.substr(slash, last - slash + 1);
  p.file = r.substr(last + 1);
  // Drops whatever stood before the scheme but keeps any login.
  p.url = "ftp://" + std::string(r);
  if (p.hostPort.empty()) return std::nullopt;
  for (const std::string* s : {&p.user, &p.password, &p.directory, &p.file})
    if (HasLineBreak(*s)) return std::nullopt;
  return p;
}

void SplitSourceText(std::string_view source, std::string* url, std::string* referer) {
  // Without a '|' the position is npos, so the URL is the whole text and the referring page is
  // empty.
  size_t bar = source.rfind('|');
  *url = source.substr(0, bar);
  *referer = bar == std::string_view::npos ? std::string() : std::string(source.substr(bar + 1));
}

// The host text keeps a port if one is written. When false is returned, both outputs are left as
// they were.
bool SplitHttpUrl(std::string_view url, std::string* host, std::string* path) {
  size_t scheme = url.find("http://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  *host = rest.substr(0, slash);
  *path = rest.substr(slash);
  return true;
}

// "a.tar.GZ" gives "a.tar" and "gz". A name without a dot is all base, and a URL ending in '/'
// gives two empty strings.
void UrlBaseAndExtension(std::string_view url, std::string* base, std::string* extension) {
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  size_t dot = name.rfind('.');
  *base = name.substr(0, dot);
  extension->clear();
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1))
      *extension += static_cast<char>(std::tolower(static_cast<uint8_t>(c)));
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The zero byte, which a decoded "%00" can bring in, needs its own search because the character
  // list is a C string that ends at its first zero.
  return name.find_first_of("/\\:\r\n") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace hawser
