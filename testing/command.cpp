/*
 * Starts other programs by fork and exec, either waiting for their end while exchanging input and
 * output, or leaving them in the background. Argument pointers are prepared before the fork,
 * because the child of a threaded process must not allocate memory. Foreground runs feed and drain
 * the child in one poll loop, then reap it for its exit code. A background child leads its own
 * process group, and its pid is kept until Exited() or Stop() reaps it, so signals can reach the
 * whole group.
 */
#include "testing/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace morvex::test {

namespace {

// The pointers borrow the strings of argv, which must stay alive and unchanged until exec. The
// closing null is what ends the list for exec.
std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Only async-signal-safe calls between fork and exec: the test process has threads.
void WriteRaw(int fd, const char* text) { (void)!write(fd, text, std::strlen(text)); }

}  // namespace

// Input and output are served together: writing all the input first could deadlock once the child
// blocks on a full output pipe.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input) {
  CommandResult result;
  if (argv.empty()) return result;
  // A socket rather than a pipe for the input, so that a program that exits without reading
  // it costs an error, not a SIGPIPE.
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started by other threads, where a stray copy
  // would hold back end of file. The dup2 copies in the child don't carry the flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  std::vector<char*> args = ArgPointers(argv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[1], 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    WriteRaw(2, "cannot run ");
    WriteRaw(2, args[0]);
    WriteRaw(2, "\n");
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the read below would never see end of
  // file.
  close(in[1]);
  close(out[1]);
  if (pid < 0) {
    close(in[0]);
    close(out[0]);
    return result;
  }
  if (input.empty()) shutdown(in[0], SHUT_WR);
  size_t sent = 0;
  bool inputOpen = !input.empty();
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[0], static_cast<short>(inputOpen ? POLLOUT : 0), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inputOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(in[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      // The child no longer takes input: the rest counts as sent, so the loop goes on collecting
      // output.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        shutdown(in[0], SHUT_WR);
        inputOpen = false;
      }
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file comes only when every holder of the output has closed it, including
        // background helpers of the child.
        break;
      }
    }
  }
  close(in[0]);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.exitCode = ExitCode(status);
  return result;
}

CommandResult RunShell(const std::string& commandLine, std::string_view input) {
  return RunCommand({"/bin/sh", "-c", commandLine}, input);
}

std::string FindProgram(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    // "/a::/b" gives "/a" (0 to 2), skips the empty entry at 3, gives "/b" (4 to 6) and ends with
    // start at 7.
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) folders.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  // Programs such as danted and ip live in sbin folders, which a user's PATH may lack.
  for (const char* f : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"})
    folders.push_back(f);
  for (const auto& folder : folders) {
    fs::path p = fs::path(folder) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                         const std::vector<BindMount>& mounts) {
  Stop();
  if (argv.empty()) return false;
  std::vector<char*> args = ArgPointers(argv);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that its helpers end with it
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // for a changed parent.
    if (getppid() != parent) _exit(126);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!mounts.empty()) {
      // Private propagation keeps the binds below from spreading to the namespace the test runs
      // in.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        WriteRaw(2, "cannot make a private mount namespace (needs root)\n");
        _exit(126);
      }
      for (const auto& m : mounts) {
        if (mount(m.first.c_str(), m.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          WriteRaw(2, "cannot bind over ");
          WriteRaw(2, m.second.c_str());
          WriteRaw(2, "\n");
          _exit(126);
        }
      }
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first.
  setpgid(pid, pid);
  pid_ = pid;
  return true;
}

bool ChildProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // A result of 0 means still running; ECHILD means there is nothing left to reap, which counts as
  // ended.
  if (r != pid_ && !(r < 0 && errno == ECHILD)) return false;
  kill(-pid_, SIGKILL);  // helpers the program left behind in its group
  pid_ = -1;
  return true;
}

// Waits up to 5 seconds after SIGTERM, checking every 10 ms, before SIGKILL. Does nothing without
// a child, so repeated calls are harmless.
void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool reaped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  kill(-pid_, SIGKILL);  // helpers the program left behind in its group
  pid_ = -1;
}

}  // namespace morvex::test
