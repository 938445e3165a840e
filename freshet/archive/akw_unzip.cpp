#include "freshet/archive/akw_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>

#include "freshet/archive/akw_inflate.h"
#include "freshet/archive/akw_legacy.h"
#include "freshet/archive/akw_zipcrypto.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace akw {

namespace {

constexpr size_t kChunk = 32768;
constexpr size_t kMaxName = 255;
constexpr uint16_t kUtf8NameFlag = 0x0800;  // general purpose bit 11: name and comment in UTF-8

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string FilePart(const std::string& n) {
  size_t p = n.find_last_of('\\');
  return p == std::string::npos ? n : n.substr(p + 1);
}

std::string DirPart(const std::string& n) {
  size_t p = n.find_last_of('\\');
  return p == std::string::npos ? std::string() : n.substr(0, p + 1);
}

// Folder part of a native path ("." for a bare name, "/" for the root).
std::string NativeParentOf(const std::string& native) {
  const size_t p = native.find_last_of('/');
  return p == std::string::npos ? std::string(".") : p == 0 ? std::string("/") : native.substr(0, p);
}

constexpr const char* kBadNameMsg = "File name not valid in its code page";
constexpr const char* kNoDirectoryMsg = "No central directory";
constexpr const char* kHeadersDifferMsg = "Local header differs from central directory";

// Whether an entry's local header says something else than its central header. Values a
// local header may leave open (0, or everything behind a data descriptor) are not compared.
bool HeadersDisagree(const TUnBaseHeaderObj& central, const TZipEntryValues& local,
                     const std::string& localName) {
  const TZipEntryValues& c = central.Values;
  if (localName != central.Name || local.Method != c.Method || (local.Flags & 1) != (c.Flags & 1))
    return true;
  if (local.Flags & 8) return false;
  auto differs = [](uint64_t l, uint64_t v) { return l != 0 && l != v; };
  return differs(local.CompressedSize, c.CompressedSize) ||
         differs(local.UncompressedSize, c.UncompressedSize) || differs(local.Crc, c.Crc);
}

// Creates a folder and its missing parents (a path in the system code page).
bool ForceDirectories(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  return d.empty() || plat::ForceDirectories(d);
}

// DOS date-time (local time) to a time_t; -1 when it is not a date.
time_t DosToTime(uint32_t dt) {
  struct tm tm {};
  tm.tm_year = int((dt >> 25) & 0x7F) + 80;
  tm.tm_mon = int((dt >> 21) & 0x0F) - 1;
  tm.tm_mday = int((dt >> 16) & 0x1F);
  tm.tm_hour = int((dt >> 11) & 0x1F);
  tm.tm_min = int((dt >> 5) & 0x3F);
  tm.tm_sec = int(dt & 0x1F) * 2;
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return time_t(-1);
  return mktime(&tm);
}

// Pauses the elapsed-time count for a scope.
class TTimerPause {
 public:
  explicit TTimerPause(TakwTimer& t) : t_(t) { t_.Pause(); }
  ~TTimerPause() { t_.Resume(); }

