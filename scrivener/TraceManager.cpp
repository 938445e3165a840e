#include "scrivener/TraceManager.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "scrivener/CrashMark.h"
#include "scrivener/SafeFormat.h"

CTraceManager* CTraceManager::_singleton = nullptr;

namespace {

std::mutex g_instanceLock;

long CurrentThreadId() {
  thread_local const long id = static_cast<long>(syscall(SYS_gettid));
  return id;
}

long LocalOffsetSeconds() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

plat::LONG CrashFilter(plat::EXCEPTION_POINTERS* pointers) {
  // The singleton is never freed while a filter points here: Destroy removes the filter first.
  CTraceManager* trace = __atomic_load_n(&CTraceManager::_singleton, __ATOMIC_ACQUIRE);
  if (trace != nullptr) trace->TraceNTException(pointers);
  return plat::EXCEPTION_CONTINUE_SEARCH;
}

// Formats a crash record on the stack and writes it with write(2): nothing here may allocate,
// lock or use stdio, since it runs inside a signal handler.
class RecordWriter {
 public:
  RecordWriter(int fileFd, int consoleFd) : fileFd_(fileFd), consoleFd_(consoleFd) {}
  ~RecordWriter() { Flush(); }

  void Text(const char* text) {
    while (*text != '\0') Char(*text++);
  }
  void Char(char c) {
    if (used_ == sizeof buf_) Flush();
    buf_[used_++] = c;
  }
  void Hex(uint64_t value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) Char(kDigits[(value >> shift) & 0xF]);
  }
  void Decimal(unsigned value, int digits) {
    char tmp[12];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < static_cast<int>(sizeof tmp));
    for (int i = n; i < digits; ++i) Char('0');
    while (n > 0) Char(tmp[--n]);
  }
  void Flush() {
    WriteAll(fileFd_);
    WriteAll(consoleFd_);
    used_ = 0;
  }

 private:
  void WriteAll(int fd) {
    if (fd < 0) return;
    size_t off = 0;
    while (off < used_) {
      ssize_t n = write(fd, buf_ + off, used_ - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fileFd_;
  int consoleFd_;
  char buf_[512];
  size_t used_ = 0;
};

const char* ExceptionName(plat::DWORD code) {
  switch (code) {
    case plat::EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case plat::EXCEPTION_NONCONTINUABLE_EXCEPTION:
      return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case plat::EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case plat::EXCEPTION_FLT_DENORMAL_OPERAND:
      return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case plat::EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case plat::EXCEPTION_FLT_INEXACT_RESULT:
      return "EXCEPTION_FLT_INEXACT_RESULT";
    case plat::EXCEPTION_FLT_INVALID_OPERATION:
      return "EXCEPTION_FLT_INVALID_OPERATION";
    case plat::EXCEPTION_FLT_OVERFLOW:
      return "EXCEPTION_FLT_OVERFLOW";
    case plat::EXCEPTION_FLT_STACK_CHECK:
      return "EXCEPTION_FLT_STACK_CHECK";
    case plat::EXCEPTION_FLT_UNDERFLOW:
      return "EXCEPTION_FLT_UNDERFLOW";
    case plat::EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case plat::EXCEPTION_INT_OVERFLOW:
      return "EXCEPTION_INT_OVERFLOW";
    case plat::EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION";
    default:
      return nullptr;
  }
}

constexpr size_t kStackDumpBytes = 3072;  // 192 lines of 16 bytes

}  // namespace

CTraceManager* CTraceManager::Instance() {
  // Every line of every library asks for the instance: once it exists, no lock.
  if (CTraceManager* existing = __atomic_load_n(&_singleton, __ATOMIC_ACQUIRE)) return existing;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (_singleton == nullptr)
    __atomic_store_n(&_singleton, new (std::nothrow) CTraceManager(), __ATOMIC_RELEASE);
  return _singleton;
}

void CTraceManager::Destroy() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (_singleton == nullptr) return;
  plat::SetUnhandledExceptionFilter(nullptr);
  CTraceManager* doomed = _singleton;
  __atomic_store_n(&_singleton, nullptr, __ATOMIC_RELEASE);
  delete doomed;
}

CTraceManager::CTraceManager() = default;

CTraceManager::~CTraceManager() { Close(); }

