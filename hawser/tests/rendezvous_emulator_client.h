#pragma once
// The rendezvous emulator (testing/rendezvous_emulator) from a test: started on `address`:8080
// with its control port beside it, asked through that port, told to quit at the end.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hawser/rendezvous_messages.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"

namespace hawser::test {

// Lower-case hexadecimal, as the emulator writes the bytes it received.
inline std::string HexOf(const uint8_t* b, size_t n) {
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b[i]);
    hex += h;
  }
  return hex;
}

class RendezvousEmulator {
 public:
  // `port`: the server's own port (8080 unless a test shares the address with others).
  RendezvousEmulator(std::string address, uint16_t control, uint16_t port = 8080)
      : address_(std::move(address)), control_(control), port_(port) {}
  // `argv`: words that run the program elsewhere ("ip netns exec NS").
  bool Start(std::vector<std::string> argv = {}) {
    const std::string script =
        morvex::test::SourcePath("testing/rendezvous_emulator/rendezvous_emulator.py").string();
    for (const std::string& w :
         {std::string("/usr/bin/python3"), script, std::string("--port"), std::to_string(port_),
          std::string("--bind"), address_, std::string("--control"), std::to_string(control_)})
      argv.push_back(w);
    if (!process_.Start(argv, "/dev/null")) return false;
    return morvex::test::PollUntil([this] { return !Command("links").empty(); });
  }
  ~RendezvousEmulator() { Command("quit"); }

  std::string Command(const std::string& line) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(control_);
    a.sin_addr.s_addr = inet_addr(address_.c_str());
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string l = line + "\n";
      if (::write(s, l.data(), l.size()) == ssize_t(l.size())) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(s, buf, sizeof buf)) > 0) {
          out.append(buf, size_t(n));
          if (out.back() == '\n') break;
        }
      }
    }
    ::close(s);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  int Count(uint16_t type) {
    char t[8];
    snprintf(t, sizeof t, "%x", type);
    return std::atoi(Command(std::string("count ") + t).c_str());
  }
  // Byte `at` (message offset) of the last request of `type`, unscrambled; -1 without one.
  int LastByte(uint16_t type, size_t at) {
    char t[8];
    snprintf(t, sizeof t, "%x", type);
    std::string hex = Command(std::string("lastbody ") + t);
    const size_t pos = 2 * (at - rdv::kHeaderSize);
    if (hex == "-" || hex.size() < pos + 2) return -1;
    return std::stoi(hex.substr(pos, 2), nullptr, 16);
  }

 private:
  std::string address_;
  uint16_t control_, port_;
  morvex::test::ChildProcess process_;
};

}  // namespace hawser::test
