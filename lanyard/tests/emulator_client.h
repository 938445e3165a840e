/*
 * Runs the emulator script as a child process and queries it over loopback TCP, with a new
 * connection for each command. Start must come first, as it sets the port that Command connects to
 * and CountFrames relies on. The child is stopped when the object is destroyed.
 */
#pragma once
// Starts the operator emulator (testing/operator_emulator) and talks to its control port.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/source_tree.h"

#include "testing/proxy_servers.h"

namespace lanyard_test {

class Emulator {
 public:
  ~Emulator() { process_.Stop(); }

  bool Start(const std::vector<std::string>& args, uint16_t control, const std::string& log) {
    control_ = control;
    std::string script = morvex::test::SourcePath("testing/operator_emulator/operator_emulator.py").string();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--control", std::to_string(control)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.Start(argv, log)) return false;
    // The script needs time to open its port, so this asks up to 500 times, 20 ms apart, until any
    // answer comes.
    for (int i = 0; i < 500; ++i) {
      if (Command("clients").size() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One control line and its answer; empty when the emulator cannot be reached.
  std::string Command(const std::string& line) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(control_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      std::string l = line + "\n";
      if (::write(s, l.data(), l.size()) == static_cast<ssize_t>(l.size())) {
        char buf[65536];
        // An answer may take several reads; it is complete at its closing newline, or when the
        // connection ends.
        for (;;) {
          ssize_t n = ::read(s, buf, sizeof(buf));
          if (n <= 0) break;
          out.append(buf, static_cast<size_t>(n));
          if (!out.empty() && out.back() == '\n') break;
        }
      }
    }
    ::close(s);
    return out;
  }

  // How many recorded frames hold every one of `needles` (JSON fragments of one record).
  int CountFrames(const std::vector<std::string>& needles) {
    std::string all = Command("frames");
    int count = 0;
    size_t pos = 0;
    // A record runs from a brace to the next closing one, so records must be flat. A needle such
    // as "code": 101, keeps its comma so that 1011 does not match.
    while ((pos = all.find('{', pos)) != std::string::npos) {
      size_t end = all.find('}', pos);
      if (end == std::string::npos) break;
      std::string rec = all.substr(pos, end - pos + 1);
      bool all_in = true;
      for (const auto& n : needles) all_in = all_in && rec.find(n) != std::string::npos;
      if (all_in) ++count;
      pos = end + 1;
    }
    return count;
  }

 private:
  uint16_t control_ = 0;
  morvex::test::ChildProcess process_;
};

}  // namespace lanyard_test
