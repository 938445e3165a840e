#pragma once
// A PulseAudio server of a test's own: null sinks "mono" (1 channel), "stereo" (2, the default)
// and "surround" (5.1), a socket in the test's folder, no session bus, no cookie. pactl reads
// back what a client set.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testing/command.h"
#include "testing/poll_until.h"

namespace wavelumen::test {

class PrivatePulse {
 public:
  static constexpr const char* kSurround = "front-left,front-right,front-center,lfe,rear-left,rear-right";

  // `dir` holds the socket, and its path may have no blank: PULSE_SERVER is a list that libpulse
  // splits at blanks (FolderUnder() gives one).
  explicit PrivatePulse(const std::filesystem::path& dir) : dir_(dir) { Start(); }
  static std::filesystem::path FolderUnder() { return "/tmp"; }

  bool Start() {
    std::filesystem::create_directories(dir_ / "runtime");
    const std::string d = dir_.string();
    const std::string binary = morvex::test::FindProgram("pulseaudio");
    if (binary.empty()) return false;
    started_ = server_.Start(
        {"/usr/bin/env",
         "-u",
         "DISPLAY",
         "-u",
         "DBUS_SESSION_BUS_ADDRESS",
         "HOME=" + d,
         "XDG_RUNTIME_DIR=" + d,
         "PULSE_RUNTIME_PATH=" + d + "/runtime",
         "PULSE_STATE_PATH=" + d + "/runtime",
         binary,
         "--daemonize=no",
         "-n",
         "--exit-idle-time=-1",
         "--use-pid-file=no",
         "--disable-shm=yes",
         "--log-target=stderr",
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native",
         "--load=module-null-sink sink_name=stereo channels=2",
         "--load=module-null-sink sink_name=mono channels=1 channel_map=mono",
         "--load=module-null-sink sink_name=surround channels=6 channel_map=" + std::string(kSurround)},
        d + "/pulseaudio.log");
    return started_ && morvex::test::PollUntil([this] { return Pactl("info").exitCode == 0; });
  }

  bool Ready() const { return started_; }
  std::string Server() const { return "unix:" + (dir_ / "native").string(); }
  pid_t Pid() const { return server_.Pid(); }

  void Kill() {
    if (server_.Running()) ::kill(server_.Pid(), SIGKILL);
    server_.Stop();
  }

  morvex::test::CommandResult Pactl(const std::string& args) const {
    return morvex::test::RunShell("PULSE_SERVER=" + Server() + " pactl " + args + " 2>&1");
  }

  // "front-left" -> 40000, as pactl prints a sink's volume.
  std::map<std::string, uint32_t> SinkVolume(const std::string& sink) const {
    std::map<std::string, uint32_t> out;
    std::istringstream in(Pactl("get-sink-volume " + sink).output);
    std::string word, channel;
    while (in >> word) {
      if (word.back() == ':' && word != "Volume:") {
        channel = word.substr(0, word.size() - 1);
        uint32_t value = 0;
        if (in >> value) out[channel] = value;
      }
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  morvex::test::ChildProcess server_;
  bool started_ = false;
};

}  // namespace wavelumen::test
