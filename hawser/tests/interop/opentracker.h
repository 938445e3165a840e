#pragma once
// Debian's opentracker on its own loopback address, serving the listed info-hashes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/temp_folder.h"

namespace hawser::test {

class Opentracker {
 public:
  // `hashes`: info-hashes as 40 hexadecimal digits; `port` 0 for a free one. False when it
  // does not listen.
  bool Start(const std::string& dir, const char* address, const std::vector<std::string>& hashes,
             uint16_t port = 0) {
    address_ = address;
    // Debian's build serves only listed torrents; it reads the list inside its chroot, after
    // dropping to the unprivileged user.
    std::string list;
    for (const std::string& h : hashes) list += h + "\n";
    morvex::test::WriteWholeFile(dir + "/whitelist", list);
    std::filesystem::permissions(dir,
                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(dir + "/whitelist", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    port_ = port ? port : morvex::test::FreeLoopbackPort();
    log_ = dir + "/tracker.log";
    if (!child_.Start({"/usr/bin/opentracker", "-i", address, "-p", std::to_string(port_), "-P",
                       std::to_string(port_), "-d", dir, "-w", "/whitelist"},
                      log_))
      return false;
    return morvex::test::PollUntil([&] { return Listening(); });
  }
  uint16_t Port() const { return port_; }
  std::string AnnounceUrl() const { return "http://" + address_ + ":" + std::to_string(port_) + "/announce"; }
  std::string Log() const { return morvex::test::ReadWholeFile(log_); }

 private:
  bool Listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address_.c_str());
    a.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  morvex::test::ChildProcess child_;
  std::string address_, log_;
  uint16_t port_ = 0;
};

}  // namespace hawser::test
