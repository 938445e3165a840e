#include "scrivener/CrashMark.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_order.h"
#include "platform/registry.h"

namespace {

// SIGALRM ends the calling process, whatever the program had made of it.
void ArmDeadline(unsigned seconds) {
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  sigaction(SIGALRM, &deflt, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(seconds);
}

}  // namespace

void MarkCrashInRegistry() {
  // The registry takes locks and allocates, which a crashed process must not do itself: a child
  // sets the value. Should fork or the child run into a lock that the crashed thread holds, the
  // deadline ends the wait; the record itself is already written by then. The registry syncs
  // its file to disk, which can take seconds on a busy machine.
  constexpr unsigned kDeadline = 15;
  struct sigaction previousAction {};
  sigaction(SIGALRM, nullptr, &previousAction);
  const unsigned previousAlarm = alarm(0);
  ArmDeadline(kDeadline);

  const pid_t child = fork();
  if (child == 0) {
    ArmDeadline(kDeadline);  // alarms are not inherited
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck",
                             plat::REG_OPTION_NON_VOLATILE, plat::KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      uint8_t one[4];
      plat::PutLE32(one, 1);
      plat::RegSetValueEx(key, "excaption", plat::REG_DWORD, one, sizeof one);
      plat::RegCloseKey(key);
    }
    _exit(0);
  }
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  alarm(0);
  sigaction(SIGALRM, &previousAction, nullptr);
  if (previousAlarm != 0) alarm(previousAlarm);
}
