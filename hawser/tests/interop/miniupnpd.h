#pragma once
// Debian's miniupnpd as the Internet gateway of a topology's NAT router: UPnP only, version 1
// descriptions, mappings only for the client that asks, any port above 1023 of the private
// segment.
#include <string>

#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser::test {

class Miniupnpd {
 public:
  static constexpr const char* kHttpPort = "5000";

  // False when its HTTP server does not come up.
  bool Start(const std::string& routerNs, const std::string& privateNet) {
    ns_ = routerNs;
    const std::string dir = folder_.Dir();
    folder_.WriteFile("miniupnpd.conf", "ext_ifname=wan\nlistening_ip=lan\nport=" + std::string(kHttpPort) +
                                            "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                            "force_igd_desc_v1=yes\nsystem_uptime=yes\nlease_file=" +
                                            dir +
                                            "leases\nuuid=3f5c0d2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f\n"
                                            "allow 1024-65535 " +
                                            privateNet + " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    if (!child_.Start(
            {morvex::test::FindProgram("ip"), "netns", "exec", ns_, morvex::test::FindProgram("miniupnpd"),
             "-f", dir + "miniupnpd.conf", "-d", "-P", dir + "miniupnpd.pid"},
            dir + "miniupnpd.log"))
      return false;
    return morvex::test::PollUntil([&] {
      return morvex::test::RunCommand({morvex::test::FindProgram("ip"), "netns", "exec", ns_,
                                       morvex::test::FindProgram("ss"), "-Hltn"})
                 .output.find(std::string(":") + kHttpPort + " ") != std::string::npos;
    });
  }
  std::string Log() const { return folder_.ReadFile("miniupnpd.log"); }

 private:
  morvex::test::TempFolder folder_{"miniupnpd"};
  morvex::test::ChildProcess child_;
  std::string ns_;
};

}  // namespace hawser::test
