/*
 * Runs an extraction around the format's own work: Extract opens the archive, clears the counters,
 * calls ExtractIt and reports the count of files written. ReadBlock and WriteBlock carry data from
 * ArchiveStream to Output and keep RunningCrc, while NextVolumeStream replaces ArchiveStream when
 * a set continues on another volume or disk. Errors pass through ReportError to the host's
 * OnError, and FCancel is the shared flag that turns them into cancellations. Paths are handled
 * with backslashes inside, so names are converted before they are split.
 */
#include "freshet/archive/akw_base.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "freshet/archive/akw_mask.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace akw {

namespace {

// Keeps the trailing backslash: "a\b.txt" gives "a\". Forward slashes do not count as separators,
// so a name without a backslash gives an empty string.
std::string DirOf(const std::string& path) {
  size_t p = path.find_last_of('\\');
  return p == std::string::npos ? "" : path.substr(0, p + 1);
}

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '\\') s.push_back('\\');
  return s;
}

// Drops empty, "." and ".." components so that a stored name cannot climb out of the
// extraction folder.
std::string CleanRelative(const std::string& rel) {
  // Components are dropped, not resolved: "a\..\b\" becomes "a\b\", not "b\". Doubled and leading
  // separators vanish too, because they give empty parts.
  std::string out, part;
  auto flush = [&](bool sep) {
    if (!part.empty() && part != "." && part != "..") {
      out += part;
      if (sep) out.push_back('\\');
    }
    part.clear();
  };
  for (char c : rel) {
    if (c == '\\')
      flush(true);
    else
      part.push_back(c);
  }
  flush(false);
  return out;
}

}  // namespace

// ---- TakwTimer

uint64_t TakwTimer::Now() const { return plat::GetTickCount64(); }

void TakwTimer::Start() {
  elapsed_ = 0;
  start_ = Now();
  running_ = true;
  paused_ = false;
}

void TakwTimer::Stop() {
  if (!running_) return;
  // The clock counts milliseconds; the result is in seconds.
  elapsed_ = float(double(Now() - start_) / 1000.0);
  running_ = false;
  paused_ = false;
}

void TakwTimer::Pause() {
  if (!running_) return;
  pause_ = Now();
  paused_ = true;
}

void TakwTimer::Resume() {
  if (!running_ || !paused_) return;
  // Moving the start forward by the length of the pause hides it from Stop. Started at 1000,
  // paused at 3000 and resumed at 8000, the start becomes 6000; a stop at 9000 gives 3 seconds.
  start_ += Now() - pause_;
  paused_ = false;
}

// Rounds to the nearest percent, ties to the even number: 1 of 8 is 12.5 and gives 12, 3 of 8 is
// 37.5 and gives 38. So 100 can appear before the end, as for 999 of 1000.
uint8_t Percent(uint64_t total, uint64_t done) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  // 128 bits, since done * 100 can overflow 64 bits for large sizes.
  const unsigned __int128 num = (unsigned __int128)done * 100;
  uint64_t q = uint64_t(num / total), r = uint64_t(num % total);
  const unsigned __int128 twice = (unsigned __int128)r * 2;
  if (twice > total || (twice == total && (q & 1))) ++q;
  return uint8_t(std::min<uint64_t>(q, 100));
}

// ---- TZipCommon

TZipCommon::TZipCommon() {
  // The callbacks capture this, so they are valid only while this object lives at the same
  // address.
  DiskManager.Context = this;
  DiskManager.ReportError = [this](const std::string& f, const std::string& x, const std::string& v, int c) {
    ReportError(f, x, v, c);
  };
  // The drive's boxes go to the component's host, under the application's title.
  DiskManager.MessageBox = [this](const std::string& cap, const std::string& text, bool rc) {
    // With no host to ask, a box that offers Cancel counts as cancelled and a plain one as
    // acknowledged.
    if (!MessageBox) return rc ? TMsgBoxResult::Cancel : TMsgBoxResult::OK;
    return MessageBox(ApplicationTitle.empty() ? cap : ApplicationTitle, text, rc);
  };
  DiskSpann = std::make_unique<TDiskSpannObj>(this);
}

