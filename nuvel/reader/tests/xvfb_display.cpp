#include "nuvel/reader/tests/xvfb_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  // A display number of our own: the first free one from a place unlikely to be in use.
  for (int n = 90 + getpid() % 50; n < 400; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    name_ = ":" + std::to_string(n);
    xvfb_ = Spawn({"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    break;
  }
  if (xvfb_ <= 0) return;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the toolkit or any thread starts
  setenv("DISPLAY", name_.c_str(), 1);
  // The server is up once a client can talk to it (bounded; not a timing of the code under test).
  for (int i = 0; i < 200 && !up_; ++i) {
    up_ = Run("xdotool getdisplaygeometry >/dev/null 2>&1") == 0;
    if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up_) return;
  trayer_ = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                   "--height", "32"});
  // The notification area exists once its selection has an owner.
  for (int i = 0; i < 200; ++i) {
    if (Run("xdotool search --class trayer >/dev/null 2>&1") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XvfbDisplay::~XvfbDisplay() {
  End(trayer_);
  End(xvfb_);
}

int XvfbDisplay::Run(const std::string& command) const {
  int r = std::system(command.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}
