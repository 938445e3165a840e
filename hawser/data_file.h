#pragma once
// Content files of a transfer task. While a download runs, a file lives under its final
// path plus ".rivlo"; completion renames it. Play-while-downloading files keep their fixed
// names in the temporary folder and are never renamed.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace hawser {

constexpr const char* kPartialSuffix = ".rivlo";

// True for the five fixed play-while-downloading file names (compared with the file-name part).
bool IsPlayFileName(std::string_view path);
// "a.avi" -> "a(err).avi" for a path as the system names it (UTF-8); a name without '.' comes
// back unchanged.
std::string DamagedName(const std::string& path);
// Whether `path` lies inside `folder` once '\\' and '/' are both taken as separators and
// no component is "." or "..". An empty folder admits nothing.
bool PathInsideFolder(std::string_view path, std::string_view folder);

class CDataFile {
 public:
  CDataFile(std::string path, uint32_t size);
  ~CDataFile();
  CDataFile(const CDataFile&) = delete;
  CDataFile& operator=(const CDataFile&) = delete;

  // Restricts the file to a folder: opening for writing fails when the path leaves it.
  void SetRootFolder(std::string folder);

  int OpenForWrite();
  int OpenForRead();
  // Bytes written; 0 when nothing was written (closed, beyond the size, cannot open); -1 on a short write.
  int64_t Write(uint32_t offset, const uint8_t* bytes, uint32_t length);
  // Why the last open for writing or write failed (an errno value), 0 when it did not.
  int LastWriteError();
  // Bytes read (cut at the end of the file), or -1.
  int64_t Read(uint32_t offset, uint8_t* buffer, uint32_t length);
  // Renames the partial file to the final path: 0, or -1 when it was not open or the rename failed.
  int Complete();
  int Close();

  const std::string& Path() const { return path_; }
  uint32_t Size() const { return size_; }
  void SetSize(uint32_t size);
  bool IsOpen();

 private:
  int OpenForWriteLocked();
  int OpenForReadLocked();
  bool WriteAllAt(uint64_t offset, const uint8_t* bytes, uint32_t length, bool positioned);

  std::string path_;
  std::string root_;
  uint32_t size_;
  int fd_ = -1;
  std::recursive_mutex lock_;
  bool closed_ = false;
  bool openForWrite_ = false;
  int writeError_ = 0;
};

// Caption of the notice of a write that failed for another cause than a full disk.
constexpr const char* kWriteFailedCaption = "写入文件失败";
// Whether a failed write's cause (an errno value) is a disk without room.
bool IsDiskFullError(int error);
// The cause of a failed write in words for the user (UTF-8), naming the file.
std::string WriteFailureText(int error, std::string_view path);

// A local file read for hashing.
class CSourceFile {
 public:
  ~CSourceFile() { Close(); }
  int Open(const std::string& path);
  // Bytes read; offset -1 continues after the last read.
  int64_t Read(uint8_t* buffer, uint32_t length, int64_t offset);
  void Close();
  uint32_t Size() const { return size_; }
  uint64_t FullSize() const { return fullSize_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  uint32_t size_ = 0;
  uint64_t fullSize_ = 0;
  uint64_t pos_ = 0;
  std::string path_;
};

}  // namespace hawser