TZipCommon::~TZipCommon() = default;

void TZipCommon::SetExtractDir(const std::string& dir) {
  if (!dir.empty()) {
    FExtractDir = dir;
    std::replace(FExtractDir.begin(), FExtractDir.end(), '/', '\\');
    FExtractDir = WithSlash(FExtractDir);
  } else {
    // Uses the archive name known at this moment. If that gives nothing either, the folder stays
    // empty and OutputFolder settles it on first use.
    FExtractDir = FArchiveFile.empty() ? "" : WithSlash(DirOf(FArchiveFile));
  }
}

void TZipCommon::SetZipCmntBufSize(int v) { FZipCmntBufSize = std::clamp(v, 2000, 32767); }

void TZipCommon::SetCancel(bool v) {
  const bool was = FCancel;
  FCancel = v;
  // Only the change reports: an OnError handler that sets Cancel would otherwise recurse.
  if (v && !was) ReportError(OutputName, "", FArchiveFile, errUserCanceled);
}

void TZipCommon::ReportError(const std::string& FileName, const std::string& ExtendedMsg,
                             const std::string& VolumeID, int ECode) {
  // The timer stands still while the handler runs, so time spent in a message box is not counted.
  // It must resume on the throwing path as well.
  Timer.Pause();
  if (FCancel) ECode = errUserCanceled;
  if (OnError) {
    try {
      OnError(this, FileName, ExtendedMsg, VolumeID, ECode);
    } catch (...) {
      Timer.Resume();
      throw;
    }
  }
  Timer.Resume();
}

void TZipCommon::RaiseArchiveError(const std::string& FileName, const std::string& ExtendedMsg,
                                   const std::string& VolumeID, int ECode) {
  ReportError(FileName, ExtendedMsg, VolumeID, ECode);
  // FCancel is tested after the handler ran, so a handler that cancels turns the throw into a
  // normal return. Callers need a valid path after this call, as WriteBlock has.
  if (!FCancel) throw E_RAISE(ECode);
}

void TZipCommon::PumpMessages() {
  if (ProcessMessages) ProcessMessages();
}

void TZipCommon::ReportProgress(uint64_t archiveTotal, uint64_t fileTotal, uint64_t fileDone) {
  try {
    const uint8_t byFile = Percent(fileTotal, fileDone);
    // The min keeps the subtraction from wrapping when BytesToDo exceeds the total. With a total
    // of 200 and 50 left, 150 are done, which is 75 percent.
    const uint8_t byArchive = Percent(archiveTotal, archiveTotal - std::min(BytesToDo, archiveTotal));
    PumpMessages();
    if (OnProgress) OnProgress(this, byFile, byArchive);
  } catch (...) {
  }
}

// Returns the bytes read, possibly fewer than n; 0 stands for a missing stream, a bad length, the
// end or a failure alike. Deciphering comes first, so the CRC covers the deciphered bytes.
int64_t TZipCommon::ReadBlock(uint8_t* buf, int64_t n, IDecipher* cipher, bool updateCrc) {
  if (!ArchiveStream || n <= 0) return 0;
  const int64_t got = ArchiveStream->ReadFull(buf, n);
  if (got <= 0) return 0;
  if (cipher) cipher->Decipher(buf, size_t(got));
  if (updateCrc) RunningCrc = uint32_t(crc32(RunningCrc, buf, uInt(got)));
  return got;
}

