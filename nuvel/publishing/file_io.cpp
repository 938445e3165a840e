/*
 * Reads a file whole into a string, or replaces a file by writing a sibling and renaming it over
 * the target. Both work on native paths and raw descriptors, and explain a failure through an
 * error text built from errno. New content appears only at the end: the reader fills the caller's
 * string after its last read, and the writer renames only after the flush and the close have
 * succeeded.
 */
#include "nuvel/publishing/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace publishing {

namespace {

// Must be called straight after the failing call: errno is copied first because building the text
// may change it.
std::string Errno(std::string_view what) {
  const int err = errno;
  return std::string(what) + ": " + std::error_code(err, std::generic_category()).message();
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// folder.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ReadResult ReadWholeFile(const std::string& nativePath, std::string& bytes, std::size_t maxBytes,
                         std::string& error) {
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);  // native path
  if (fd < 0) {
    // Tested before Errno and the string joining, which could overwrite errno.
    const bool missing = errno == ENOENT;
    error = Errno("open " + nativePath);
    return missing ? ReadResult::Missing : ReadResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = nativePath + " is not a regular file";
    ::close(fd);
    return ReadResult::Failed;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    error = nativePath + " is too large";
    ::close(fd);
    return ReadResult::TooLarge;
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The size is what fstat said; a file that grows meanwhile is read up to it.
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A signal interrupted the call before it read anything, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errno("read " + nativePath);
      ::close(fd);
      return ReadResult::Failed;
    }
    // The file has shrunk since fstat; the resize below cuts the buffer to what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  ::close(fd);
  bytes = std::move(out);
  return ReadResult::Ok;
}

bool WriteFileReplacing(const std::string& nativePath, const std::string& bytes, std::string& error) {
  // mkostemp replaces the six X in place, so temp holds the real name afterwards. Staying in the
  // target's folder keeps the rename within one file system.
  std::string temp = nativePath + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Errno("create a file beside " + nativePath);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) error = Errno("write " + temp);
  // The descriptor is closed in both cases, but a close error counts only when no earlier error
  // has filled the text.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = Errno("close " + temp);
  }
  if (ok && ::rename(temp.c_str(), nativePath.c_str()) != 0) {  // native path
    ok = false;
    error = Errno("rename to " + nativePath);
  }
  if (!ok) {
    ::unlink(temp.c_str());  // native path
    return false;
  }
  // The rename itself reaches the disk with its folder.
  const int dir = ::open(FolderOf(nativePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // native path
  // The target is already replaced here, so a folder that cannot be opened does not turn the
  // result into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace publishing
