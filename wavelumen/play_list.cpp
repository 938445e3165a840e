/*
 * Opens the home page and the info link of an item in a browser. ReadHomeUrl takes the base
 * address from the registry on each call, InfoLink adds an encoded query, and Open passes the
 * result to ShellExecute or to the function given to SetShellOpen, the one piece of shared state,
 * guarded by gShellMutex. OpenFileFilter stands apart and builds a file dialog filter that matches
 * either letter case.
 */
#include "wavelumen/play_list.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "platform/registry.h"

namespace wavelumen {

using namespace plat;

namespace {

constexpr const char* kBrowser = "IEXPLORE.EXE";

std::mutex gShellMutex;
// The reference may be used only while gShellMutex is held.
ShellOpenFn& ShellOpen() {
  static ShellOpenFn open;
  return open;
}

bool Open(const std::string& link) {
  ShellOpenFn open;
  {
    std::lock_guard<std::mutex> lock(gShellMutex);
    // Copied under the lock and called outside it: a function that itself calls SetShellOpen would
    // otherwise deadlock.
    open = ShellOpen();
  }
  const intptr_t r = open ? open("open", kBrowser, link, "", SW_SHOWNORMAL)
                          : ShellExecute("open", kBrowser, link, "", SW_SHOWNORMAL);
  // ShellExecute reports success with a value above 32, and a replacement must do the same.
  return r > 32;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be lower case already. The cast is needed
    // because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// A text such as "Video|*.avi;*.mp4|" becomes "Video (*.[aA][vV][iI] *.[mM][pP]4)". Empty patterns
// are skipped.
std::string OpenFileFilter() {
  const std::string text = kOpenFileFilterText;
  const std::size_t bar = text.find('|');
  const std::string description = text.substr(0, bar);
  std::string patterns = text.substr(bar + 1);
  patterns = patterns.substr(0, patterns.find('|'));
  std::string out = description + " (";
  std::size_t start = 0;
  bool first = true;
  while (start <= patterns.size()) {
    std::size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    const std::string pattern = patterns.substr(start, end - start);
    if (!pattern.empty()) {
      if (!first) out += ' ';
      first = false;
      for (char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
          out += '[';
          out += char(std::tolower(u));
          out += char(std::toupper(u));
          out += ']';
        } else {
          out += c;
        }
      }
    }
    // After the last pattern this is size() + 1, which ends the loop.
    start = end + 1;
  }
  return out + ")";
}

bool IsWebAddress(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// Gives nullopt when the key cannot be opened, and an empty string when the value is absent, of
// another type, too long or not a web address.
std::optional<std::string> ReadHomeUrl() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\rivlo\\http\\", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  uint8_t buf[kMaxHomeUrlBytes] = {};
  uint32_t type = 0;
  uint32_t size = sizeof buf;
  const LONG r = RegQueryValueEx(key, "homeurl", &type, buf, &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || size > kMaxHomeUrlBytes) return std::string();
  std::string url(reinterpret_cast<const char*>(buf), size);
  // The stored size can include the terminating NUL, so the string is cut at the first one.
  url.resize(std::strlen(url.c_str()));
  // Only web addresses: a "file:" or other base would open whatever it names.
  if (!IsWebAddress(url)) return std::string();
  return url;
}

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // Works byte by byte: a space (0x20) becomes "%20", and a UTF-8 character becomes one escape
      // per byte.
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// "C:\v\a.b.avi" gives "a.b", as the last dot decides. A path without a dot gives an empty name.
std::string LocalSearchName(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view name = path.substr(0, dot);
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::optional<std::string> InfoLink(const std::string& base, const InfoLinkItem& item) {
  std::string link;
  if (IsVodKind(item.kind)) {
    link = base + "/go?n=" + PercentEncode(item.name) + "&s=" + std::to_string(int32_t(item.size)) +
           "&h=" + PercentEncode(item.infoHash) + "&t=3";
  } else if (item.kind == kKindNone) {
    return std::nullopt;
  } else {
    link = base + "/search?q=" + PercentEncode(LocalSearchName(item.path)) + "&t=0";
  }
  // An overlong link is refused whole, since a cut could split an escape or drop parameters.
  if (link.size() > kMaxLinkBytes) return std::nullopt;
  return link;
}

// An empty function brings back ShellExecute.
void SetShellOpen(ShellOpenFn open) {
  std::lock_guard<std::mutex> lock(gShellMutex);
  ShellOpen() = std::move(open);
}

bool OpenHomePage() {
  const std::optional<std::string> url = ReadHomeUrl();
  if (!url || url->empty()) return false;
  return Open(*url);
}

bool OpenInfoLink(const InfoLinkItem& item) {
  const std::optional<std::string> base = ReadHomeUrl();
  if (!base) return false;
  const std::optional<std::string> link = InfoLink(*base, item);
  return link && Open(*link);
}

}  // namespace wavelumen