 private:
  TakwTimer& t_;
};

// Fields of a local header (30 bytes) in file order.
void LocalFields(const uint8_t* h, TZipEntryValues& v) {
  v.Flags = GetLE16(h + 6);
  v.Method = GetLE16(h + 8);
  v.DosDateTime = GetLE32(h + 10);
  v.Crc = GetLE32(h + 14);
  v.CompressedSize = GetLE32(h + 18);
  v.UncompressedSize = GetLE32(h + 22);
}

// Reads a local (30-byte) or central (46-byte) header at pos with its name and extra field,
// deciphering the body and name of a header-enciphered record. False when the record is not
// there whole or does not carry the signature.
bool ReadHeaderRecord(TArcStream& s, int64_t pos, bool central, uint8_t* h, std::vector<uint8_t>& name,
                      std::vector<uint8_t>& extra) {
  const int size = central ? kCentralHeaderSize : kLocalHeaderSize;
  if (s.ReadAt(pos, h, size) != size || !(central ? IsCentralHeaderSig(h) : IsLocalHeaderSig(h)))
    return false;
  const bool enciphered = IsEncipheredHeaderSig(h);
  TZipCrypto keys;
  if (enciphered) keys = DecipherHeaderBody(h + 4, size_t(size - 4));
  const uint16_t nl = GetLE16(h + (central ? 28 : 26)), xl = GetLE16(h + (central ? 30 : 28));
  name.resize(nl);
  extra.resize(xl);
  if (s.ReadFull(name.data(), nl) != nl) return false;
  if (enciphered) keys.Decipher(name.data(), nl);
  return s.ReadFull(extra.data(), xl) == xl;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Extra fields and names

void ParseZipExtra(const uint8_t* p, size_t len, bool central, TZipEntryValues& v) {
  uint16_t hiC = 0, hiU = 0, hiOff = 0;
  bool zip64U = false, zip64C = false, zip64Off = false;
  uint64_t u64 = 0, c64 = 0, off64 = 0;
  size_t pos = 0;
  while (len - pos >= 4) {
    uint16_t tag = GetLE16(p + pos), size = GetLE16(p + pos + 2);
    pos += 4;
    if (size > len - pos) break;  // claims more than is left
    const uint8_t* body = p + pos;
    switch (tag) {
      case 0x0001: {
        // Only the fields whose header value is all ones are present, in this order.
        size_t q = 0;
        if (v.UncompressedSize == 0xFFFFFFFFu && q + 8 <= size) {
          u64 = GetLE64(body + q);
          zip64U = true;
          q += 8;
        }
        if (v.CompressedSize == 0xFFFFFFFFu && q + 8 <= size) {
          c64 = GetLE64(body + q);
          zip64C = true;
          q += 8;
        }
        if (central && v.LocalOffset == 0xFFFFFFFFu && q + 8 <= size) {
          off64 = GetLE64(body + q);
          zip64Off = true;
        }
        break;
      }
      case 0x0017:
        v.StrongEncryption = true;
        break;
      case 0x0064:
        if (size >= 4) {
          hiC = GetLE16(body);
          hiU = GetLE16(body + 2);
        }
        if (central && size >= 6) hiOff = GetLE16(body + 4);
        break;
      case kAesExtraTag:
        v.HasAes = true;
        v.BadAes = !ParseAesExtraField(body, size, v.Aes);
        break;
      default:
        break;
    }
    pos += size;
  }
  if (zip64U)
    v.UncompressedSize = u64;
  else
    v.UncompressedSize |= uint64_t(hiU) << 32;
  if (zip64C)
    v.CompressedSize = c64;
  else
    v.CompressedSize |= uint64_t(hiC) << 32;
  if (central) {
    if (zip64Off)
      v.LocalOffset = off64;
    else
      v.LocalOffset |= uint64_t(hiOff) << 32;
  }
}

bool NameLeavesExtractDir(const std::string& storedName, bool useStoredDirs) {
  std::string n = storedName;
  std::replace(n.begin(), n.end(), '/', '\\');
  if (useStoredDirs) {
    if (n.find(':') != std::string::npos) {
      size_t firstSep = n.find('\\');
      n.erase(0, std::min(n.size(), size_t(firstSep == 2 ? 3 : 2)));
    } else if (!n.empty() && n[0] == '\\') {
      n.erase(0, 1);
    }
  } else {
    n = FilePart(n);
  }
  if (n.find('\0') != std::string::npos) return true;  // cut short on disk: another path
  if (!n.empty() && n[0] == '\\') return true;         // still rooted (\\server\share)
  if (n.find(':') != std::string::npos) return true;   // another drive, or a stream name
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('\\', start);
    if (end == std::string::npos) end = n.size();
    if (n.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

TEntryName TUnZip::NameFrom(const uint8_t* raw, size_t n, uint16_t flags) const {
  const std::string bytes(reinterpret_cast<const char*>(raw), n);
  TEntryName name;
  if (flags & kUtf8NameFlag) {
    // On disk as it stands. Events see it in the system code page, as far as that holds it.
    name.Disk = bytes;
    name.Valid = ValidUtf8(bytes);
    if (!plat::Utf8ToGbk(bytes, name.Text)) name.Text = plat::Utf8ToGbkLossy(bytes);
  } else {
    // The OEM and ANSI code pages of this system are both GBK, so the OEM translation leaves
    // the bytes as they are; the disk gets them converted once.
    name.Text = bytes;
    name.Valid = plat::GbkToUtf8(bytes, name.Disk);
  }
  std::replace(name.Text.begin(), name.Text.end(), '/', '\\');
  std::replace(name.Disk.begin(), name.Disk.end(), '/', '\\');
  return name;
}

std::string TUnZip::OutputNativeOf(const std::string& diskName) {
  const std::string folderText = OutputFolder();
  if (folderText != folderText_) {
    // The same for every entry of an extraction: converted once.
    folderNative_.clear();
    if (!plat::ToNativePath(folderText, folderNative_)) return {};
    if (!folderNative_.empty() && folderNative_.back() != '/') folderNative_.push_back('/');
    folderText_ = folderText;
  }
  std::string rel = OutputRelative(diskName), native;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (!plat::ResolveNativeCase(folderNative_ + rel, native, &outputExists_)) return {};
  return native;
}

void TUnZip::RenameOutput(const std::string& outputName) {
  OutputName = outputName;
  outputNative_ = plat::OsPath(outputName);
  outputExists_ = true;  // not known: looked at where it matters
}

std::string TUnZip::VolumeId() const { return CurrentVolumePath.empty() ? FArchiveFile : CurrentVolumePath; }

// ---------------------------------------------------------------------------------------------
// The read chain of one entry: the archive stream (continuing on the next volume of a set),
// then the entry's cipher.

namespace {

class CEntrySource final : public IByteSource {
 public:
  CEntrySource(TZipCommon& c, uint64_t size, IDecipher* cipher, TakwAES* aes)
      : c_(c), left_(size), cipher_(cipher), aes_(aes) {}
  size_t Read(uint8_t* buf, size_t n) override {
    size_t want = size_t(std::min<uint64_t>(std::min(n, kChunk), left_));
    if (want == 0 || c_.GetCancel()) return 0;
    int64_t got = c_.ReadBlock(buf, int64_t(want), cipher_, false);
    if (got <= 0 && IsZipSet(c_.GetArcType())) {
      // The data go on at the start of the next volume or disk.
      if (!c_.NextVolumeStream()) return 0;
      if (aes_) aes_->SetStream(c_.ArchiveStream.get());
      got = c_.ReadBlock(buf, int64_t(want), cipher_, false);
    }
    if (got <= 0) return 0;
    left_ -= uint64_t(got);
    return size_t(got);
  }
  uint64_t Left() const { return left_; }

 private:
  TZipCommon& c_;
  uint64_t left_;
  IDecipher* cipher_;
  TakwAES* aes_;
};

// Output of the decoders: WriteBlock (file, CRC), remaining counters, progress, cancel.
// A raised error (disk full) is kept and the decode told to stop.
class CEntrySink final : public IByteSink {
 public:
  CEntrySink(TZipCommon& c, uint64_t size) : c_(c), size_(size) {}
  int Write(const uint8_t* d, size_t n) override {
    int64_t w;
    try {
      w = c_.WriteBlock(const_cast<uint8_t*>(d), int64_t(n), nullptr);
    } catch (const E_RAISE& e) {
      raised = e.Code();
      return kDecodeWriteFailed;
    }
    done += n;
    c_.BytesToDo -= std::min<uint64_t>(c_.BytesToDo, n);
    c_.ReportProgress(c_.TotalUnpacked, size_, done);
    if (w != int64_t(n)) {
      writeFailed = true;
      return kDecodeWriteFailed;
    }
    return c_.GetCancel() ? kDecodeCancelled : kDecodeOk;
  }
  uint64_t done = 0;
  int raised = 0;
  bool writeFailed = false;

 private:
  TZipCommon& c_;
  uint64_t size_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct TUnZip::Entry {
  TZipEntryValues v;        // values used for the extraction
  uint16_t localFlags = 0;  // the password test uses the local header's flags, time, CRC
  uint32_t localTime = 0, localCrc = 0;
  int64_t dataStart = 0;
  int64_t localSpanEnd = 0;
  TEncryptionKind kind = ekNone;
  std::unique_ptr<TakwAES> aes;
  TZipCrypto zc;
  uint8_t tradHeader[12] = {};
  bool tradHeaderRead = false;
  bool failed = false;      // the entry must not be kept
  bool countTaken = false;  // the count of files written was already lowered for it
  bool headersDisagree = false;
};

TUnZip::TUnZip() = default;
TUnZip::~TUnZip() = default;

void TUnZip::ExtractIt() {
  try {
    skipEncrypted_ = false;
    rescanDelta_ = 0;
    lastDate_.reset();
    if (FArcType == atZipDS) {
      DiskSpann->DiskCounter = 0;
      if (!DiskSpann->GetDisk(ArchiveStream, 0)) return;
    }
    std::vector<TUnBaseHeaderObj> list;
    if (FoundHeaders == THeaderTypeState{htLocal}) {
      LocalHeaderMode = true;
      if (OnCorruptZipHeader) {
        bool cancel = true;
        OnCorruptZipHeader(this, FoundHeaders, cancel);
        if (cancel) return;
      }
      // No end record, or no central directory where it points: what the local headers hold
      // is extracted all the same, and the damage is said, so that a cut download is not
      // taken for a whole one. A volume of a set has no end record of its own.
      if (!IsZipSet(FArcType)) ReportError("", kNoDirectoryMsg, VolumeId(), errDamagedArchive);
      if (WalkLocal(list)) ExtractList(list);
    } else {
      if (WalkCentral(list) && !list.empty()) ExtractList(list);
    }
  } catch (...) {
  }
  Output.reset();
}

void TUnZip::AddSelected(std::vector<TUnBaseHeaderObj>& list, const TUnBaseHeaderObj& obj) {
  const TZipEntryValues& v = obj.Values;
  list.push_back(obj);
  if (int32_t(v.DosDateTime) > NewestDate) NewestDate = int32_t(v.DosDateTime);
  // Progress counts an encrypted entry without its header (or salt and verifier).
  uint64_t packed = v.CompressedSize;
  if (v.Flags & 1) {
    uint64_t over = v.HasAes && !v.BadAes ? uint64_t(AesSaltBytes(v.Aes.Strength) + kAesVerifierBytes) : 12u;
    packed -= std::min(packed, over);
  }
  TotalPacked += packed;
  TotalUnpacked += v.UncompressedSize;
}

bool TUnZip::WalkCentral(std::vector<TUnBaseHeaderObj>& list) {
  if (!ArchiveStream || ArchiveStart < 0) return false;
  TTimerPause pause(Timer);
  int64_t pos = ArchiveStart;
  bool first = true;
  std::vector<uint8_t> name, extra;
  while (!FCancel) {
    uint8_t h[kCentralHeaderSize];
    if (!ReadHeaderRecord(*ArchiveStream, pos, true, h, name, extra)) break;
    const uint16_t nl = uint16_t(name.size()), xl = uint16_t(extra.size()), cl = GetLE16(h + 32);

    TUnBaseHeaderObj obj;
    TZipEntryValues& v = obj.Values;
    v.VersionMadeBy = GetLE16(h + 4);
    v.Flags = GetLE16(h + 8);
    v.Method = GetLE16(h + 10);
    v.DosDateTime = GetLE32(h + 12);
    v.Crc = GetLE32(h + 16);
    v.CompressedSize = GetLE32(h + 20);
    v.UncompressedSize = GetLE32(h + 24);
    v.DiskStart = GetLE16(h + 34);
    v.ExternalAttr = GetLE32(h + 38);
    v.LocalOffset = GetLE32(h + 42);
    ParseZipExtra(extra.data(), xl, true, v);
    const int64_t next = pos + kCentralHeaderSize + nl + xl + cl;

    const std::string n = NameFrom(name.data(), nl, v.Flags).Text;
    if (nl > kMaxName) {
      // Longer than any name the format's readers accept: refused whole.
      ReportError(n.substr(0, kMaxName), "", VolumeId(), errOpenFile);
    } else if (IsSelected(n)) {
      obj.ExternalAttr = v.ExternalAttr;
      obj.DiskNumber = v.DiskStart + (FArcType == atZipDS ? 1 : 0);
      obj.HasCentral = true;
      std::memcpy(obj.Central, h, kCentralHeaderSize);
      obj.Name = n;
      int64_t off =
          int64_t(std::min<uint64_t>(v.LocalOffset, uint64_t(INT64_MAX / 2))) + SfxAdjustment + rescanDelta_;
      bool ok = true;
      if (!IsZipSet(FArcType)) {
        uint8_t lh[kLocalHeaderSize];
        ok = ArchiveStream->ReadAt(off, lh, kLocalHeaderSize) == kLocalHeaderSize && IsLocalHeaderSig(lh);
        if (!ok && first) {
          // Data in front whose offsets were not adjusted: find the first local header
          // within 32 KiB after the offset tried.
          std::vector<uint8_t> buf(kChunk + kLocalHeaderSize);
          int64_t got = ArchiveStream->ReadAt(off + 1, buf.data(), int64_t(buf.size()));
          for (int64_t i = 0; i + kLocalHeaderSize <= got && i < int64_t(kChunk); ++i) {
            if (IsLocalHeaderSig(&buf[size_t(i)])) {
              rescanDelta_ = i + 1;
              off += rescanDelta_;
              ok = true;
              break;
            }
          }
        }
      }
      if (!ok) {
        ReportError(n, "", VolumeId(), errBadLocalOffset);
      } else {
        obj.LocalOffset = off;
        AddSelected(list, obj);
      }
    }
    first = false;
    if (FCancel) break;
    pos = next;
  }
  BytesToDo = TotalUnpacked;
  return true;
}

bool TUnZip::WalkLocal(std::vector<TUnBaseHeaderObj>& list) {
  if (!ArchiveStream) return false;
  TTimerPause pause(Timer);
  int64_t pos = std::max<int64_t>(ArchiveStart, 0);
  std::vector<uint8_t> name, extra;
  uint8_t h[kLocalHeaderSize];
  if (ArchiveStream->ReadAt(pos, h, 4) == 4 && IsSpanMarkerSig(h)) pos += 4;
  while (!FCancel) {
    if (!ReadHeaderRecord(*ArchiveStream, pos, false, h, name, extra)) break;
    const uint16_t nl = uint16_t(name.size()), xl = uint16_t(extra.size());
    TUnBaseHeaderObj obj;
    TZipEntryValues& v = obj.Values;
    LocalFields(h, v);
    ParseZipExtra(extra.data(), xl, false, v);
    // Sizes only in a trailing data descriptor: the next header cannot be found.
    if ((v.Flags & 8) && v.CompressedSize == 0) break;
    const std::string n = NameFrom(name.data(), nl, v.Flags).Text;
    if (nl > kMaxName) {
      ReportError(n.substr(0, kMaxName), "", VolumeId(), errOpenFile);
    } else if (!n.empty() && IsSelected(n)) {
      obj.ExternalAttr = 0;
      obj.DiskNumber = 1;
      obj.LocalOffset = pos;
      obj.Name = n;
      AddSelected(list, obj);
    }
    if (v.CompressedSize > uint64_t(INT64_MAX / 4)) break;
    pos += kLocalHeaderSize + nl + xl + int64_t(v.CompressedSize);
  }
  BytesToDo = TotalUnpacked;
  return true;
}

bool TUnZip::EnsureVolume(const TUnBaseHeaderObj& h, bool first) {
  if (FArcType == atZipDS) {
    if (!first) return true;
    DiskSpann->DiskCounter = uint16_t(h.DiskNumber + 1);
    return DiskSpann->GetDisk(ArchiveStream, h.LocalOffset);
  }
  if (FArcType == atZipMV && !LocalHeaderMode) {
    if (CurrentVolume == h.DiskNumber + 1) return true;
    if (CurrentVolume == -1 && h.DiskNumber + 1 >= VolumeCount()) {
      CurrentVolume = VolumeCount();  // the archive file itself is the last volume
      return true;
    }
    return NextVolume(h.DiskNumber, VolumeCount());
  }
  return true;
}

void TUnZip::ExtractList(std::vector<TUnBaseHeaderObj>& list) {
  // Spans of the entries extracted so far: entries whose data overlap are refused (the
  // overlapping-entry ZIP bomb).
  std::map<int64_t, int64_t> spans;
  bool first = true;
  for (const TUnBaseHeaderObj& h : list) {
    if (FCancel) break;
    if (!EnsureVolume(h, first)) break;
    first = false;
    Entry e;
    e.aes = std::make_unique<TakwAES>(ArchiveStream.get());
    cur_ = &e;
    Timer.Pause();
    bool ok = ReadLocal(h, e);
    Timer.Resume();
    if (!ok) {
      ReportError(h.Name, "", VolumeId(), errBadLocalOffset);
      BytesToDo -= std::min(BytesToDo, h.Values.UncompressedSize);
      cur_ = nullptr;
      continue;
    }
    if (!IsZipSet(FArcType)) {
      const int64_t start = h.LocalOffset, end = e.localSpanEnd;
      auto it = spans.upper_bound(start);
      bool overlap = (it != spans.end() && it->first < end);
      if (it != spans.begin() && std::prev(it)->second > start) overlap = true;
      if (overlap) {
        ReportError(h.Name, "", VolumeId(), errBadLocalOffset);
        BytesToDo -= std::min(BytesToDo, h.Values.UncompressedSize);
        cur_ = nullptr;
        continue;
      }
      spans[start] = end;
    }
    // Extracted as the headers say, but said: the archive is not what it claims to be.
    if (e.headersDisagree) ReportError(h.Name, kHeadersDifferMsg, VolumeId(), errDamagedArchive);
    ProcessEntry(h, e);
    cur_ = nullptr;
  }
}

bool TUnZip::ReadLocal(const TUnBaseHeaderObj& h, Entry& e) {
  if (!ArchiveStream) return false;
  uint8_t lh[kLocalHeaderSize];
  std::vector<uint8_t> name, extra;
  if (!ReadHeaderRecord(*ArchiveStream, h.LocalOffset, false, lh, name, extra)) return false;
  const uint16_t nl = uint16_t(name.size()), xl = uint16_t(extra.size());
  if (nl > kMaxName) return false;

  TZipEntryValues local;
  LocalFields(lh, local);
  ParseZipExtra(extra.data(), xl, false, local);

  e.v = h.HasCentral ? h.Values : local;
  // Name, extra-field values, date and CRC come from the local header; a local CRC of 0
  // (data descriptor) gives way to the central one.
  e.v.DosDateTime = local.DosDateTime;
  e.v.HasAes = local.HasAes || (h.HasCentral && h.Values.HasAes);
  e.v.BadAes = local.HasAes ? local.BadAes : e.v.BadAes;
  if (local.HasAes) e.v.Aes = local.Aes;
  e.v.StrongEncryption = local.StrongEncryption || e.v.StrongEncryption;
  if (!(local.Crc == 0 && e.v.CompressedSize != 0 && h.HasCentral)) e.v.Crc = local.Crc;
  e.localFlags = local.Flags;
  e.localTime = local.DosDateTime;
  e.localCrc = local.Crc;
  e.dataStart = h.LocalOffset + kLocalHeaderSize + nl + xl;
  e.localSpanEnd = e.dataStart + int64_t(std::min<uint64_t>(e.v.CompressedSize, uint64_t(INT64_MAX / 4)));
  stored_ = NameFrom(name.data(), nl, local.Flags);
  StoredName = stored_.Text;
  e.headersDisagree = h.HasCentral && HeadersDisagree(h, local, StoredName);
  return true;
}

bool TUnZip::BeginDecision(bool isDir) {
  if (isDir) return true;
  TTimerPause pause(Timer);
  bool extract = true;
  if (OnBegin) {
    if (OnRenameFile) {
      std::string nn = OutputName;
      OnRenameFile(this, OutputName, nn);
      if (!nn.empty() && nn != OutputName) {
        ForceDirectories(DirPart(nn));
        RenameOutput(nn);
      }
    }
    OnBegin(this, OutputName, FilesWritten + 1, extract);
  }
  if (FCancel || !extract) return false;
  struct stat st;
  auto exists = [&](const std::string& n) {
    return ::lstat((n == OutputName ? outputNative_ : plat::OsPath(n)).c_str(), &st) == 0;
  };
  if (ConfirmOverwrites) {
    OverwriteMode = omOverwrite;
    if (exists(OutputName)) {
      if (OnFileExists) {
        for (;;) {
          std::string nn;
          OnFileExists(this, OutputName, nn, OverwriteMode);
          if (nn.empty()) nn = OutputName;
          ForceDirectories(DirPart(nn));
          if (OverwriteMode == omOverwrite) {
            if (plat::CompareTextNoCase(nn, OutputName) != 0)
              RenameOutput(nn);
            else
              break;
          }
          if (FCancel || OverwriteMode == omSkip || !exists(OutputName)) break;
        }
        if (!FCancel && OverwriteMode == omOverwrite && exists(OutputName)) {
          if (S_ISDIR(st.st_mode)) {
            ReportError(OutputName, "", VolumeId(), errWriteFile);
            return false;
          }
          if (!(st.st_mode & S_IWUSR))
            ::chmod(outputNative_.c_str(), (st.st_mode & 07777) | S_IWUSR);  // native path
        }
      } else {
        ReportError(OutputName, "OnFileExists", VolumeId(), errEventMissing);
        OverwriteMode = omSkip;
      }
    }
    if (FCancel || OverwriteMode != omOverwrite || OutputName.empty()) return false;
  } else if (OverwriteMode != omOverwrite) {
    return false;
  }
  ++FilesWritten;
  return true;
}

// ---- passwords

bool TUnZip::TestTraditional(const std::string& password) {
  Entry& e = *cur_;
  if (!e.tradHeaderRead) return false;
  TZipCrypto z;
  z.InitKeys(password);
  uint8_t hdr[12];
  std::memcpy(hdr, e.tradHeader, 12);
  z.Decipher(hdr, 12);
  const uint8_t want = (e.localFlags & 8) ? uint8_t(e.localTime >> 8) : uint8_t(e.localCrc >> 24);
  if (hdr[11] != want) return false;
  e.zc = z;
  return true;
}

bool TUnZip::TestAes(const std::string& password) {
  Entry& e = *cur_;
  e.aes->SetStream(ArchiveStream.get());
  int64_t counter = 0;
  return e.aes->CheckPassword(password.data(), password.size(), e.v.Aes.Strength, counter);
}

bool TUnZip::TryCandidate(const std::string& password) {
  return cur_->kind == ekTraditional ? TestTraditional(password) : TestAes(password);
}

bool TUnZip::CheckPassword() {
  if (!cur_) return false;
  Entry& e = *cur_;
  if (e.kind == ekStrong) return false;
  TTimerPause pause(Timer);
  if (e.kind == ekTraditional) {
    e.tradHeaderRead = ArchiveStream && ArchiveStream->ReadAt(e.dataStart, e.tradHeader, 12) == 12;
    if (!e.tradHeaderRead) return false;
  } else if (ArchiveStream) {
    ArchiveStream->Seek(e.dataStart);
  }
  // No current password yet is not the empty password: tried first, "" would pass the traditional
  // one-byte check once in 256 entries and fail the right password in the list with a CRC error.
  if (!CurrentPassword.empty() && TryCandidate(CurrentPassword)) return true;
  for (const std::string& p : Passwords) {
    if (TryCandidate(p)) {
      CurrentPassword = p;
      return true;
    }
  }
  if (!OnGetPassword) {
    ReportError(OutputName, "OnGetPassword", VolumeId(), errEventMissing);
    return false;
  }
  for (int i = 0; i < PasswordAttempts && !FCancel; ++i) {
    std::string pw = CurrentPassword;
    bool tryAgain = true;
    OnGetPassword(this, OutputName, pw, tryAgain);
    if (!tryAgain) {
      ReportError(OutputName, "User canceled", VolumeId(), errInvalidPassword);
      return false;
    }
    if (TryCandidate(pw)) {
      CurrentPassword = pw;
      Passwords.insert(Passwords.begin(), pw);
      return true;
    }
    ReportError(OutputName, pw, VolumeId(), errInvalidPassword);
    CurrentPassword.clear();
  }
  return false;
}

// ---- one entry

void TUnZip::ProcessEntry(const TUnBaseHeaderObj& h, Entry& e) {
  OutputName = BuildOutputName(StoredName);
  outputNative_ = stored_.Valid ? OutputNativeOf(stored_.Disk) : std::string();
  const bool isJar = FArcType == atJar || FArcType == atJarExe;
  const bool trailingSep = !StoredName.empty() && StoredName.back() == '\\';
  const bool isDir = (h.ExternalAttr & 0x10) != 0 || trailingSep || (isJar && FilePart(StoredName).empty());
  const uint32_t stored = e.v.Crc;

  if (NameLeavesExtractDir(stored_.Disk, UseStoredDirs) || NameLeavesExtractDir(StoredName, UseStoredDirs)) {
    // Never written outside the extraction folder.
    ReportError(StoredName, "", VolumeId(), errOpenFile);
    BytesToDo -= std::min(BytesToDo, e.v.UncompressedSize);
    return;
  }
  if (!stored_.Valid || outputNative_.empty()) {
    // Bytes that are no text in the name's own code page: no name on disk would be the right one.
    ReportError(StoredName, kBadNameMsg, VolumeId(), errOpenFile);
    BytesToDo -= std::min(BytesToDo, e.v.UncompressedSize);
    return;
  }
  if (!BeginDecision(isDir)) {
    BytesToDo -= std::min(BytesToDo, e.v.UncompressedSize);
    return;
  }

  e.kind = ekNone;
  bool badAes = false;
  if (e.v.Flags & 1) {
    if (e.v.Flags & 0x40) {
      e.kind = ekStrong;
      skipEncrypted_ = true;
    } else if (e.v.HasAes) {
      badAes = e.v.BadAes;
      e.kind = badAes ? ekStrong : TEncryptionKind(e.v.Aes.Strength);
    } else {
      e.kind = ekTraditional;
    }
  }
  bool skip = false;
  if (!isDir && badAes) {
    // A field of another size, vendor or strength names no method this library can read.
    ReportError(StoredName, "", VolumeId(), errUnsupportedMethod);
    skip = true;
  }
  // Encrypted data shorter than its own header or salt, verifier and code: damaged, and no
  // password is asked for it.
  const uint64_t overhead = e.kind == ekTraditional ? 12u
                            : IsAesKind(e.kind)
                                ? uint64_t(AesSaltBytes(e.kind)) + kAesVerifierBytes + kAesAuthCodeBytes
                                : 0u;
  if (!isDir && e.kind != ekNone && e.v.CompressedSize < overhead) {
    ReportError(StoredName, "", VolumeId(), errCrcCheck);
    skip = true;
  }
  if (!skip && !isDir && e.kind != ekNone) {
    if (e.kind == ekStrong || skipEncrypted_)
      skip = true;
    else if (!CheckPassword()) {
      skipEncrypted_ = true;
      skip = true;
    }
  }

  uint32_t running = stored ^ 1u;  // a value the check never accepts
  if (isDir) {
    if (CreateStoredDirs) {
      if (plat::ForceNativeDirectories(outputNative_)) running = stored;
    } else {
      running = stored;
    }
    CheckCrc(stored, running);
    return;
  }
  if (skip) {
    if (FilesWritten > 0) --FilesWritten;
    BytesToDo -= std::min(BytesToDo, e.v.UncompressedSize);
    OutputName = StoredName;
    CheckCrc(stored, running);
    return;
  }

  // Write into a temporary file beside the output; it replaces the output only when good.
  const std::string nativeDir = NativeParentOf(outputNative_);
  // Unique, so that it can neither be an entry of the archive nor meet another extraction:
  // no name in the folder needs to be looked up for it.
  if (!pid_) pid_ = ::getpid();
  const std::string suffix = kPartialMarker + std::to_string(pid_) + "." + std::to_string(++partialCounter_);
  std::string nativeTemp = outputNative_ + suffix;
  if (nativeTemp.size() - nativeTemp.find_last_of('/') - 1 > NAME_MAX) {
    // A name near the file system's limit leaves no room for the suffix: the suffix alone
    // names the temporary file then.
    nativeTemp = nativeDir + "/" + suffix;
  }
  int err = 0;
  struct stat existing;
  if (!ConfirmOverwrites && outputExists_ && ::lstat(outputNative_.c_str(), &existing) == 0 &&  // native path
      S_ISREG(existing.st_mode) && !(existing.st_mode & S_IWUSR)) {
    // A read-only file is replaced only after an overwrite was confirmed.
    err = EACCES;
  } else {
    Output = TOutFile::CreateNative(nativeTemp, &err, true);
    if (!Output && err == ENOENT) {
      // The folder is new: made on demand, so a folder that is there costs nothing.
      err = plat::ForceNativeDirectories(nativeDir) ? 0 : ENOENT;
      if (!err) Output = TOutFile::CreateNative(nativeTemp, &err, true);
    }
    if (!Output && err == EEXIST && ::unlink(nativeTemp.c_str()) == 0) {  // native path
      plat::NoteNativeNameRemoved(nativeTemp);  // left by an earlier process of the same id
      Output = TOutFile::CreateNative(nativeTemp, &err, true);
    }
  }
  if (!Output) {
    ReportError(OutputName, "", VolumeId(), errOpenFile);
    BytesToDo -= std::min(BytesToDo, e.v.UncompressedSize);
    if (FilesWritten > 0) --FilesWritten;
    return;
  }
  // The temporary name is not announced to the folder's index: it is gone again (renamed or
  // removed) before anything is looked up there, and announcing the outcome restamps the index.
  // Whatever ends this entry from here on (a handler's exception too) takes the temporary
  // file along, and an entry that never got its verdict off the count of files written; once
  // renamed, nothing is left under the temporary name.
  struct TTempFile {
    const std::string& path;
    TUnZip& z;
    const Entry& e;
    bool settled = false;
    bool renamed = false;
    ~TTempFile() {
      if (!renamed && ::unlink(path.c_str()) == 0) plat::NoteNativeNameRemoved(path);  // native path
      if (!settled && !e.countTaken && z.FilesWritten > 0) --z.FilesWritten;
    }
  } temp{nativeTemp, *this, e};
  RunningCrc = 0;
  DecodeEntry(e);
  running = e.failed ? stored ^ 1u : RunningCrc;

  // Date, close, then keep or drop.
  time_t t = -1;
  if (DateAttribute == daSysDate) {
    t = time(nullptr);
  } else {
    // Entries of one archive mostly share few dates; the local time conversion is not cheap.
    const uint32_t dt = DateAttribute == daFileDate ? e.v.DosDateTime : uint32_t(NewestDate);
    if (!lastDate_ || lastDate_->first != dt) lastDate_.emplace(dt, DosToTime(dt));
    t = lastDate_->second;
  }
  if (t != time_t(-1)) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::futimens(Output->Fd(), ts);
  }
  if (!Output->Close()) {
    ReportError(OutputName, "", VolumeId(), errCloseFile);
    e.failed = true;
  }
  Output.reset();
  bool pass = !FCancel && !e.failed && (stored == running || stored == ~running);
  if (pass) {
    if (::rename(nativeTemp.c_str(), outputNative_.c_str()) != 0) {  // native path
      ReportError(OutputName, "", VolumeId(), errWriteFile);
      pass = false;
    } else {
      temp.renamed = true;
      plat::NoteNativeNameAdded(outputNative_);
      struct stat st;
      if (RestoreFileAttr && h.ExternalAttr != 0x20 && (h.ExternalAttr & 0x01) &&
          ::stat(outputNative_.c_str(), &st) == 0)                                          // native path
        ::chmod(outputNative_.c_str(), st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));  // native path
    }
  }
  if (!pass) {
    if (!e.countTaken && FilesWritten > 0) --FilesWritten;
    running = stored ^ 1u;
  }
  temp.settled = true;
  const bool okCrc = CheckCrc(stored, running);
  // A failed entry is always reported, also to a handler that only listens to OnError.
  if (!okCrc && OnEnd) ReportError(OutputName, "", VolumeId(), errCrcCheck);
}

void TUnZip::DecodeEntry(Entry& e) {
  uint64_t csize = e.v.CompressedSize;
  uint16_t method = e.v.Method;
  TakwAES* aes = nullptr;
  IDecipher* cipher = nullptr;
  if (e.kind == ekTraditional) {
    if (csize < 12) {
      e.failed = true;  // shorter than its encryption header: damaged
      return;
    }
    csize -= 12;
    ArchiveStream->Seek(e.dataStart + 12);
    cipher = &e.zc;
  } else if (IsAesKind(e.kind)) {
    const uint64_t over = uint64_t(AesSaltBytes(e.kind)) + kAesVerifierBytes + kAesAuthCodeBytes;
    if (csize < over) {
      e.failed = true;
      return;
    }
    csize -= over;
    aes = e.aes.get();
    cipher = aes;
    if (method == 99) method = e.v.Aes.Method;
  } else {
    ArchiveStream->Seek(e.dataStart);
  }

  CEntrySource src(*this, csize, cipher, aes);
  CEntrySink sink(*this, e.v.UncompressedSize);
  int r = kDecodeOk;
  int raised = 0;
  try {
    switch (method) {
      case 0: {
        std::vector<uint8_t> buf(kChunk);
        while (!FCancel) {
          size_t got = src.Read(buf.data(), kChunk);
          if (got == 0) break;
          r = sink.Write(buf.data(), got);
          if (r != kDecodeOk) break;
        }
        break;
      }
      case 1:
        r = Unshrink(src, sink, e.v.UncompressedSize);
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        r = Unreduce(src, sink, method - 1, e.v.UncompressedSize);
        break;
      case 6:
        r = Explode(src, sink, e.v.Flags, e.v.UncompressedSize);
        break;
      case 8:
      case 9: {
        CInflater inf(method == 9);
        r = inf.Run(src, sink, e.v.UncompressedSize, kChunk, kChunk);
        break;
      }
      default:
        ReportError(StoredName, "", VolumeId(), errUnsupportedMethod);
        e.failed = true;
        return;
    }
    if (r == errBadBlock || r == errStackOverflow) RaiseArchiveError(StoredName, "", VolumeId(), r);
  } catch (const E_RAISE& ex) {
    raised = ex.Code();
  }
  if (sink.raised) raised = sink.raised;
  // WriteBlock has already taken a failed write off the count (or reset it for a full disk).
  if (raised || sink.writeFailed) e.countTaken = true;
  if (!raised && sink.writeFailed) raised = errWriteFile;
  if (raised) {
    // The user sees the entry's error at once; extraction goes on with the next entry.
    e.failed = true;
    if (MessageBox) MessageBox(ApplicationTitle, AkwErrorText(raised), false);
  }
  if (r != kDecodeOk || sink.writeFailed) e.failed = true;
  // The output must be exactly the stated size.
  if (sink.done != e.v.UncompressedSize) e.failed = true;

  if (aes && !e.failed) {
    // The code covers every enciphered byte: read what the decoder left, then compare.
    std::vector<uint8_t> buf(kChunk);
    while (src.Left() > 0 && src.Read(buf.data(), kChunk) > 0) {
    }
    const bool authOk = src.Left() == 0 && aes->CheckAuthenticationCode();
    RunningCrc = AesEntryCrc(e.v.Aes, authOk, e.v.Crc, RunningCrc);
  }
}

}  // namespace akw
