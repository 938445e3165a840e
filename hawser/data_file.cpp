#include "hawser/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "hawser/engine_utils.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace hawser {
namespace {

const char* const kPlayNames[] = {"rivlovodwmv.wmv", "rivlovodrmvb.rmvb", "rivlovodmp3.mp3",
                                  "rivlovodmov.mov", "rivlovod3gp.3gp"};

bool IsAbsolute(std::string_view p) { return !p.empty() && (p[0] == '/' || p[0] == '\\'); }

// Whether `dir`, with every link in its existing part followed, lies within `root` likewise resolved.
bool ResolvesInside(const std::filesystem::path& dir, const std::string& root) {
  if (root.empty()) return false;
  std::error_code ec;
  const std::filesystem::path real_dir = std::filesystem::weakly_canonical(dir, ec);  // native path
  if (ec) return false;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);  // native path
  if (ec) return false;
  auto d = real_dir.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++d) {
    if (r->empty()) continue;  // the trailing separator of a folder
    if (d == real_dir.end() || *d != *r) return false;
  }
  return true;
}

}  // namespace

bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

std::string WriteFailureText(int error, std::string_view path) {
  const char* cause = nullptr;
  switch (error) {
    case EACCES:
    case EPERM:
      cause = "没有写入的权限";
      break;
    case EROFS:
      cause = "磁盘是只读的";
      break;
    case EILSEQ:
      cause = "文件名在磁盘上无法使用";
      break;
    case ENAMETOOLONG:
      cause = "文件名太长";
      break;
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
      cause = "路径上已有同名的文件或文件夹";
      break;
    case EIO:
      cause = "磁盘读写出错";
      break;
    case EFBIG:
      cause = "文件超过了磁盘允许的大小";
      break;
    case ENOENT:
      cause = "保存的文件夹不存在";
      break;
    default:
      break;
  }
  std::string text;
  if (cause) {
    text = cause;
  } else {
    // The user reads Chinese; the system's English words for the cause go to the engine log.
    text = "错误 " + std::to_string(error);
  }
  // The cause first: a long name is what the notice's slot cuts. The name is split off in UTF-8,
  // where no byte of a character can look like a separator.
  const std::string utf8 = plat::GbkToUtf8Lossy(path);
  const size_t sep = utf8.find_last_of("/\\");
  return text + ": " + (sep == std::string::npos ? utf8 : utf8.substr(sep + 1));
}

bool IsPlayFileName(std::string_view path) {
  const std::string name = LastPathComponent(path);
  for (const char* n : kPlayNames)
    if (name == n) return true;
  return false;
}

std::string DamagedName(const std::string& path) {
  // Only a dot in the file-name part counts; a dot in a folder name is not an extension.
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path;
  return path.substr(0, dot) + "(err)" + path.substr(dot);
}

bool PathInsideFolder(std::string_view path, std::string_view folder) {
  if (folder.empty() || IsAbsolute(path) != IsAbsolute(folder)) return false;
  const auto p = PathElements(path);
  const auto f = PathElements(folder);
  if (p.size() <= f.size()) return false;
  for (auto c : f)
    if (c == "." || c == "..") return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  for (size_t i = f.size(); i < p.size(); ++i)
    if (p[i] == "." || p[i] == "..") return false;
  return true;
}

CDataFile::CDataFile(std::string path, uint32_t size) : path_(std::move(path)), size_(size) {}

CDataFile::~CDataFile() { Close(); }

void CDataFile::SetRootFolder(std::string folder) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  root_ = std::move(folder);
}

void CDataFile::SetSize(uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  size_ = size;
}

bool CDataFile::IsOpen() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return fd_ >= 0;
}

int CDataFile::OpenForWrite() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return OpenForWriteLocked();
}

int CDataFile::OpenForWriteLocked() {
  if (fd_ >= 0) return 0;
  if (!root_.empty() && !PathInsideFolder(path_, root_)) {
    EngineLog("refused to write outside the task folder: %s", path_.c_str());
    writeError_ = EPERM;
    return -1;
  }
  const bool play = IsPlayFileName(path_);
  const std::string native = plat::OsPath(play ? path_ : path_ + kPartialSuffix);
  if (native.empty()) {
    writeError_ = EILSEQ;  // the name has no form on disk
    return -1;
  }
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(native).parent_path();
  if (!root_.empty() && !ResolvesInside(parent, plat::OsPath(root_))) {
    // A link inside the task folder must not carry the content elsewhere.
    EngineLog("refused to write through a link out of the task folder: %s", path_.c_str());
    writeError_ = EPERM;
    return -1;
  }
  // A folder that cannot be made is the cause to tell: the open would only add "no such file".
  if (!parent.empty() && !std::filesystem::create_directories(parent, ec) && ec) {  // native path
    writeError_ = ec.value();
    return -1;
  }
  int fd;
  if (play) {
    ::unlink(native.c_str());                                                                // native path
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);  // native path
  } else {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (root_.empty() ? 0 : O_NOFOLLOW);
    fd = ::open(native.c_str(), flags, 0644);  // native path
  }
  if (fd < 0) {
    writeError_ = errno;
    return -1;
  }
  if (size_ != 0) {
    if (::ftruncate(fd, off_t(size_)) == 0) (void)::posix_fallocate(fd, 0, off_t(size_));
  }
  fd_ = fd;
  openForWrite_ = true;
  return 0;
}

