#include "testing/xvfb_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace morvex::test {

bool XvfbDisplay::ProgramInstalled(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

XvfbDisplay::XvfbDisplay() {
  if (const char* old = getenv("DISPLAY")) {
    hadDisplay_ = true;
    oldDisplay_ = old;
  }
  if (!ProgramInstalled("Xvfb")) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb picks a free display number and writes it to the descriptor it is given.
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd,  "-nolisten",
                                   "tcp",  "-screen",    "0", "800x600x24"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (hadDisplay_)
    setenv("DISPLAY", oldDisplay_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace morvex::test