// Deciphers in place, so the caller's buffer changes. The CRC advances only after a complete
// write; a short or failed one returns the count written, with -1 raised to 0.
int64_t TZipCommon::WriteBlock(uint8_t* buf, int64_t n, IDecipher* cipher) {
  if (n <= 0) return 0;
  if (cipher) cipher->Decipher(buf, size_t(n));
  const int64_t w = Output ? Output->Write(buf, n) : -1;
  if (w == n) {
    RunningCrc = uint32_t(crc32(RunningCrc, buf, uInt(n)));
    return w;
  }
  if (Output && Output->LastError() == ENOSPC) {
    // A full disk sets the result of the whole run to 0 and throws unless cancelled; other write
    // errors below take off one file and return.
    FilesWritten = 0;
    RaiseArchiveError(FArchiveFile, OutputName, "0", errDiskFull);
    return std::max<int64_t>(w, 0);
  }
  if (FilesWritten > 0) --FilesWritten;
  ReportError(OutputName, "", FArchiveFile, errWriteFile);
  return std::max<int64_t>(w, 0);
}

std::string TZipCommon::OutputFolder() {
  if (FExtractDir.empty()) {
    // The folder found here is stored in FExtractDir, so later calls reuse it.
    FExtractDir = WithSlash(DirOf(FArchiveFile));
    if (FExtractDir.empty()) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) {
        FExtractDir = cwd;
        std::replace(FExtractDir.begin(), FExtractDir.end(), '/', '\\');
        FExtractDir = WithSlash(FExtractDir);
      }
    }
  }
  std::string dir = WithSlash(FExtractDir);
  if (dir.find(':') == std::string::npos && (dir.empty() || dir[0] != '\\')) dir.insert(0, "\\");
  return dir;
}

std::string TZipCommon::OutputRelative(const std::string& storedName) const {
  std::string n = storedName;
  std::replace(n.begin(), n.end(), '/', '\\');
  std::string dir;
  if (UseStoredDirs) {
    if (n.find(':') != std::string::npos) {
      // A separator right after the colon goes with the drive: "C:\dir\a.txt" becomes "dir\a.txt",
      // and "C:a.txt" becomes "a.txt".
      size_t firstSep = n.find('\\');
      n.erase(0, std::min(n.size(), size_t(firstSep == 2 ? 3 : 2)));
    }
    dir = CleanRelative(DirOf(n));
  }
  std::string file = n.substr(n.find_last_of('\\') == std::string::npos ? 0 : n.find_last_of('\\') + 1);
  // The file part does not pass through CleanRelative, so dot names are removed here; the result
  // is then just the folder.
  if (file == "." || file == "..") file.clear();
  return WithSlash(dir) + file;
}

std::string TZipCommon::BuildOutputName(const std::string& storedName) {
  return OutputFolder() + OutputRelative(storedName);
}

bool TZipCommon::NextVolume(int number, int count) {
  // number is the volume just finished. Extract starts CurrentVolume at -1, so the first request
  // is for volume 0.
  const int n = number + 1;
  std::string name = SplitVolumeName(FArchiveFile, n, count);
  CurrentVolumePath = name;
  if (!OnNextVolume) {
    // Reported before FCancel is set, since ReportError would otherwise replace the code with
    // errUserCanceled.
    ReportError(OutputName, "OnNextVolume", FArchiveFile, errEventMissing);
    FCancel = true;
    return false;
  }
  // Raw pointers taken from ArchiveStream end here; callers must use the one NextVolumeStream
  // returns.
  ArchiveStream.reset();
  // Without a central directory the number of volumes is unknown: the walk goes through
  // the numbered volumes, never the archive file itself.
  if (LocalHeaderMode && EqualsNoCase(name, FArchiveFile)) name = SplitVolumeName(FArchiveFile, n, INT_MAX);
  for (;;) {
    // Cancel starts true: a handler that cannot supply the volume ends the wait by leaving it.
    bool cancel = true;
    OnNextVolume(this, name, n, plat::FileExists(name), cancel);
    if (cancel) {
      // Set directly instead of through SetCancel, so the cancellation is reported once, below the
      // loop.
      FCancel = true;
      break;
    }
    if (plat::FileExists(name)) break;
  }
  if (FCancel) {
    ReportError(OutputName, "", name, errUserCanceled);
    return false;
  }
  CurrentVolumePath = name;
  ArchiveStream = TFileStream::Open(name);
  if (!ArchiveStream) {
    ReportError(OutputName, "", name, errOpenFile);
    return false;
  }
  // Advances only after the volume opened, so a failed attempt leaves the old number.
  CurrentVolume = n;
  return true;
}

