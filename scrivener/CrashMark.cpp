#include "scrivener/CrashMark.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "IMCommon/Utility.h"

void MarkCrashInRegistry() {
  // The registry takes locks and allocates, which a crashed process must not do itself: a child
  // sets the value. A raw fork skips the fork handlers, which could wait on a lock the crashed
  // thread holds; the alarm ends a child that runs into such a lock all the same.
  const long child = syscall(SYS_fork);
  if (child < 0) return;
  if (child == 0) {
    signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(3);
    SetRegDword(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", "excaption", 1);
    _exit(0);
  }
  int status = 0;
  while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
}
