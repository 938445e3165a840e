#pragma once
// Reads the engine's play file while it is being written. The file has its full size from the
// start and is filled out of order (the first pieces, the index at its end, then onward), so its
// unwritten ranges are holes: a read returns only written bytes and at a hole waits until the
// writer gets there, the reader is cancelled, or a seek is pending (then -1, and the player
// seeks). Until the media is loaded, holes in the last MiB read as zeros after a seek there:
// demuxers look for trailing tags before anything plays. Reading on into that MiB from before
// it waits like everywhere else, so a small file's media data is never read as zeros.
#include <atomic>
#include <cstdint>
#include <string>

namespace mediaplayers {

class CVodFileReader {
 public:
  static constexpr int64_t kTailZeroBytes = 1 << 20;
  // How long a wait goes without a change notice before it looks again.
  static constexpr int kRecheckMs = 100;

  CVodFileReader() = default;
  ~CVodFileReader();
  CVodFileReader(const CVodFileReader&) = delete;
  CVodFileReader& operator=(const CVodFileReader&) = delete;

  // The OS name of the file (UTF-8), as the player's play URL carries it.
  bool Open(const std::string& path);
  int64_t Size() const { return size_; }
  // Bytes read (0 at the end), or -1 when cancelled, interrupted for a seek, or failed.
  int64_t Read(char* buf, uint64_t nbytes);
  // The new offset, or -1.
  int64_t Seek(int64_t offset);

  // From any thread.
  void Cancel();
  void InterruptForSeek();
  void SetLoaded(bool loaded) { loaded_ = loaded; }
  // False when the file system does not report holes: every read then passes straight through.
  bool Guarded() const { return guarded_; }
  // Reads that had to wait for the writer (for tests and the benchmark).
  uint64_t Waits() const { return waits_; }

 private:
  // Bytes of data from `pos` on (0 when `pos` is in a hole), or -1 without hole reporting.
  int64_t DataRunAt(int64_t pos) const;
  int64_t NextDataAt(int64_t pos) const;
  // Waits for a change of the file or a wake-up; false when the read must give up.
  bool WaitForWriter();
  void Wake();

  int fd_ = -1;
  int notifyFd_ = -1;
  int wakeFd_ = -1;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  bool guarded_ = true;
  bool tailSeek_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> seekPending_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<uint64_t> waits_{0};
};

}  // namespace mediaplayers