TArcStream* TZipCommon::NextVolumeStream() {
  if (FCancel) return nullptr;
  if (FArcType == atZipMV) {
    // Past the last volume (the archive file itself) there is nothing more to read.
    if (CurrentVolume >= VolumeCount() || !NextVolume(CurrentVolume, VolumeCount())) return nullptr;
  } else if (FArcType == atZipDS) {
    // A continuation disk holds no header at its start: its label decides.
    if (!DiskSpann->GetDisk(ArchiveStream, INT64_MAX / 4)) return nullptr;
  } else {
    return nullptr;
  }
  if (!ArchiveStream || !ArchiveStream->Seek(0)) return nullptr;
  return ArchiveStream.get();
}

TArcType TZipCommon::CheckSpannedSet() { return TRegisterArkwend::CheckSpannedSet(); }

// ---- TCustomDClass

TCustomDClass::TCustomDClass() = default;
TCustomDClass::~TCustomDClass() = default;

void TCustomDClass::SetArchiveFile(const std::string& path) { TZipCommon::SetArchiveFile(path); }

int TCustomDClass::Extract() {
  try {
    if (FArchiveFile.empty()) {
      ReportError("", "", "", errFileNotFound);
      return 0;
    }
    if (IsZipSet(FArcType) && !DiskManager.ExamineDrive(FArchiveFile)) return 0;
    ArchiveStream = TFileStream::Open(FArchiveFile);
    if (!ArchiveStream) {
      ReportError(FArchiveFile, "", FArchiveFile, errOpenFile);
      return 0;
    }
    FCancel = false;
    FilesWritten = 0;
    TotalPacked = TotalUnpacked = BytesToDo = 0;
    NewestDate = 0;
    CurrentVolume = -1;
    if (CpuType == cpt80486) CpuType = cptAuto;
    CurrentVolumePath = FArchiveFile;
    LocalHeaderMode = false;
    DiskSpann->DiskCounter = 0;

    // Handlers and ExtractIt run with FArchiveFile open to change; the caller's name is put back
    // afterwards.
    const std::string remembered = FArchiveFile;
    try {
      if (OnActivate) OnActivate(this);
      if (OnElapsedTime) Timer.Start();
      OutputName.clear();
      ExtractIt();
    } catch (...) {
    }
    try {
      if (OnElapsedTime) {
        Timer.Stop();
        OnElapsedTime(this, Timer.Elapsed());
      }
      if (OnDeactivate) OnDeactivate(this);
    } catch (...) {
    }
    FArchiveFile = remembered;
    Output.reset();
    ArchiveStream.reset();
    return FilesWritten;
  } catch (...) {
    Output.reset();
    ArchiveStream.reset();
    return FilesWritten;
  }
}

bool TCustomDClass::CheckCrc(uint32_t storedCrc, uint32_t runningCrc) {
  // Either form of the CRC passes, inverted or not: a stored 0x12345678 accepts 0x12345678 and
  // 0xEDCBA987. A cancelled run fails whatever the values.
  const bool pass = !FCancel && (storedCrc == runningCrc || storedCrc == ~runningCrc);
  // When OnEnd is set it receives the verdict and no CRC error is reported; OnError is the
  // fallback.
  if (OnEnd)
    OnEnd(this, OutputName, pass);
  else if (!pass && OnError)
    ReportError(OutputName, "", FArchiveFile, errCrcCheck);
  return pass;
}

bool TUnBase::IsSelected(const std::string& name) {
  // The akw:: prefix picks the free function; without it the name would find this member.
  return akw::IsSelected(name, FileSpec, RecurseDirs, ExcludeSpec, [this](const std::string& n) {
    if (OnExcludeFile) OnExcludeFile(this, n);
  });
}

}  // namespace akw
