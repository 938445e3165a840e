#pragma once
// Kindler's command line: the installation switches of a first copy, and the requests that any
// copy hands to the running tray ("-rivlourl", "-weburl") or to the administration port
// ("shutdown"). Pure functions over the words, so that every form can be tried in a table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kindler {

// Fields of a link and parts of a page link are held in 520-byte buffers, terminator included; a
// longer one is refused instead of cut.
inline constexpr size_t kFieldLimit = 519;

enum class InstallSwitch { None, Init, Regist, Unregist };
// The whole first word, one leading '-' or '/', ASCII case ignored.
InstallSwitch MatchInstallSwitch(std::string_view word);

// Any number (at least one) of leading '-', '/' or '\', then `name` without regard to ASCII case.
bool MatchSwitch(std::string_view word, std::string_view name);

// '%' and two hexadecimal digits become that byte, '+' a blank; a '%' without two digits
// behind it inside the text is copied as it is.
std::string UrlUnescape(std::string_view text);

// What a command line asks of the running copy.
struct ForwardRequest {
  enum Kind { TrayRequest, AdminShutdown } kind = TrayRequest;
  uint32_t code = 0;    // PlayLink 9 or PlayPageMedia 16
  std::string payload;  // info-hash, '|', name (without the NUL the request adds)
};

// argv as the program got it (argv[0] the program). Empty when nothing goes out: fewer than two
// words after the program, an unknown command, "-rivlourl" with another command than "play", a
// field over the limit or an info-hash that is not 40 hexadecimal digits.
std::optional<ForwardRequest> ParseForwardCommand(const std::vector<std::string>& argv);

bool IsInfoHashText(std::string_view text);

}  // namespace kindler
