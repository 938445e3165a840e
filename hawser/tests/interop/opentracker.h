#pragma once
// Debian's opentracker on its own loopback address, serving the listed info-hashes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hawser/tracker_announce.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/temp_folder.h"

namespace hawser::test {

class Opentracker {
 public:
  // `hashes`: info-hashes as 40 hexadecimal digits; `port` 0 for a free one. False when it
  // does not listen or does not take the listed hashes.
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
    // The list is read on a thread of the tracker's own, a moment after it listens: an announce
    // before that is refused, and a client asks again only at its next interval.
    return morvex::test::PollUntil([&] { return Listening(); }) &&
           (hashes.empty() || morvex::test::PollUntil([&] { return Takes(hashes.front()); }));
  }
  uint16_t Port() const { return port_; }
  std::string AnnounceUrl() const { return "http://" + address_ + ":" + std::to_string(port_) + "/announce"; }
  std::string Log() const { return morvex::test::ReadWholeFile(log_); }
  // The tracker's whole reply to an announce of `hex` (40 hexadecimal digits) with `event`, from
  // port 1 of 127.0.0.1, where nobody listens; empty when it did not answer.
  std::string Announce(const std::string& hex, const char* event = "started") const {
    uint8_t hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::string request = announce::BuildRequest(hash, "-PR0001-000000000000", 1, 1, "");
    const std::string started = "event=started";
    request.replace(request.find(started), started.size(), std::string("event=") + event);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.1");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address_.c_str());
    a.sin_port = htons(port_);
    std::string reply;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
  }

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
  // Whether an announce of `hex` is taken rather than refused as unlisted; a taken one is
  // withdrawn at once.
  bool Takes(const std::string& hex) const {
    if (Announce(hex).find("failure reason") != std::string::npos) return false;
    Announce(hex, "stopped");
    return true;
  }
  morvex::test::ChildProcess child_;
  std::string address_, log_;
  uint16_t port_ = 0;
};

}  // namespace hawser::test
