/*
 * Turns the words of a command line into an installation switch or a request for the running copy.
 * ParseForwardCommand picks the form by the first word after the program and hands the second to
 * ParseLink or ParsePageLink, which cut it at '|' and build the payload. The functions keep no
 * state, and input they refuse comes back as None, false or an empty optional.
 */
#include "kindler/command_line.h"

#include "platform/codepage.h"
#include "platform/command_line_text.h"

namespace kindler {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next '|'-separated field from `pos`; pos moves past its '|' (or to the end).
std::string_view NextField(std::string_view word, size_t& pos) {
  // A missing field reads as empty, so a short link needs no check of its own: its empty hash
  // fails later.
  if (pos >= word.size()) return {};
  size_t bar = word.find('|', pos);
  size_t end = bar == std::string_view::npos ? word.size() : bar;
  std::string_view field = word.substr(pos, end - pos);
  pos = bar == std::string_view::npos ? word.size() : bar + 1;
  return field;
}

// "x|play|My+Film|5|" and 40 hex digits give code 9 and the digits, '|', "My Film". What stands
// before the first '|' is ignored.
std::optional<ForwardRequest> ParseLink(std::string_view word) {
  size_t pos = word.find('|');
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  std::string_view command = NextField(word, pos);
  std::string_view name = NextField(word, pos);
  // The third field is not used, but reading it moves pos on to the hash.
  NextField(word, pos);
  std::string_view hash = NextField(word, pos);
  if (command.size() > kFieldLimit || name.size() > kFieldLimit || hash.size() > kFieldLimit)
    return std::nullopt;
  if (!EqualsNoCase(command, "play") || !IsInfoHashText(hash)) return std::nullopt;
  ForwardRequest request;
  request.code = 9;
  // Unescaping comes first, because several escaped bytes may form one character that the
  // conversion must see whole. A '|' in the name does no harm to the split, as the hash ahead of
  // it has a fixed 40 digits.
  request.payload = std::string(hash) + '|' + plat::CommandLineToSystemCodePage(UrlUnescape(name));
  return request;
}

std::optional<ForwardRequest> ParsePageLink(std::string_view word) {
  size_t bar = word.find('|');
  std::string_view first = word.substr(0, bar);
  std::string_view second = bar == std::string_view::npos ? std::string_view() : word.substr(bar + 1);
  if (first.size() > kFieldLimit || second.size() > kFieldLimit) return std::nullopt;
  ForwardRequest request;
  request.code = 16;
  // The halves change places: "a|b" becomes "b|a", and "a" alone becomes "|a".
  request.payload = std::string(second) + '|' + std::string(first);
  return request;
}

}  // namespace

InstallSwitch MatchInstallSwitch(std::string_view word) {
  if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) return InstallSwitch::None;
  std::string_view name = word.substr(1);
  if (EqualsNoCase(name, "init")) return InstallSwitch::Init;
  if (EqualsNoCase(name, "regist")) return InstallSwitch::Regist;
  if (EqualsNoCase(name, "unregist") || EqualsNoCase(name, "uninstall")) return InstallSwitch::Unregist;
  return InstallSwitch::None;
}

bool MatchSwitch(std::string_view word, std::string_view name) {
  size_t n = 0;
  while (n < word.size() && (word[n] == '-' || word[n] == '/' || word[n] == '\\')) ++n;
  // Without a leading sign n is 0, so a bare "shutdown" does not match, while "--shutdown" does.
  return n > 0 && EqualsNoCase(word.substr(n), name);
}

std::string UrlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters: "%41" gives 4 * 16 + 1 = 65,
        // 'A'. The decoded byte is not looked at again, so "%2B" stays '+' and does not become a
        // blank.
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

bool IsInfoHashText(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (HexDigit(c) < 0) return false;
  return true;
}

std::optional<ForwardRequest> ParseForwardCommand(const std::vector<std::string>& argv) {
  // The shutdown form needs a second word too, although its content is not read.
  if (argv.size() < 3) return std::nullopt;
  const std::string& command = argv[1];
  if (MatchSwitch(command, "rivlourl")) return ParseLink(argv[2]);
  if (MatchSwitch(command, "weburl")) return ParsePageLink(argv[2]);
  if (MatchSwitch(command, "shutdown")) {
    ForwardRequest request;
    request.kind = ForwardRequest::AdminShutdown;
    return request;
  }
  return std::nullopt;
}

}  // namespace kindler
