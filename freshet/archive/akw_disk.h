#pragma once
// Drives, spanned disks and split volumes.
//
// A drive here is the file system a path lives on (its mount point). The queries go
// through IDriveQuery: TLinuxDriveQuery answers them from statvfs, the mount table and
// the removable flags under /sys/block; tests give a fake (a removable drive labelled
// "PKBACK# 002", a drive that is not ready, ...).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "freshet/archive/akw_types.h"

namespace akw {

class TArcStream;
class TZipCommon;

// Values as the platform's drive-type query gives them.
enum TDriveType : uint8_t {
  dtUnknown = 0,
  dtNoRootDir = 1,
  dtRemovable = 2,
  dtFixed = 3,
  dtRemote = 4,
  dtCdRom = 5,
  dtRamDisk = 6
};

enum class TWriteProbe : uint8_t {
  Writable,        // a temporary file could be made and removed
  WriteProtected,  // the medium refuses writes, or the probe file could not be removed
  NotWritable,     // creation failed for another reason (permissions): not protected
};

struct TVolumeInfo {
  std::string Label;
  uint32_t Serial = 0;
  std::string FileSystem;
  uint32_t Flags = 0;
  uint32_t MaxComponentLength = 0;
};

class IDriveQuery {
 public:
  virtual ~IDriveQuery() = default;
  // Root of the drive that holds `path` (Windows form); a relative path is taken from the
  // current directory. Empty when it cannot be told.
  virtual std::string DriveRoot(const std::string& path) = 0;
  // Free and total bytes; false when the drive is not ready.
  virtual bool DiskSpace(const std::string& root, uint64_t& freeBytes, uint64_t& totalBytes) = 0;
  virtual TWriteProbe ProbeWrite(const std::string& root) = 0;
  // False with an explanatory text when the volume information cannot be read.
  virtual bool VolumeInformation(const std::string& root, TVolumeInfo& info, std::string& errorText) = 0;
  virtual TDriveType DriveType(const std::string& root) = 0;
  // Floppy drive type as a BIOS reports it (1, 2: 5¼", higher: 3½"); -1 when unavailable.
  virtual int FloppyKind(const std::string& root) = 0;
};

// The real drives of this machine.
class TLinuxDriveQuery : public IDriveQuery {
 public:
  std::string DriveRoot(const std::string& path) override;
  bool DiskSpace(const std::string& root, uint64_t& freeBytes, uint64_t& totalBytes) override;
  TWriteProbe ProbeWrite(const std::string& root) override;
  bool VolumeInformation(const std::string& root, TVolumeInfo& info, std::string& errorText) override;
  TDriveType DriveType(const std::string& root) override;
  int FloppyKind(const std::string& root) override { return -1; }
};

// Callbacks that a drive examination may call; `context` is the component.
using TDiskHandler = std::function<void(TZipCommon* context, bool& Cancel)>;
using TErrorReporter = std::function<void(const std::string& FileName, const std::string& ExtendedMsg,
                                          const std::string& VolumeID, int ECode)>;
enum class TMsgBoxResult : uint8_t { OK, Retry, Cancel };
// A message box: caption, text, whether it offers Retry and Cancel (else OK only).
using TMessageBoxFn =
    std::function<TMsgBoxResult(const std::string& caption, const std::string& text, bool retryCancel)>;

class TDiskCommon {
 public:
  virtual ~TDiskCommon() = default;
  TDiskHandler OnNotReady;        // empty in this system
  TDiskHandler OnWriteProtected;  // empty in this system
  TErrorReporter ReportError;
  TMessageBoxFn MessageBox;  // without one, the "not accessible" box answers Cancel
  std::string ApplicationTitle;
  TZipCommon* Context = nullptr;
  std::shared_ptr<IDriveQuery> Drives;  // TLinuxDriveQuery unless a test replaces it
};

// Result of one drive examination.
class TDiskManager : public TDiskCommon {
 public:
  TDiskManager();
  bool ExamineDrive(const std::string& path);

  std::string DrivePath;
  TDriveType DriveType = dtUnknown;
  std::string DriveTypeName;
  std::string VolumeLabel;
  uint32_t SerialNumber = 0;
  std::string SerialText;  // 8 upper-case hexadecimal digits
  std::string FileSystemName;
  uint32_t FileSystemFlags = 0;
  uint32_t MaxComponentLength = 0;
  uint64_t FreeBytes = 0;
  uint64_t TotalBytes = 0;
  int DiskNumber = 0;  // from a "PKBACK# nnn" label
  int FloppyKind = -1;

 private:
  void Report(int code);
};

// The disk number of a volume label: the digits after its last "PKBACK# "; 0 when the rest
// holds anything else; -1 when the rest is empty (the examination then fails).
int DiskNumberFromLabel(const std::string& label);

// Asks for and verifies the disks of a set spanned over removable disks.
class TDiskSpannObj : public TDiskCommon {
 public:
  explicit TDiskSpannObj(TZipCommon* owner);
  // Asks for the disk the counter names, verifies it for `offset` and reopens ArchiveFile
  // into `stream`. False ends the operation and sets Cancel.
  bool GetDisk(std::unique_ptr<TArcStream>& stream, int64_t offset);

  TZipCommon* Owner;
  uint16_t DiskCounter = 0;  // 0: the last disk is wanted; then the number of the disk wanted next

 private:
  bool VerifyDisk(int64_t offset);
  bool Fail();
};

// Name of volume n (1-based) of a split set of c volumes: the archive itself when n >= c,
// else the archive with its extension replaced by ".z" and n in at least two digits.
std::string SplitVolumeName(const std::string& archiveFile, int n, int c);

}  // namespace akw
