#pragma once
// Starting the installed accelerator with a page's link. The link comes from a web page, so it is
// checked against the one form the accelerator takes ("name|hash") and passed as one argument:
// a page can never add arguments of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wavelumen {

// name of 1..255 bytes without control characters, '"' or '|', then '|', then 40 hex digits.
bool IsVodLink(std::string_view link);

// The accelerator's program path from the registry (HKLM "SOFTWARE\rivlo\install", value
// "installFile" in any case, REG_SZ, read whole); "" when there is none.
std::string ReadInstallFile();

// The argument vector {installFile, "-weburl", link}, or nothing (with the reason in `why`) when
// the link is not a link or installFile names no existing program.
std::optional<std::vector<std::string>> LaunchArguments(const std::string& installFile,
                                                        const std::string& link, std::string& why);

// Starts the accelerator with the arguments above, each quoted (none of them holds a '"').
// The process id, or 0 with the reason in `why`.
uint32_t LaunchAccelerator(const std::string& installFile, const std::string& link, std::string& why);

// Retry delays after a refused or lost connection: 1 s, doubling to 8 s; a reply resets them.
class CReconnectBackoff {
 public:
  uint32_t NextDelayMs();
  void Reset() { next_ = kFirstMs; }

  static constexpr uint32_t kFirstMs = 1000;
  static constexpr uint32_t kLastMs = 8000;

 private:
  uint32_t next_ = kFirstMs;
};

}  // namespace wavelumen