int CDataFile::OpenForRead() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return OpenForReadLocked();
}

int CDataFile::OpenForReadLocked() {
  if (fd_ >= 0) return 0;
  const std::string native = plat::OsPath(path_);
  if (native.empty()) return -1;
  const std::string partial = plat::OsPath(path_ + kPartialSuffix);
  if (plat::FileExists(path_ + kPartialSuffix)) {
    int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);  // native path
    if (fd >= 0) {
      fd_ = fd;
      openForWrite_ = true;
      return 0;
    }
  }
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);  // native path
  if (fd < 0) return -1;
  fd_ = fd;
  openForWrite_ = false;
  return 0;
}

bool CDataFile::WriteAllAt(uint64_t offset, const uint8_t* bytes, uint32_t length, bool positioned) {
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = positioned ? ::pwrite(fd_, bytes + done, length - done, off_t(offset + done))
                           : ::write(fd_, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error finds no room either.
      writeError_ = n < 0 ? errno : ENOSPC;
      break;
    }
    done += uint32_t(n);
  }
  if (done > 0) ::fdatasync(fd_);
  return done == length;
}

int64_t CDataFile::Write(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  writeError_ = 0;
  if (closed_) return 0;
  if (OpenForWriteLocked() != 0) return 0;
  if (length > 0 && bytes == nullptr) return -1;
  if (size_ != 0) {
    if (offset > size_) return 0;
    if (length > size_ - offset) length = size_ - offset;
    return WriteAllAt(offset, bytes, length, true) ? int64_t(length) : -1;
  }
  // Unknown size: offset 0 appends at the current position.
  if (offset != 0 && ::lseek(fd_, off_t(offset), SEEK_SET) < 0) {
    writeError_ = errno;
    return -1;
  }
  return WriteAllAt(offset, bytes, length, false) ? int64_t(length) : -1;
}

int CDataFile::LastWriteError() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return writeError_;
}

int64_t CDataFile::Read(uint32_t offset, uint8_t* buffer, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (OpenForReadLocked() != 0) return -1;
  int64_t result = -1;
  if (offset <= size_ && (length == 0 || buffer != nullptr)) {
    if (length > size_ - offset) length = size_ - offset;
    uint32_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, buffer + done, length - done, off_t(offset) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += uint32_t(n);
    }
    if (done == length) result = length;
  }
  if (!openForWrite_) {
    // A finished file is opened read-only per read so that it can be moved or deleted meanwhile.
    ::close(fd_);
    fd_ = -1;
  }
  return result;
}

int CDataFile::Complete() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const std::string native = plat::OsPath(path_);
  const bool was_open = fd_ >= 0;
  if (was_open) {
    ::close(fd_);
    fd_ = -1;
    openForWrite_ = false;
  }
  // A play-while-downloading file is written under its own name: there is nothing to rename,
  // and deleting "the file at the final path" would delete the content itself.
  if (IsPlayFileName(path_)) return was_open ? 0 : -1;
  if (!root_.empty() && !PathInsideFolder(path_, root_)) return -1;
  const std::string partial = plat::OsPath(path_ + kPartialSuffix);
  if (native.empty() || partial.empty()) return -1;
  if (was_open) {
    if (!plat::FileExists(path_ + kPartialSuffix)) return 0;
    ::unlink(native.c_str());  // native path
    // The content stays under its partial name when it cannot take the final one.
    return ::rename(partial.c_str(), native.c_str()) == 0 ? 0 : -1;  // native path
  }
  // Nothing was written in this run: a file already at the final name is not ours to replace.
  if (plat::FileExists(path_ + kPartialSuffix)) plat::MoveFile(path_ + kPartialSuffix, path_);
  return -1;
}

int CDataFile::Close() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  closed_ = true;
  if (fd_ < 0) return -1;
  ::close(fd_);
  fd_ = -1;
  return 0;
}

int CSourceFile::Open(const std::string& path) {
  if (fd_ >= 0) return 0;
  const std::string native = plat::OsPath(path);
  if (native.empty()) return -1;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);  // native path
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  fullSize_ = uint64_t(st.st_size);
  size_ = uint32_t(fullSize_);
  pos_ = 0;
  path_ = path;
  return 0;
}

int64_t CSourceFile::Read(uint8_t* buffer, uint32_t length, int64_t offset) {
  if (fd_ < 0 || buffer == nullptr) return 0;
  uint64_t at = offset < 0 ? pos_ : uint64_t(offset);
  if (at >= size_) return 0;
  if (length > size_ - at) length = uint32_t(size_ - at);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, buffer + done, length - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint32_t(n);
  }
  pos_ = at + done;
  return done;
}

void CSourceFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  fullSize_ = 0;
  pos_ = 0;
  path_.clear();
}

}  // namespace hawser
