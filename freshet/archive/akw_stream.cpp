/*
 * Gives the archive reader positioned input from a file or from memory, and gives entries an
 * output descriptor. Seek only moves a stored position that the next Read uses, and ReadFull
 * repeats Read because one call may return fewer bytes than asked. File reads use pread, so the
 * descriptor's own offset plays no part, and small ones are served from two buffered windows. Both
 * file classes own their descriptor and close it in the destructor.
 */
#include "freshet/archive/akw_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace akw {

int64_t TArcStream::ReadFull(void* buf, int64_t n) {
  int64_t got = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (got < n) {
    int64_t r = Read(p + got, n - got);
    if (r <= 0) break;
    got += r;
  }
  return got;
}

int64_t TArcStream::ReadAt(int64_t pos, void* buf, int64_t n) {
  if (!Seek(pos)) return 0;
  return ReadFull(buf, n);
}

std::unique_ptr<TFileStream> TFileStream::Open(const std::string& path, int* err) {
  int fd = ::open(plat::OsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (err) *err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TFileStream>(new TFileStream(fd, st.st_size));
}

TFileStream::~TFileStream() { ::close(fd_); }

namespace {
ssize_t PreadRetrying(int fd, void* buf, size_t n, int64_t pos) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, pos);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}
}  // namespace

int64_t TFileStream::Read(void* buf, int64_t n) {
  if (n <= 0) return 0;
  Window* w = windows_[0].Holds(pos_) ? &windows_[0] : windows_[1].Holds(pos_) ? &windows_[1] : nullptr;
  if (!w) {
    if (n >= kDirectRead) {
      const ssize_t r = PreadRetrying(fd_, buf, size_t(n), pos_);
      if (r < 0) return -1;
      pos_ += r;
      return r;
    }
    w = windows_[0].lastUse <= windows_[1].lastUse ? &windows_[0] : &windows_[1];
    if (w->bytes.empty()) w->bytes.resize(size_t(kBufferSize));
    const ssize_t r = PreadRetrying(fd_, w->bytes.data(), w->bytes.size(), pos_);
    w->start = pos_;
    // A failed or empty read leaves length 0, so Holds rejects this window and its overwritten
    // bytes are not served.
    w->length = r < 0 ? 0 : r;
    if (r <= 0) return r < 0 ? -1 : 0;
  }
  w->lastUse = ++uses_;
  // Stops at the window's end: filled at 1000 with 65536 bytes, it ends at 66536, so 1000 bytes
  // asked at 66000 give 536 and ReadFull fetches the rest.
  const int64_t k = std::min(n, w->start + w->length - pos_);
  std::memcpy(buf, w->bytes.data() + (pos_ - w->start), size_t(k));
  pos_ += k;
  return k;
}

bool TFileStream::Seek(int64_t pos) {
  if (pos < 0) return false;
  pos_ = pos;
  return true;
}

int64_t TMemoryStream::Read(void* buf, int64_t n) {
  if (n <= 0 || pos_ >= size_) return 0;
  int64_t k = std::min(n, size_ - pos_);
  std::memcpy(buf, data_ + pos_, size_t(k));
  pos_ += k;
  return k;
}

bool TMemoryStream::Seek(int64_t pos) {
  if (pos < 0) return false;
  pos_ = pos;
  return true;
}

std::unique_ptr<TOutFile> TOutFile::Create(const std::string& path, int* err) {
  return CreateNative(plat::OsPath(path), err);
}

std::unique_ptr<TOutFile> TOutFile::CreateNative(const std::string& native, int* err, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(native.c_str(), flags, 0644);  // native path
  if (fd < 0) {
    if (err) *err = errno;
    return nullptr;
  }
  return std::unique_ptr<TOutFile>(new TOutFile(fd));
}

TOutFile::~TOutFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TOutFile::Write(const void* buf, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, size_t(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so it is recorded as a full disk. Bytes already written
      // are returned as a short count, so callers must compare it with n to notice the failure.
      err_ = w < 0 ? errno : ENOSPC;
      return done > 0 ? done : -1;
    }
    done += w;
  }
  return done;
}

bool TOutFile::Close() {
  if (fd_ < 0) return true;
  int r = ::close(fd_);
  // Cleared even when close fails: the destructor would otherwise close a number that another open
  // may have received.
  fd_ = -1;
  if (r != 0) err_ = errno;
  return r == 0;
}

}  // namespace akw
