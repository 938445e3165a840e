#pragma once
// nginx from Debian serving a folder's files on a free loopback port, for the download tests
// and benchmarks. Its settings, logs and temporary folders live beside the served folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/command.h"

namespace morvex::test {

// A value for nginx.conf taken whole, blanks and all: in double quotes, '\\' and '"' escaped.
std::string NginxQuoted(std::string_view value);

class StaticNginx {
 public:
  // Serves `root` at "/"; `extraLocations` goes into the server block as it stands. On `port`
  // when given (80 inside a network namespace), else on a free one, of `address` (a loopback
  // address). False when nginx is missing or did not come up (Error() says why).
  bool Start(const std::filesystem::path& root, const std::string& extraLocations = "", uint16_t port = 0,
             const std::string& address = "127.0.0.1");
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;
  const std::string& Error() const { return error_; }

 private:
  uint16_t port_ = 0;
  std::string address_;
  std::string error_;
  ChildProcess process_;
};

}  // namespace morvex::test
