#pragma once
// Running programs from tests: one to its end with its output captured, or one in the
// background for as long as a test needs it (a proxy, an emulator, a peer).
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex::test {

struct CommandResult {
  int exitCode = -1;   // -1 when the program could not start or died of a signal
  std::string output;  // its standard output; standard error goes to the test's own
};

// Runs argv[0] (a full path, or a name looked up in PATH) with `input` on its standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input = {});

// Runs a command line with /bin/sh -c.
CommandResult RunShell(const std::string& commandLine, std::string_view input = {});

// Path of a program in PATH or in the sbin folders, or empty when it is not installed.
std::string FindProgram(const std::string& name);

// A started program, ended with SIGTERM (SIGKILL when it lingers) and reaped on destruction.
// It also dies with the test process, so a crashed test leaves no program running.
class ChildProcess {
 public:
  // A file bound over another inside a private mount namespace of the child only.
  using BindMount = std::pair<std::string, std::string>;  // source, target

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a full path) with its output going to `logPath`. With `mounts`, the program
  // runs in a mount namespace of its own where each source is bound over its target; nothing
  // outside sees them.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<BindMount>& mounts = {});
  void Stop();
  bool Running() const { return pid_ > 0; }
  // True once the program has ended by itself (it is reaped then, and Running() is false).
  bool Exited();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace morvex::test
