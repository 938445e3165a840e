#pragma once
// The component frame: events, error reporting, cancel, read/write callbacks, progress,
// volumes and output naming (TZipCommon); extraction frame, overwrite and CRC decisions
// (TCustomDClass); exclusion (TUnBase). TUnZip derives from TUnBase and implements
// ExtractIt and CheckPassword.
//
// Message boxes and message pumping are callbacks (ProcessMessages, MessageBox); without
// them nothing is pumped and a message box answers OK / Cancel.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "freshet/archive/akw_disk.h"
#include "freshet/archive/akw_register.h"
#include "freshet/archive/akw_stream.h"
#include "freshet/archive/akw_types.h"

namespace akw {

// Elapsed time in the system tick count: start, stop, pause, resume.
class TakwTimer {
 public:
  void Start();
  void Stop();
  void Pause();
  void Resume();
  float Elapsed() const { return elapsed_; }  // seconds, set by Stop
  bool Running() const { return running_; }

 private:
  uint64_t Now() const;
  uint64_t start_ = 0;
  uint64_t pause_ = 0;
  bool running_ = false;  // a flag, not start > 0: a (virtual) tick count may be 0
  bool paused_ = false;
  float elapsed_ = 0;
};

class TZipCommon;

// Events. Parameters passed by reference are in/out.
using TNotifyEvent = std::function<void(TZipCommon* Sender)>;
using TBeginEvent =
    std::function<void(TZipCommon* Sender, const std::string& FileName, int Count, bool& Extract)>;
using TEndEvent = std::function<void(TZipCommon* Sender, const std::string& FileName, bool CRC_PASS)>;
using TErrorEvent =
    std::function<void(TZipCommon* Sender, const std::string& FileName, const std::string& ExtendedMsg,
                       const std::string& VolumeID, int ECode)>;
using TExcludeFileEvent = std::function<void(TZipCommon* Sender, const std::string& FileName)>;
using TFileExistsEvent = std::function<void(TZipCommon* Sender, const std::string& FileName,
                                            std::string& NewFileName, TOverwriteMode& OverwriteMode)>;
using TGetPasswordEvent = std::function<void(TZipCommon* Sender, const std::string& FileName,
                                             std::string& Password, bool& TryAgain)>;
using TRenameFileEvent =
    std::function<void(TZipCommon* Sender, const std::string& FileName, std::string& NewFileName)>;
using TProgressEvent = std::function<void(TZipCommon* Sender, uint8_t ByFile, uint8_t ByArchive)>;
using TElapsedTimeEvent = std::function<void(TZipCommon* Sender, float ElapsedTime)>;
using TCorruptZipHeaderEvent =
    std::function<void(TZipCommon* Sender, THeaderTypeState HeadFlag, bool& Cancel)>;
using TNextVolumeEvent = std::function<void(TZipCommon* Sender, std::string& VolumeName, int VolumeID,
                                            bool FExists, bool& Cancel)>;
using TGetZipDiskEvent = std::function<void(TZipCommon* Sender, bool& Cancel)>;
using TGetZipNextDiskEvent =
    std::function<void(TZipCommon* Sender, const std::string& VolumeName, bool& Cancel)>;

// percent(total, done): 0 for a zero total, else done*100/total rounded half to even, 0..100.
uint8_t Percent(uint64_t total, uint64_t done);

class TZipCommon : public TRegisterArkwend {
 public:
  TZipCommon();
  ~TZipCommon() override;

  // ---- events
  TNotifyEvent OnActivate, OnDeactivate;
  TBeginEvent OnBegin;
  TEndEvent OnEnd;
  TErrorEvent OnError;
  TFileExistsEvent OnFileExists;
  TGetPasswordEvent OnGetPassword;
  TRenameFileEvent OnRenameFile;
  TProgressEvent OnProgress;
  TElapsedTimeEvent OnElapsedTime;
  TCorruptZipHeaderEvent OnCorruptZipHeader;
  TNextVolumeEvent OnNextVolume;
  TGetZipDiskEvent OnGetZipFirstDisk, OnGetZipLastDisk;
  TGetZipNextDiskEvent OnGetZipNextDisk;

  // ---- host services (callbacks instead of the platform's message loop and boxes)
  std::function<void()> ProcessMessages;
  TMessageBoxFn MessageBox;
  std::string ApplicationTitle;

  // ---- plain properties
  bool ConfirmOverwrites = false;
  bool CreateStoredDirs = false;
  TCpuType CpuType = cptAuto;
  TDateAttribute DateAttribute = daFileDate;
  std::vector<std::string> FileSpec;
  TOverwriteMode OverwriteMode = omOverwrite;
  int PasswordAttempts = 3;
  std::vector<std::string> Passwords;
  bool RecurseDirs = true;
  bool RestoreFileAttr = true;
  bool TranslateOemChar = true;
  bool UseStoredDirs = true;

  std::string GetExtractDir() const { return FExtractDir; }
  // A non-empty value gets '\' separators and a trailing '\'; empty means the archive's folder.
  void SetExtractDir(const std::string& dir);
  int GetZipCmntBufSize() const { return FZipCmntBufSize; }
  void SetZipCmntBufSize(int v);  // clamped to 2000..32767

