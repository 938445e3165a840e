#pragma once
// Debian's coturn as a classic STUN server in a network namespace: two addresses on port 3478
// and 3479 each, so it can answer from another address or port when a request asks for it.
#include <string>

#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser::test {

class Coturn {
 public:
  // False when it does not listen on both addresses and ports.
  bool Start(const std::string& ns, const std::string& first, const std::string& second) {
    ns_ = ns;
    folder_.WriteFile("turnserver.conf", "");
    const std::string dir = folder_.Dir();
    if (!child_.Start({morvex::test::FindProgram("ip"),
                       "netns",
                       "exec",
                       ns,
                       morvex::test::FindProgram("turnserver"),
                       "-c",
                       dir + "turnserver.conf",
                       "--stun-only",
                       "-L",
                       first,
                       "-L",
                       second,
                       "--no-cli",
                       "--pidfile",
                       dir + "turnserver.pid",
                       "--log-file",
                       "stdout",
                       "--simple-log",
                       "--no-tls",
                       "--no-dtls",
                       "--userdb",
                       dir + "turndb"},
                      dir + "turnserver.log"))
      return false;
    return morvex::test::PollUntil([&] {
      const std::string s = Sockets();
      for (const std::string& a : {first + ":3478", first + ":3479", second + ":3478", second + ":3479"})
        if (s.find(a) == std::string::npos) return false;
      return true;
    });
  }
  std::string Log() const { return folder_.ReadFile("turnserver.log"); }

 private:
  std::string Sockets() const {
    return morvex::test::RunCommand({morvex::test::FindProgram("ip"), "netns", "exec", ns_,
                                     morvex::test::FindProgram("ss"), "-Hlun"})
        .output;
  }
  morvex::test::TempFolder folder_{"coturn"};
  morvex::test::ChildProcess child_;
  std::string ns_;
};

}  // namespace hawser::test