void CTraceManager::Lock() {
  const long me = CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

void CTraceManager::Unlock() {
  if (--depth_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }
}

bool CTraceManager::LockForCrash() {
  // The faulting thread may itself be in the middle of a line: then the record goes out without
  // the lock rather than waiting for ever.
  if (owner_.load(std::memory_order_relaxed) == CurrentThreadId()) return false;
  for (int i = 0; i < 200; ++i) {
    if (mutex_.try_lock()) {
      owner_.store(CurrentThreadId(), std::memory_order_relaxed);
      depth_ = 1;
      return true;
    }
    struct timespec pause {
      0, 10 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
  return false;
}

void CTraceManager::Open(const char* path, unsigned long version) {
  Lock();
  SafeFormat(version_, sizeof version_, "%d.%d.%d", static_cast<int>((version >> 16) & 0xFFFF),
             static_cast<int>((version >> 8) & 255), static_cast<int>(version & 255));
  if (file_ != nullptr || path == nullptr) {
    Unlock();
    return;
  }
  // A path that does not fit is refused rather than cut: the cut name would be another file,
  // perhaps in another folder. The log then stays on standard output, as when it cannot open.
  if (strnlen(path, sizeof logPath_) >= sizeof logPath_) {
    char banner[128];
    SafeFormat(banner, sizeof banner, "-------------Software version: %s-------------\r\n", version_);
    TraceContent(banner);
    Unlock();
    return;
  }
  // Keep our own copy first: a rotation passes logPath_ itself.
  char kept[sizeof logPath_];
  memcpy(kept, path, strlen(path) + 1);
  memcpy(logPath_, kept, sizeof logPath_);

  file_ = fopen(plat::OsPath(logPath_).c_str(), "a");
  if (file_ != nullptr) {
    struct stat st {};
    filePosition_ = fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    fputs("\r\n", file_);
    filePosition_ += 2;
    fileFd_ = fileno(file_);
  }

  // The backup replaces the extension of the file name (not of a folder) by ".tmp".
  const char* separator = strrchr(logPath_, '/');
  if (separator == nullptr) separator = strrchr(logPath_, '\\');
  const char* dot = strrchr(logPath_, '.');
  size_t stem = strlen(logPath_);
  if (dot != nullptr && (separator == nullptr || dot > separator)) stem = static_cast<size_t>(dot - logPath_);
  SafeFormat(backupPath_, sizeof backupPath_, "%.*s.tmp", static_cast<int>(stem), logPath_);

  utcOffset_ = LocalOffsetSeconds();

  char banner[128];
  SafeFormat(banner, sizeof banner, "-------------Software version: %s-------------\r\n", version_);
  TraceContent(banner);

  if (file_ != nullptr) {
    // Nothing may wait in the stream: a crash record goes straight to the descriptor.
    fflush(file_);
    plat::SetUnhandledExceptionFilter(CrashFilter);
  }
  Unlock();
}

void CTraceManager::Close() {
  Lock();
  if (file_ != nullptr) {
    fileFd_ = -1;
    fclose(file_);
    file_ = nullptr;
  }
  Unlock();
}

void CTraceManager::TraceContent(const char* text) {
  fputs(text, stdout);
  if (file_ != nullptr && fputs(text, file_) >= 0) filePosition_ += strlen(text);
}

void CTraceManager::TraceBegin() {
  if (file_ == nullptr) return;
  // Breaking the time down costs more than the rest of a line; the prefix changes once a second.
  const int64_t second = plat::GetWallTimeMs() / 1000;
  if (second != prefixSecond_) {
    plat::SYSTEMTIME now;
    plat::GetLocalTime(&now);
    SafeFormat(prefix_, sizeof prefix_, "[%04d-%02d-%02d %02d:%02d:%02d] ", now.wYear, now.wMonth, now.wDay,
               now.wHour, now.wMinute, now.wSecond);
    prefixSecond_ = second;
  }
  TraceContent(prefix_);
}

void CTraceManager::TraceEnd() {
  if (file_ == nullptr) return;
  if (filePosition_ >= maxSize_) {
    char path[sizeof logPath_];
    memcpy(path, logPath_, sizeof path);
    Close();
    const std::string backup = plat::OsPath(backupPath_);
    std::remove(backup.c_str());  // native path
    std::rename(plat::OsPath(path).c_str(), backup.c_str());
    Open(path, 0);
  }
  if (file_ != nullptr) fflush(file_);
}

void CTraceManager::TraceBegin(int level) {
  if (!Enabled(level)) return;
  Lock();
  TraceBegin();
  Unlock();
}

void CTraceManager::TraceEnd(int level) {
  if (!Enabled(level)) return;
  Lock();
  TraceEnd();
  Unlock();
}

void CTraceManager::TraceMsg(int level, const char* text) {
  if (Enabled(level)) TraceContent(text);
}

void CTraceManager::VTraceLine(const char* format, va_list args) {
  char text[1024] = {};
  SafeVFormat(text, sizeof text, format, args);
  Lock();
  TraceBegin();
  TraceContent(text);
  TraceContent("\r\n");
  TraceEnd();
  Unlock();
}

void CTraceManager::Trace(int level, const char* format, ...) {
  if (!Enabled(level)) return;
  va_list args;
  va_start(args, format);
  VTraceLine(format, args);
  va_end(args);
}

void CTraceManager::Trace(const char* format, ...) {
  if (trace_ == 0 || traceLevel_ >= 2) return;
  va_list args;
  va_start(args, format);
  VTraceLine(format, args);
  va_end(args);
}

void CTraceManager::TraceAssert(bool condition, const char* file, int line) {
  if (condition || fileFd_ < 0) return;
  Trace("ASSERT! file: %s,line: %d.\n", file != nullptr ? file : "", line);
}

void CTraceManager::TraceNTException(plat::EXCEPTION_POINTERS* pointers) {
  const int fd = fileFd_;
  if (fd < 0 || pointers == nullptr) return;
  const bool locked = LockForCrash();
  {
    RecordWriter out(fd, STDOUT_FILENO);

    // Time prefix from the real-time clock and the offset taken when the log was opened:
    // localtime is not safe here.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The calendar arithmetic of <chrono> takes no lock and allocates nothing.
    using namespace std::chrono;
    const sys_seconds local{seconds{now.tv_sec + utcOffset_.load()}};
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{local - day};
    out.Char('[');
    out.Decimal(static_cast<unsigned>(static_cast<int>(date.year())), 4);
    out.Char('-');
    out.Decimal(static_cast<unsigned>(date.month()), 2);
    out.Char('-');
    out.Decimal(static_cast<unsigned>(date.day()), 2);
    out.Char(' ');
    out.Decimal(static_cast<unsigned>(time.hours().count()), 2);
    out.Char(':');
    out.Decimal(static_cast<unsigned>(time.minutes().count()), 2);
    out.Char(':');
    out.Decimal(static_cast<unsigned>(time.seconds().count()), 2);
    out.Text("] -------------Software version: ");
    out.Text(version_);
    out.Text("-------------\r\n");

    // Nested records, with a bound in case a chain loops.
    int depth = 0;
    for (const plat::EXCEPTION_RECORD* record = pointers->ExceptionRecord; record != nullptr && depth < 16;
         record = record->ExceptionRecord, ++depth) {
      out.Text("\r\n\r\nException\r\n");
      out.Text("Exception    Code: ");
      if (const char* name = ExceptionName(record->ExceptionCode)) {
        out.Text(name);
      } else {
        out.Text("0x");
        out.Hex(record->ExceptionCode, 8);
      }
      out.Text("\r\n");
      out.Text("Exception   Flags: 0x");
      out.Hex(record->ExceptionFlags, 8);
      out.Text("\r\n");
      out.Text("Exception Address: 0x");
      out.Hex(reinterpret_cast<uint64_t>(record->ExceptionAddress), 16);
      out.Text("\r\n");
    }

    out.Text("\r\nStack:\r\n");
    const uint64_t base = pointers->ContextRecord != nullptr ? pointers->ContextRecord->Rbp : 0;
    unsigned char stack[kStackDumpBytes];
    // Only what can be read: the dump ends where the stack's mapping ends.
    const size_t readable =
        base != 0 ? plat::ReadOwnMemory(reinterpret_cast<const void*>(base), stack, sizeof stack) : 0;

    // Along the frame chain the return address (frame + 8) opens with '(' and the byte after it
    // (frame + 16) closes with ')', or its last byte does when frame + 16 starts a line; then
    // the chain moves on to the caller's frame saved at the frame.
    auto nextFrame = [&](uint64_t frame) -> uint64_t {
      if (frame < base || frame - base > readable || readable - (frame - base) < 8) return 0;
      const size_t off = static_cast<size_t>(frame - base);
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = (value << 8) | stack[off + static_cast<size_t>(i)];
      return value;
    };
    uint64_t frame = base;
    for (size_t start = 0; start < readable; start += 16) {
      const uint64_t lineAddress = base + start;
      out.Hex(lineAddress, 16);
      out.Text("   ");
      for (size_t col = 0; col < 16 && start + col < readable; ++col) {
        const uint64_t address = lineAddress + col;
        const unsigned char byte = stack[start + col];
        const bool tracking = frame != 0 && frame < UINT64_MAX - 16;
        if (tracking && address == frame + 8) {
          out.Char('(');
        } else if (tracking &&
                   ((address == frame + 16 && col != 0) || (address == frame + 15 && col == 15))) {
          out.Char(')');
          frame = nextFrame(frame);
        } else {
          out.Char(' ');
        }
        out.Hex(byte, 2);
      }
      out.Text("\r\n");
    }
  }
  if (locked) Unlock();
  MarkCrashInRegistry();
}