  // ---- cancel
  virtual bool GetCancel() const { return FCancel; }
  // Setting true when it was false also reports 25443.
  virtual void SetCancel(bool v);

  // ---- read and write callbacks of the decoders
  // Reads up to n bytes from the archive stream (a read error counts as 0), deciphers them
  // with `cipher` when given, updates the running CRC when asked. Returns the count.
  // Reads the current volume only; NextVolumeStream below switches volumes.
  virtual int64_t ReadBlock(uint8_t* buf, int64_t n, IDecipher* cipher, bool updateCrc);
  // Deciphers with `cipher` when given, writes to the current output, updates the running
  // CRC over the written bytes. Disk full: files written := 0 and 25160 is raised. A short
  // write: files written - 1 (not below 0) and 25136 reported. Returns the count written.
  virtual int64_t WriteBlock(uint8_t* buf, int64_t n, IDecipher* cipher);
  // Output path of a stored name (ExtractDir, UseStoredDirs): OutputFolder + OutputRelative.
  virtual std::string BuildOutputName(const std::string& storedName);
  // ExtractDir (the archive's folder, else the current one, when empty), rooted, ending in '\'.
  std::string OutputFolder();
  // The part of an output path below OutputFolder: the cleaned stored folders and the file
  // name, or the file name alone without UseStoredDirs. Only the ASCII '\', '/', ':' and '.'
  // are looked at, so it serves a name in the system code page and one in UTF-8 alike.
  std::string OutputRelative(const std::string& storedName) const;

  // ---- errors
  virtual void ReportError(const std::string& FileName, const std::string& ExtendedMsg,
                           const std::string& VolumeID, int ECode);
  // Reports, then raises E_RAISE with the code's text unless Cancel got set.
  virtual void RaiseArchiveError(const std::string& FileName, const std::string& ExtendedMsg,
                                 const std::string& VolumeID, int ECode);

  // ---- progress: called by the decoders after each output flush
  void ReportProgress(uint64_t archiveTotal, uint64_t fileTotal, uint64_t fileDone);
  void PumpMessages();

  // ---- split volumes: opens the volume after `number` of a set of `count` as the archive
  // stream (asking OnNextVolume). On failure reports 25443 (cancelled) or 25235.
  bool NextVolume(int number, int count);
  // The next volume (atZipMV) or disk (atZipDS) opened as ArchiveStream at its start, for
  // entry data that continue past the end of the current one; nullptr when none can be had.
  TArcStream* NextVolumeStream();

  // ---- state shared with the extraction
  std::unique_ptr<TArcStream> ArchiveStream;  // the open archive or current volume
  std::string CurrentVolumePath;
  int32_t CurrentVolume = -1;  // 1-based number of the open volume; -1 at start
  int VolumeCount() const { return int(EndThisDisk()) + 1; }
  bool LocalHeaderMode = false;
  // Standard CRC-32 of what WriteBlock wrote for the current entry (0 before the first byte);
  // the CRC check accepts it or its complement.
  uint32_t RunningCrc = 0;
  std::unique_ptr<TOutFile> Output;  // output of the current entry
  int FilesWritten = 0;
  uint64_t TotalPacked = 0, TotalUnpacked = 0, BytesToDo = 0;
  int32_t NewestDate = 0;  // DOS date-time
  std::string OutputName, StoredName, CurrentPassword;
  TakwTimer Timer;
  // Asks for and verifies the disks of a spanned set (atZipDS).
  std::unique_ptr<TDiskSpannObj> DiskSpann;

 protected:
  friend class TDiskSpannObj;
  TArcType CheckSpannedSet() override;

  bool FCancel = false;
  std::string FExtractDir;
  int FZipCmntBufSize = 0;
};

class TCustomDClass : public TZipCommon {
 public:
  TCustomDClass();
  ~TCustomDClass() override;

  void SetArchiveFile(const std::string& path) override;
  // Extracts the entries that the masks select; returns the number of files written.
  // Opens the archive, resets the counters, fires OnActivate, runs ExtractIt, fires
  // OnElapsedTime and OnDeactivate (also after an exception), restores ArchiveFile.
  int Extract();

  virtual void ExtractIt() {}
  virtual bool CheckPassword() { return false; }
  // Compares the stored CRC with the running value (or its complement) and fires OnEnd, or
  // reports 25151 without OnEnd. Fails while Cancel is set. Returns the verdict.
  virtual bool CheckCrc(uint32_t storedCrc, uint32_t runningCrc);
};

class TUnBase : public TCustomDClass {
 public:
  std::vector<std::string> ExcludeSpec;
  TExcludeFileEvent OnExcludeFile;

  // Whether an entry of that name is to be extracted (FileSpec, RecurseDirs, ExcludeSpec);
  // fires OnExcludeFile for an excluded name. May store changed masks back into FileSpec.
  bool IsSelected(const std::string& name);
};

}  // namespace akw
