#include "platform/crash.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plat {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
struct sigaction g_previous[kSignalCount];
std::mutex g_installLock;
bool g_installed = false;

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void OnFault(int sig, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  // Hand the signal back to whoever had it before; a fault inside the filter then ends there
  // instead of looping back here.
  const int index = SignalIndex(sig);
  if (index >= 0) sigaction(sig, &g_previous[index], nullptr);

  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter != nullptr) {
    EXCEPTION_RECORD record;
    record.ExceptionCode = ExceptionCodeFromSignal(sig, info != nullptr ? info->si_code : 0);
    CONTEXT context;
#if defined(__x86_64__)
    if (ucontext != nullptr) {
      const auto* uc = static_cast<const ucontext_t*>(ucontext);
      context.Rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
      context.Rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
      context.Rbp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
    }
#endif
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    EXCEPTION_POINTERS pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
    filter(&pointers);
  }
  errno = savedErrno;
  // A fault comes back by itself when the instruction runs again; a signal that was sent does
  // not, so send it once more to reach the previous handler.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

}  // namespace

DWORD ExceptionCodeFromSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
      switch (code) {
        case FPE_INTOVF:
          return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
          return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
          return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
          return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
          return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV:
          return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB:
          return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
          return EXCEPTION_INT_DIVIDE_BY_ZERO;
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                      : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
      return 0;
  }
}

bool SetCrashStack() {
  // Roomy: a filter may call into code built with sanitizers, whose frames are large. Pages the
  // handler never touches cost nothing.
  const size_t size = 1024 * 1024;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= size)
    return true;
  if (current.ss_flags & SS_ONSTACK) return false;  // cannot swap the stack a handler runs on
  // The stack stays for the life of the thread's signal handling; it is never unmapped because
  // a handler may still be running on it when the thread ends.
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = mem;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mem, size);
    return false;
  }
  return true;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard<std::mutex> lock(g_installLock);
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (filter != nullptr && !g_installed) {
    SetCrashStack();
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed = true;
  }
  return previous;
}

size_t ReadOwnMemory(const void* address, void* out, size_t size) {
  const long page = 4096;  // the smallest page size; larger pages only mean more steps
  auto from = reinterpret_cast<uintptr_t>(address);
  auto* to = static_cast<unsigned char*>(out);
  size_t done = 0;
  int pipeFds[2] = {-1, -1};
  bool usePipe = false;
  while (done < size) {
    // One page at a time, so that a read stops exactly where readable memory ends.
    size_t chunk = static_cast<size_t>(page) - (from % static_cast<uintptr_t>(page));
    if (chunk > size - done) chunk = size - done;
    ssize_t got = -1;
    if (!usePipe) {
      iovec local{to + done, chunk};
      iovec remote{reinterpret_cast<void*>(from), chunk};
      got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
      if (got < 0 && errno != EFAULT) {
        // Not allowed here (seccomp, old kernel): let the kernel check the bytes through a pipe.
        if (pipe(pipeFds) != 0) break;
        usePipe = true;
      }
    }
    if (usePipe) {
      got = write(pipeFds[1], reinterpret_cast<const void*>(from), chunk);
      if (got > 0 && read(pipeFds[0], to + done, static_cast<size_t>(got)) != got) got = -1;
    }
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    from += static_cast<uintptr_t>(got);
    if (static_cast<size_t>(got) < chunk) break;
  }
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  return done;
}

}  // namespace plat
