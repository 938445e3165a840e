/*
 * Serves reads from a file that another party is still filling. Read asks lseek where data begins
 * and ends, copies with pread, and at a hole loops through WaitForWriter, which sleeps in poll on
 * an inotify descriptor and an eventfd. Cancel and InterruptForSeek set an atomic flag and then
 * write the eventfd to end that sleep. The position and tailSeek_ are plain fields, so Read and
 * Seek must not run at the same time.
 */
#include "outside/mediaplayers/vod_file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mediaplayers {

CVodFileReader::~CVodFileReader() {
  for (int fd : {fd_, notifyFd_, wakeFd_}) {
    if (fd >= 0) close(fd);
  }
}

bool CVodFileReader::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // native path: the play URL carries the OS name
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_ = st.st_size;
  // Neither descriptor is required: if one can't be created, WaitForWriter leaves it out and the
  // poll timeout still brings the reader back to look.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  notifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notifyFd_ >= 0) inotify_add_watch(notifyFd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
  if (DataRunAt(0) < 0) {
    guarded_ = false;
    std::fprintf(stderr, "play file: %s reports no holes; read without the guard\n", path.c_str());
  }
  return true;
}

int64_t CVodFileReader::DataRunAt(int64_t pos) const {
  const off_t data = lseek(fd_, pos, SEEK_DATA);
  // ENXIO means no data from pos to the end of the file, which is a trailing hole; any other error
  // counts as no hole reporting.
  if (data < 0) return errno == ENXIO ? 0 : -1;
  if (data != pos) return 0;
  // The end of the file counts as a hole, so the last data run ends there. With data in bytes 0 to
  // 524,287 and pos 500,000 the run is 24,288.
  const off_t hole = lseek(fd_, pos, SEEK_HOLE);
  if (hole < 0) return -1;
  return hole - pos;
}

int64_t CVodFileReader::NextDataAt(int64_t pos) const {
  const off_t data = lseek(fd_, pos, SEEK_DATA);
  return data < 0 ? size_ : std::min<int64_t>(data, size_);
}

int64_t CVodFileReader::Read(char* buf, uint64_t nbytes) {
  if (fd_ < 0) return -1;
  for (;;) {
    // The exchange consumes a pending seek, so one request fails one read. cancelled_ is never
    // cleared, so every read after a cancel fails.
    if (cancelled_ || seekPending_.exchange(false)) return -1;
    if (pos_ >= size_) return 0;
    const int64_t want = int64_t(std::min<uint64_t>(nbytes, uint64_t(size_ - pos_)));
    int64_t run = guarded_ ? DataRunAt(pos_) : want;
    if (run < 0) {
      guarded_ = false;
      run = want;
    }
    if (run > 0) {
      const ssize_t n = pread(fd_, buf, size_t(std::min(run, want)), pos_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      pos_ += n;
      return n;
    }
    if (!loaded_ && tailSeek_ && pos_ >= size_ - kTailZeroBytes) {
      // Zeros stop where written data begins, so real bytes in the tail are not masked.
      const int64_t zeros = std::min(want, NextDataAt(pos_) - pos_);
      if (zeros > 0) {
        std::memset(buf, 0, size_t(zeros));
        pos_ += zeros;
        return zeros;
      }
    }
    ++waits_;
    waiting_ = true;
    const bool goOn = WaitForWriter();
    waiting_ = false;
    if (!goOn) {
      // WaitForWriter only looks at the flag; clearing it here keeps the read after the seek from
      // failing for the same request.
      seekPending_ = false;
      return -1;
    }
  }
}

int64_t CVodFileReader::Seek(int64_t offset) {
  if (fd_ < 0 || offset < 0 || offset > size_) return -1;
  pos_ = offset;
  tailSeek_ = offset >= size_ - kTailZeroBytes;
  return pos_;
}

bool CVodFileReader::WaitForWriter() {
  pollfd fds[2];
  nfds_t count = 0;
  if (wakeFd_ >= 0) fds[count++] = {wakeFd_, POLLIN, 0};
  if (notifyFd_ >= 0) fds[count++] = {notifyFd_, POLLIN, 0};
  // The result is ignored on purpose: a change, a wake-up, a timeout and a signal all lead to the
  // same new look at the file.
  poll(fds, count, kRecheckMs);
  // Drain what woke us; the file itself is looked at again by the caller.
  char events[4096];
  if (notifyFd_ >= 0) {
    while (read(notifyFd_, events, sizeof events) > 0) {
    }
  }
  uint64_t n;
  // Both descriptors are non-blocking, so these loops end when nothing is left. Undrained, they
  // would make every later poll return at once.
  if (wakeFd_ >= 0) {
    while (read(wakeFd_, &n, sizeof n) > 0) {
    }
  }
  return !cancelled_ && !seekPending_;
}

void CVodFileReader::Wake() {
  // The eventfd keeps its count, so a wake written just before the reader enters poll still ends
  // that poll.
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void CVodFileReader::Cancel() {
  cancelled_ = true;
  Wake();
}

// Only a read that waits gives up: a seek the demuxer serves from what it holds must not fail
// the next read.
void CVodFileReader::InterruptForSeek() {
  if (!waiting_) return;
  seekPending_ = true;
  Wake();
}

}  // namespace mediaplayers
