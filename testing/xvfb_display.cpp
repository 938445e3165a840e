#include "testing/xvfb_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/command.h"

namespace morvex::test {

bool XvfbDisplay::ProgramInstalled(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

XvfbDisplay::XvfbDisplay() {
  if (const char* old = getenv("DISPLAY")) {
    hadDisplay_ = true;
    oldDisplay_ = old;
  }
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) return;
  // A display number of our own choosing, far from the usual ones: Xvfb's own search starts at
  // 0 and decides by the listening socket, which is private to a network namespace, so servers
  // of tests in different namespaces could take one number and one socket file.
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
    const int n = 200 + static_cast<int>(random() % 30000);
    const std::string number = std::to_string(n);
    if (access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0 ||
        access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0)
      continue;
    int fds[2];
    if (pipe(fds) != 0) return;
    // Xvfb writes the number to the descriptor it is given once it accepts clients.
    const std::string fd = std::to_string(fds[1]);
    // No key repeat (-r): a key released late on a loaded machine would repeat. (A long -ardelay
    // is kept in 16 bits by the server: 600000 ms became 10 s.) No reset (-noreset): the server
    // otherwise starts over each time its last client leaves, and a program connecting just then
    // (while a probe of the test's came and went) is turned away.
    std::vector<std::string> argv = {xvfb,      ":" + number, "-displayfd", fd,   "-nolisten", "tcp",
                                     "-screen", "0",          "800x600x24", "-r", "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The server ends with the thread that started it, however that ends: a demo or a test that
    // is killed or aborts leaves no display behind.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      close(fds[0]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    std::string written;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') written += c;
    close(fds[0]);
    if (pid_ > 0 && written == number) {
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
    } else if (pid_ > 0) {
      // Another server took the number meanwhile.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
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

bool WindowOrigin(const std::string& title, int* x, int* y) {
  WindowRect rect;
  if (!WindowGeometry(title, &rect)) return false;
  *x = rect.x;
  *y = rect.y;
  return true;
}

bool WindowGeometry(const std::string& title, WindowRect* rect, const std::string& display) {
  const auto r = RunShell((display.empty() ? "" : "export DISPLAY=" + display + "; ") +
                          "w=$(xdotool search --onlyvisible --name '" + title +
                          "' | head -1); test -n \"$w\" && xdotool getwindowgeometry --shell $w");
  if (r.exitCode != 0) return false;
  const auto field = [&](const char* name, int* out) {
    const size_t at = r.output.find(std::string("\n") + name);
    if (at == std::string::npos) return false;
    *out = std::stoi(r.output.substr(at + 1 + std::char_traits<char>::length(name)));
    return true;
  };
  return field("X=", &rect->x) && field("Y=", &rect->y) && field("WIDTH=", &rect->w) &&
         field("HEIGHT=", &rect->h);
}

}  // namespace morvex::test
