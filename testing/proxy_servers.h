#pragma once
// Real SOCKS and HTTP proxies from Debian (dante, microsocks, tinyproxy, ncat) and the scripted
// proxy of testing/proxy/, each started by a test on a free loopback port with its own settings
// in a temporary folder and stopped when the object goes away. A proxy program that is not
// installed makes Start fail with a message naming it: the tests fail, they never skip.
// Nothing of the machine changes: dante's user lives only inside dante's mount namespace.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/temp_folder.h"

namespace morvex::test {

class ProxyServer {
 public:
  enum Kind {
    kDanteNoAuth,  // SOCKS4 and SOCKS5 without authentication
    kDanteUser,    // SOCKS5 with the user-name method, against a user that exists only in dante's
                   // own mount namespace (its passwd and shadow files bound over /etc's)
    kMicrosocks,   // SOCKS5 with user name and password
    kTinyproxy,    // HTTP CONNECT with Basic authentication
    kNcatHttp,     // HTTP CONNECT with Basic authentication
    kScripted,     // testing/proxy/scripted_proxy.py in the given mode
  };

  // Credentials each proxy accepts.
  static constexpr const char* kDanteUserName = "morvexproxy";
  static constexpr const char* kDantePassword = "Px-pass.1";
  static constexpr const char* kUserName = "morvex";
  static constexpr const char* kPassword = "s3cret";

  ProxyServer();
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Starts the proxy and waits until it accepts connections. False with Error() set otherwise.
  bool Start(Kind kind, const std::string& scriptedMode = "");
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // The scripted proxy's record: one hex line per connection of what the client sent
  // (connections that sent nothing are left out).
  std::vector<std::string> Records() const;
  // Waits (bounded) until the record holds at least `count` lines.
  std::vector<std::string> WaitForRecords(size_t count) const;

 private:
  bool StartOnce(Kind kind, const std::string& scriptedMode);

  TempFolder folder_{"morvex-proxy"};  // settings, logs, the scripted proxy's record
  uint16_t port_ = 0;
  std::string error_;
  ChildProcess process_;
};

// An echo server on 127.0.0.1 standing in for the target behind the proxies.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void Run();
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace morvex::test
