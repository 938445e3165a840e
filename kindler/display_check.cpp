#include "kindler/display_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace kindler {
namespace {

int g_reasonPipe = -1;

// The toolkit's complaints go to the parent, not to the user: the parent says it in its words.
void PassOnMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  const QByteArray line = text.toUtf8() + '\n';
  ssize_t written = write(g_reasonPipe, line.constData(), static_cast<size_t>(line.size()));
  (void)written;
  // Past a fatal message the toolkit would abort, which a core-dump handler may report.
  if (type == QtFatalMsg) _exit(1);
}

[[noreturn]] void TryToolkit(int reasonPipe) {
  g_reasonPipe = reasonPipe;
  qInstallMessageHandler(PassOnMessage);
  int argc = 1;
  char name[] = "Kindler";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  _exit(0);
}

// The line that names the cause: the toolkit's first complaint, else what the environment shows.
std::string Reason(const std::string& said) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return "DISPLAY is not set";
  std::string first = said.substr(0, said.find('\n'));
  if (!first.empty()) return first;
  return std::string("DISPLAY=") + (display ? display : "");
}

}  // namespace

std::string WhyNoDisplay(uint32_t limitMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";  // cannot ask: the start itself will tell
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    TryToolkit(fds[1]);
  }
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return "";
  }
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  bool answered = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answered = true;  // the child has ended: its end of the pipe is closed
      break;
    }
    if (said.size() < 4096) said.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!answered) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!answered) return "the display did not answer within " + std::to_string(limitMs / 1000) + " s";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return Reason(said);
}

}  // namespace kindler
