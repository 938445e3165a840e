#pragma once
// The process-wide trace log: one file per process, lines with a local time stamp filtered by
// level (0 detail .. 4 error; a line is written when its level is at least the set level),
// rotation to a ".tmp" backup at 1 MiB, and a crash record.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/crash.h"
#include "scrivener/export.h"

class SCRIVENER_API CTraceManager {
 public:
  static CTraceManager* Instance();
  static void Destroy();
  static CTraceManager* _singleton;

  // Opens the log for appending (once; a later call only changes the version text). The path is a
  // stored text (GBK, either separator), converted to the OS name here.
  void Open(const char* path, unsigned long version);
  void Close();

  void SetTrace(int on) { trace_ = on; }
  int GetTrace() const { return trace_; }
  void SetTraceLevel(int level) { traceLevel_ = level; }
  int GetTraceLevel() const { return traceLevel_; }
  void SetMessageTrace(int on) { messageTrace_ = on; }
  void SetMessageLevel(int level) { messageLevel_ = level; }

  // One line at `level`; cut at 1023 characters.
  void Trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // One line, written only while the level is 0 or 1.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceDBG(const char* format, ...) {}
  void TraceAssert(bool condition, const char* file, int line);
  // Writes the crash record. Safe to call from a signal handler: it formats on the stack and
  // writes with write(2) only.
  void TraceNTException(plat::EXCEPTION_POINTERS* pointers);

  // The time prefix, and the rotation check with flush, each only when tracing at `level`.
  void TraceBegin(int level);
  void TraceEnd(int level);

  // Rotation threshold in bytes.
  uint32_t GetMaxSize() const { return maxSize_; }
  const char* GetLogPath() const { return logPath_; }
  const char* GetBackupPath() const { return backupPath_; }
  const char* GetVersionText() const { return version_; }

 protected:
  void TraceBegin();
  void TraceEnd();
  void TraceContent(const char* text);

 private:
  CTraceManager();
  virtual ~CTraceManager();
  CTraceManager(const CTraceManager&) = delete;
  CTraceManager& operator=(const CTraceManager&) = delete;

  void TraceMsg(int level, const char* text);
  bool Enabled(int level) const { return trace_ != 0 && level >= traceLevel_; }
  void VTraceLine(const char* format, va_list args);

  // Lock over a whole line, a rotation or a crash record; the owning thread may take it again
  // (a rotation reopens the file), and a crash record can tell whether its own thread holds it.
  void Lock();
  void Unlock();
  bool LockForCrash();

  std::atomic<int> trace_{0};
  std::atomic<int> messageTrace_{0};
  std::atomic<int> traceLevel_{4};
  std::atomic<int> messageLevel_{0};
  FILE* file_ = nullptr;
  std::atomic<int> fileFd_{-1};  // for the crash record, which must not touch the stream
  // Where the file ends: its size at opening plus what was written since; asking the stream
  // would cost a seek on every line.
  uint64_t filePosition_ = 0;
  // The time prefix of the last line and the wall-clock second it was made for.
  int64_t prefixSecond_ = INT64_MIN;
  char prefix_[32] = {};
  char logPath_[260] = {};
  char backupPath_[260] = {};
  uint32_t maxSize_ = 0x100000;
  std::mutex mutex_;
  std::atomic<long> owner_{0};
  int depth_ = 0;
  char version_[64] = {};
  std::atomic<long> utcOffset_{0};  // seconds east of UTC, for the crash record's time
};

// The next request serial number of the process: the first lies in 1..100, each later one is
// one more.
SCRIVENER_API int GetSerialNumber();
