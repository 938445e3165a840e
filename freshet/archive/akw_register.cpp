/*
 * Recognises an archive's type from its bytes and finds where the archive data begins.
 * SetArchiveFile and SetArcType open the file and hand it to DetectArcType, which resets the
 * results and lets DetectCore try its tests from the most specific to a block-by-block scan.
 * Executables take a separate path, since their archive lies behind a program stub. The tests
 * report through shared members: ArchiveStart, FoundHeaders and the header records describe the
 * latest detection, and LocateZipDirectory clears FoundHeaders whenever it searches, so the order
 * of the tests matters.
 */
#include "freshet/archive/akw_register.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

#include "freshet/archive/akw_pe.h"
#include "freshet/archive/akw_zipcrypto.h"
#include "platform/files.h"

namespace akw {

namespace {

constexpr int64_t kHeadSize = 32767;   // bytes of the file start that detection looks at
constexpr int64_t kTailMax = 32768;    // tail searched for the end record
constexpr int64_t kScanBlock = 32768;  // blocks of the signature scan
constexpr int kScanBlocks = 11;

// The ZIP marks below differ in their second byte, which selects the plain, wide or enciphered
// form of a record.
bool SecondIs(const uint8_t* p, std::initializer_list<uint8_t> l) {
  return std::find(l.begin(), l.end(), p[1]) != l.end();
}

// Extension in lower case with its dot, or empty. A dot before the last slash belongs to a folder,
// so "v1.2\data" has no extension.
std::string LowerExt(const std::string& name) {
  size_t slash = name.find_last_of("\\/");
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = name.substr(dot);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

bool IsLocalHeaderSig(const uint8_t* p) {
  return p[0] == 0x50 && SecondIs(p, {0x4B, 0x4C, 0x4D, 0x4E}) && p[2] == 3 && p[3] == 4;
}
bool IsStdLocalHeaderSig(const uint8_t* p) { return p[0] == 0x50 && p[1] == 0x4B && p[2] == 3 && p[3] == 4; }
bool IsCentralHeaderSig(const uint8_t* p) {
  return p[0] == 0x50 && SecondIs(p, {0x4B, 0x4C, 0x4D, 0x4E}) && p[2] == 1 && p[3] == 2;
}
bool IsStdCentralHeaderSig(const uint8_t* p) {
  return p[0] == 0x50 && p[1] == 0x4B && p[2] == 1 && p[3] == 2;
}
bool IsEndRecordSig(const uint8_t* p) {
  return p[0] == 0x50 && SecondIs(p, {0x4B, 0x4C, 0x5B, 0x5C}) && p[2] == 5 && p[3] == 6;
}
bool IsSpanMarkerSig(const uint8_t* p) { return p[0] == 0x50 && p[1] == 0x4B && p[2] == 7 && p[3] == 8; }
bool IsWideEndRecordSig(const uint8_t* p) { return IsEndRecordSig(p) && (p[1] == 0x5B || p[1] == 0x5C); }
// Expects bytes that already passed one of the signature tests, as it does not look at the first
// byte. End records use a different pair of second bytes than the other headers, hence the
// separate case.
bool IsEncipheredHeaderSig(const uint8_t* p) {
  if (p[2] == 5 && p[3] == 6) return p[1] == 0x4C || p[1] == 0x5C;
  return p[1] == 0x4C || p[1] == 0x4E;
}

// Characters other than octal digits are skipped and do not end the number, so leading spaces and
// a closing zero byte do no harm: "0001750" gives 1000.
uint64_t OctalField(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= '0' && p[i] <= '7') v = (v << 3) | uint64_t(p[i] - '0');
  return v;
}

TRegisterArkwend::TRegisterArkwend() = default;
TRegisterArkwend::~TRegisterArkwend() = default;

// Reads the record that LocateZipDirectory last stored, so it has a meaning only after that call
// found an end record.
uint16_t TRegisterArkwend::EndThisDisk() const { return GetLE16(EndRecord + 4); }

// A missing file clears the stored name, while a file that exists but cannot be opened keeps it;
// both give atNA.
void TRegisterArkwend::SetArchiveFile(const std::string& path) {
  if (!plat::FileExists(path)) {
    FArcType = atNA;
    FArchiveFile.clear();
    return;
  }
  FArchiveFile = path;
  std::replace(FArchiveFile.begin(), FArchiveFile.end(), '/', '\\');
  auto s = TFileStream::Open(FArchiveFile);
  if (!s) {
    FArcType = atNA;
    return;
  }
  FArcType = DetectArcType(*s, FArchiveFile);
}

// The argument is ignored: assigning a type runs the detection on the current file again. Here a
// failed open gives atFileOpenErr rather than atNA.
void TRegisterArkwend::SetArcType(TArcType) {
  auto s = TFileStream::Open(FArchiveFile);
  if (!s) {
    FArcType = atFileOpenErr;
    return;
  }
  FArcType = DetectArcType(*s, FArchiveFile);
}

// Decides by the drive that holds FArchiveFile, not by the stream under test. The first word of
// the volume label counts, without case: a removable disk labelled "pkback# 001" gives atZipDS,
// other drives that can be examined give atZipMV.
TArcType TRegisterArkwend::CheckSpannedSet() {
  if (!DiskManager.ExamineDrive(FArchiveFile)) return atNA;
  std::string word = DiskManager.VolumeLabel.substr(0, DiskManager.VolumeLabel.find(' '));
  for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (DiskManager.DriveType == dtRemovable && word == "PKBACK#") return atZipDS;
  return atZipMV;
}

TArcType TRegisterArkwend::DetectArcType(TArcStream& stream, const std::string& fileName) {
  // -1 stands for "no start found yet". A plain file recognised by its first bytes often leaves it
  // so, and the correction below turns it into 0.
  CommentPosition = 0;
  SfxAdjustment = 0;
  ArchiveStart = -1;
  FoundHeaders = {};
  ArchiveSize = stream.Size();
  TArcType t = DetectCore(stream, fileName);
  // A signature found near the file start can put the computed start before it (an ACE
  // mark 7 bytes in, an LHA level byte 2 bytes in): no start lies before the file.
  if (IsRecognised(t) && ArchiveStart < 0) ArchiveStart = 0;
  if (t == atZip && LowerExt(fileName) == ".jar") t = atJar;
  return t;
}

TArcType TRegisterArkwend::DetectCore(TArcStream& stream, const std::string& fileName) {
  const int64_t size = ArchiveSize;
  if (size <= 19) return atNA;
  // Zero-filled, so bytes beyond a short file read as zero.
  std::vector<uint8_t> head(size_t(kHeadSize) + 1, 0);
  const int64_t headLen = stream.ReadAt(0, head.data(), std::min(size, kHeadSize));
  // Gives null when the wanted bytes do not lie wholly within what was read, so callers need no
  // length test of their own.
  auto headAt = [&](int64_t pos, size_t n) -> const uint8_t* {
    return pos >= 0 && pos + int64_t(n) <= headLen ? head.data() + pos : nullptr;
  };

  // Executable path, in order: known stub offsets, offsets kept in string resources, the end of
  // the program image, a ZIP end record, and last a scan from byte 17000.
  if (headLen >= 2 && head[0] == 'M' && head[1] == 'Z') {
    TArcType r = ProbeStubOffsets(stream);
    if (IsRecognised(r)) {
      ArchiveStart = LocateZipDirectory(stream);
      return r;
    }
    r = ProbeResources(stream);
    if (IsRecognised(r)) return r;
    // Image end: pages of 512 bytes in the stub header, the last one partly used.
    if (headLen >= 6) {
      // With 3 pages and 100 bytes used in the last one, the image ends at 2 * 512 + 100 = 1124.
      int64_t e = (int64_t(GetLE16(head.data() + 4)) - 1) * 512 + GetLE16(head.data() + 2);
      uint8_t v[4];
      if (e > 0 && e + 4 < size && stream.ReadAt(e, v, 4) == 4) {
        // An ARJ mark may stand two bytes after the image end, in which case the start moves
        // there. A standard ZIP local header is left out below, so that LocateZipDirectory handles
        // it.
        ArchiveStart = GetLE16(v + 2) == 0xEA60 ? e + 2 : e;
        if (ArchiveStart + 4 < size && stream.ReadAt(ArchiveStart, v, 4) == 4 && !IsStdLocalHeaderSig(v)) {
          r = ClassifySignature(v, true);
          if (IsRecognised(r)) return r;
        }
      }
    }
    ArchiveStart = LocateZipDirectory(stream);
    if (ArchiveStart > 0) return atZipExe;
    return ScanForSignature(stream, 17000);
  }

  // Leading zero bytes are skipped before the signature test. A file of zeros alone leaves no four
  // bytes to classify and stays atNA.
  int64_t zeros = 0;
  if (head[0] == 0) {
    while (zeros < headLen && head[size_t(zeros)] == 0) ++zeros;
    // Behind a 128-byte zero-led prefix, the "-l" of an LHA method stands two bytes into the
    // header, hence 130 for the mark and 128 for the start.
    const uint8_t* lh = headAt(130, 2);
    if (size - zeros > 132 && lh && lh[0] == '-' && lh[1] == 'l') {
      ArchiveStart = 128;
      return atLha;
    }
  }
  TArcType t = atNA;
  if (const uint8_t* v = headAt(zeros, 4)) t = ClassifySignature(v, false);
  switch (t) {
    case atUnsupported:
    case atFileOpenErr:
    case atUnknown:
      return t;
    case atJar:
    case atJarExe:
    case atZip:
    case atZipExe:
      // For ZIP types ArchiveStart is normally the offset of the central directory, not of the
      // first local header.
      ArchiveStart = LocateZipDirectory(stream);
      // Without a usable end record the search gives 0, and the signature just classified then
      // serves as the start.
      if (!FoundHeaders.Has(htLocal) && ArchiveStart == 0) {
        ArchiveStart = zeros;
        FoundHeaders.Add(htLocal);
      }
      return t;
    case atZipDS:
    case atZipMV:
      ArchiveStart = LocateZipDirectory(stream);
      if (FoundHeaders.Empty()) FoundHeaders = {htLocal};
      return t;
    default:
      break;
  }
  // The ACE mark stands 7 bytes in, so the first four bytes may look like another format; the mark
  // wins over that match.
  const uint8_t* ace = headAt(7, 7);
  const bool isAce = ace && std::memcmp(ace, "**ACE**", 7) == 0;
  if (IsRecognised(t)) return isAce ? atAce : t;
  if (isAce) return atAce;
  if (IsUUEncoded(head.data(), headLen)) return atUUE;
  if (IsTarArchive(stream)) return atTar;
  ArchiveStart = LocateZipDirectory(stream);
  // The call above has just filled EndRecord. A disk number other than zero means this is a later
  // part of a set, so the drive decides the type.
  if (ArchiveStart > 0) return EndThisDisk() != 0 ? CheckSpannedSet() : atZip;
  return ScanForSignature(stream, 0);
}

// Classifies four bytes read as a little-endian number, so "Rar!" is 0x21726152. inExe chooses the
// self-extracting variant of a type, or atUnsupported where there is none. Full four-byte values
// are tested before the two-byte ones because some share a low word: 0x35474B50 would otherwise
// pass as ZIP through 0x4B50.
TArcType TRegisterArkwend::ClassifySignature(const uint8_t* b, bool inExe) {
  const uint32_t v = GetLE32(b);
  const uint16_t lo = uint16_t(v & 0xFFFF), hi = uint16_t(v >> 16);
  auto pick = [inExe](TArcType plain, TArcType exe) { return inExe ? exe : plain; };
  switch (v) {
    case 0x35474B50:
      return atUnknown;
    case 0x8C655D13:
      return pick(atMsGZ, atUnsupported);
    case 0x07054842:
      return pick(atBh, atBhExe);
    case 0x21726152:
      return pick(atRar, atRarExe);
    case 0x4643534D:
      return pick(atCab, atCabExe);
    case 0x5754DFB7:
      if (inExe) ArchiveStart = 7716;
      return pick(atArc, atArcExe);
    default:
      break;
  }
  // Bytes 2 and 3 are "-l", the start of an LHA method name; the two bytes before it can hold
  // other values.
  if (hi == 0x6C2D) return pick(atLha, atLhaExe);
  if (lo == 0x021A || lo == 0x1E1A) return pick(atArc, atUnsupported);
  if (lo == 0x081A || lo == 0x091A) return pick(atArc, atArcExe);
  if (lo == 0x0A1A || lo == 0x0B1A) return pick(atPak, atPakExe);
  if (lo == 0x1E1F || lo == 0x2125 || lo == 0x8B1F || lo == 0x9D1F || lo == 0x9E1F || lo == 0xA01F)
    return pick(atGZip, atUnsupported);
  if (lo == 0x4148) return pick(atHA, atUnsupported);
  if (lo == 0x4B50 || lo == 0x4C50 || lo == 0x4D50 || lo == 0x4E50) {
    // A file that opens with a central header or a span marker instead of a local header is taken
    // as part of a set, so the drive is examined.
    if (hi == 0x0201 || hi == 0x0807) return CheckSpannedSet();
    if (hi == 0x3447 || hi == 0x4943) return atNA;
    return pick(atZip, atZipExe);
  }
  if (lo == 0x4F5A) return pick(atZoo, atUnsupported);
  // These two words mean a self-extractor whatever inExe says, and they set the start themselves.
  if (lo == 0x92B7 || lo == 0xDFB7) {
    ArchiveStart = 7716;
    return atArcExe;
  }
  if (lo == 0xEA60) return pick(atArj, atArjExe);
  return atNA;
}

// Looks for archive marks at fixed places where known stubs end. The first list is ascending, so
// the loop can stop at the first offset beyond the file.
TArcType TRegisterArkwend::ProbeStubOffsets(TArcStream& stream) {
  const int64_t size = ArchiveSize;
  uint8_t b[8];
  for (int64_t off : {6674, 6867, 7716, 8601, 13138}) {
    if (size < off + 3) break;
    if (stream.ReadAt(off, b, 2) != 2) break;
    uint16_t w = GetLE16(b);
    if (w == 0x081A || w == 0x091A || w == 0x0A1A || w == 0x0B1A) {
      ArchiveStart = off;
      return (w == 0x081A || w == 0x091A) ? atArcExe : atPakExe;
    }
  }
  // The method name "-lh?-" stands two bytes into an LHA header, so a mark at 1947 means a start
  // at 1945.
  if (size > 1951 && stream.ReadAt(1947, b, 5) == 5 && b[0] == '-' && b[1] == 'l' && b[2] == 'h' &&
      b[4] == '-') {
    ArchiveStart = 1945;
    return atLhaExe;
  }
  for (int64_t off : {7612, 25661}) {
    if (size > off + 4 && stream.ReadAt(off, b, 4) == 4 && IsStdLocalHeaderSig(b)) {
      ArchiveStart = off;
      return atZipExe;
    }
  }
  return atNA;
}

TArcType TRegisterArkwend::ProbeResources(TArcStream& stream) {
  const int64_t size = ArchiveSize;
  // Seven strings of at most five characters are read, each expected to be a decimal file offset.
  // The digit test and the length limit keep the number at or below 99999, so std::stoll cannot
  // fail.
  std::vector<std::string> strings = ReadExeStrings(stream, 1, 7, 5);
  for (const std::string& s : strings) {
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      break;
    int64_t n = std::stoll(s);
    if (n >= size) break;
    uint8_t b[14] = {};
    int64_t got = stream.ReadAt(n, b, 14);
    // The ACE mark needs bytes 7 to 13, which is why 14 bytes are read.
    if (std::memcmp(b + 7, "**ACE**", 7) == 0 && got == 14) {
      ArchiveStart = n;
      return atAceExe;
    }
    if (got != 14) continue;
    TArcType t = ClassifySignature(b, true);
    if (!IsRecognised(t)) continue;
    if (t == atJar || t == atJarExe || t == atZip || t == atZipExe) {
      ArchiveStart = LocateZipDirectory(stream);
      // No end record was found, so the offset from the resource is used instead of a directory
      // position.
      if (FoundHeaders.Empty()) ArchiveStart = n;
    }
    return t;
  }
  return atNA;
}

// Scans up to 11 blocks of 32768 bytes, 360448 in total, from start. A hit ends its block, but the
// scan itself ends only when the hit gives a start above 0; otherwise a hit in a later block may
// replace it.
TArcType TRegisterArkwend::ScanForSignature(TArcStream& stream, int64_t start) {
  const int64_t size = ArchiveSize;
  if (start >= size) return atNA;
  TArcType type = atNA;
  int64_t candidate = -1;
  bool any = false;
  constexpr int64_t kLook = 16;  // bytes past a block that a test may look at
  std::vector<uint8_t> buf(size_t(kScanBlock + kLook));
  for (int blk = 0; blk < kScanBlocks; ++blk) {
    const int64_t base = start + blk * kScanBlock;
    if (base >= size) break;
    std::fill(buf.begin(), buf.end(), 0);
    // The extra 16 bytes let a mark that crosses the block's end be recognised. Positions in that
    // extra part are not tried here, since they belong to the next block.
    const int64_t got = stream.ReadAt(base, buf.data(), std::min<int64_t>(kScanBlock + kLook, size - base));
    const int64_t inBlock = std::min(got, kScanBlock);
    if (inBlock <= 0) break;
    // A byte at block offset i (file position base + i) exists when base + i < size.
    auto has = [&](int64_t i, int64_t n) { return i + n <= got; };
    bool hit = false;
    for (int64_t i = 0; i < inBlock && !hit; ++i) {
      const int64_t p = base + i;
      const uint8_t* q = buf.data() + i;
      switch (q[0]) {
        case '*':
          if (p + 5 < size && has(i, 5) && std::memcmp(q + 1, "*ACE", 4) == 0) {
            // The mark stands 7 bytes into the header: found at 5007, it gives a start of 5000.
            // Found at 7, it gives 0 and a plain ACE file.
            candidate = p - 7;
            type = candidate > 0 ? atAceExe : atAce;
            hit = true;
          }
          break;
        case 'M':
          if (p + 5 < size && has(i, 8) && std::memcmp(q, "MSCF", 4) == 0 && GetLE32(q + 4) == 0) {
            if (start > 0) {
              candidate = p;
              type = p > 0 ? atCabExe : atCab;
            }
            hit = true;  // with start 0 the rest of the block is skipped
          }
          break;
        case '-':
          if (p + 5 < size && has(i, 5) && q[1] == 'l' && q[2] == 'h' && q[4] == '-') {
            candidate = p - 2;
            type = candidate > 0 ? atLhaExe : atLha;
            hit = true;
          }
          break;
        case 'B':
          if (has(i, 8) && q[1] == 'H' && q[2] == 5 && q[3] == 7 && GetLE32(q + 4) != 0x84C3940Fu) {
            candidate = p;
            type = p > 0 ? atBhExe : atBh;
            hit = true;
          }
          break;
        case 'P':
          if (has(i, 8) && IsStdLocalHeaderSig(q) && GetLE32(q + 4) != 0x003D0B74u) {
            type = start > 0 ? atZipExe : atZip;
            candidate = LocateZipDirectory(stream);
            // The directory search gives 0 when there is no usable end record; the local header
            // found here is then the start.
            if (candidate == 0) candidate = p;
            hit = true;
          }
          break;
        case 'R':
          if (has(i, 4) && std::memcmp(q, "Rar!", 4) == 0) {
            candidate = p;
            type = p > 0 ? atRarExe : atRar;
            hit = true;
          }
          break;
        case 0x60:
          if (has(i, 4) && GetLE16(q) == 0xEA60) {
            // Two bytes alone would match too often, so a second mark must follow at the distance
            // set by the header size: with h = 30 and a first mark at 100, it must stand at 140.
            // Both must lie in the same block.
            const int64_t h = GetLE16(q + 2);
            if (i + h + 10 + 2 <= inBlock && GetLE16(buf.data() + i + h + 10) == 0xEA60) {
              candidate = p;
              type = p > 0 ? atArjExe : atArj;
              hit = true;
            }
          }
          break;
        default:
          break;
      }
    }
    if (hit) any = true;
    if (hit && candidate > 0) break;
  }
  if (any) ArchiveStart = candidate;
  return type;
}

// Tests line starts within the first 5000 bytes. "begin 6" or "begin 7", the start of a file mode,
// is enough at once; a looser "begin" needs a later line starting with 'M', the length character
// of a full 45-byte line (32 + 45 = 77).
bool TRegisterArkwend::IsUUEncoded(const uint8_t* head, int64_t headLen) {
  const int64_t n = std::min<int64_t>(headLen, 5000);
  bool sawBegin = false;
  for (int64_t i = 0; i + 2 < n; ++i) {
    if (i != 0 && head[i - 1] != '\n') continue;
    const uint8_t* l = head + i;
    const int64_t left = n - i;
    if (left >= 7 && std::memcmp(l, "begin ", 6) == 0 && (l[6] == '6' || l[6] == '7')) return true;
    if (left >= 5 && std::memcmp(l, "begin", 5) == 0)
      sawBegin = true;
    else if (sawBegin && l[0] == 'M')
      return true;
  }
  return false;
}

bool TRegisterArkwend::IsTarArchive(TArcStream& stream) {
  if (ArchiveSize <= 512) return false;
  if (stream.ReadAt(0, TarBlock, 512) != 512) return false;
  // A volume label block comes first, so the checksum is taken from the block after it, which then
  // counts as the start.
  if (TarBlock[156] == 'V') {
    ArchiveStart = 512;
    if (ArchiveSize < 1024 || stream.ReadAt(512, TarBlock, 512) != 512) {
      ArchiveStart = -1;
      return false;
    }
  }
  uint64_t sum = 0;
  // The checksum's own 8 bytes count as spaces, as they did when it was computed. A block of zeros
  // therefore sums to 256 against a stored 0 and is refused.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32 : TarBlock[i];
  if (OctalField(TarBlock + 148, 8) == sum) return true;
  ArchiveStart = -1;
  return false;
}

// Finds the ZIP end record and from it the central directory, filling the record members and
// FoundHeaders on the way. The result is the directory's offset, or the first local header's if no
// directory stands there; 0 means no usable end record and -1 that neither header was found.
// Callers test for a value above 0.
int64_t TRegisterArkwend::LocateZipDirectory(TArcStream& stream) {
  const int64_t size = stream.Size();
  if (size <= 0) return 0;
  const int64_t tail = size > kTailMax ? kTailMax : size - 1;
  FoundHeaders = {};
  if (tail < 4) return 0;
  std::vector<uint8_t> buf(static_cast<size_t>(tail));
  const int64_t tailPos = size - tail;
  if (stream.ReadAt(tailPos, buf.data(), tail) != tail) return 0;
  int64_t hit = -1;
  // Searching backwards takes the last end record in the file, so similar bytes inside the
  // archived data do not win over it.
  for (int64_t i = tail - 4; i >= 0; --i) {
    if (buf[size_t(i)] == 0x50 && IsEndRecordSig(buf.data() + i)) {
      hit = i;
      break;
    }
  }
  if (hit < 0) return 0;
  const int64_t E = tailPos + hit;
  FoundHeaders = {htEnding};
  // Clearing first means that a record cut off by the end of the file reads as zeros in its
  // missing fields, not as leftovers from an earlier file.
  std::memset(EndRecord, 0, sizeof EndRecord);
  const bool wide = IsWideEndRecordSig(buf.data() + hit);
  const int recLen = wide ? kWideEndRecordSize : kEndRecordSize;
  stream.ReadAt(E, EndRecord, recLen);
  // The four signature bytes stay in clear; the rest must be deciphered before the fields below
  // are read.
  if (IsEncipheredHeaderSig(EndRecord)) DecipherHeaderBody(EndRecord + 4, size_t(recLen - 4));

  uint8_t sig[4];
  // The ZIP64 locator is expected directly before the end record, and the ZIP64 end record
  // directly before the locator. The buffers are overwritten even when the signature does not
  // match, so FoundHeaders tells whether their content counts.
  if (E >= kZip64LocatorSize &&
      stream.ReadAt(E - kZip64LocatorSize, Zip64Locator, kZip64LocatorSize) == kZip64LocatorSize &&
      GetLE32(Zip64Locator) == 0x07064B50u) {
    FoundHeaders.Add(htLocator);
    if (E >= kZip64LocatorSize + kZip64EndSize &&
        stream.ReadAt(E - kZip64LocatorSize - kZip64EndSize, Zip64End, kZip64EndSize) == kZip64EndSize &&
        GetLE32(Zip64End) == 0x06064B50u)
      FoundHeaders.Add(htEnding64);
  }
  (void)sig;

  // The central directory is found from the record's own position and the directory size;
  // the stored directory offset is not trusted. Every value comes from the file, so the
  // result is checked against the file before it is used.
  int64_t C = -1;
  if (wide) {
    CommentPosition = E + kWideEndRecordSize;
    uint64_t off = GetLE64(EndRecord + 16);
    C = off < uint64_t(size) ? int64_t(off) : -1;
  } else {
    CommentPosition = E + kEndRecordSize;
    if (FoundHeaders.Has(htEnding64)) {
      // The directory ends where the ZIP64 end record begins, so its start is that position less
      // its size. Comparing first keeps the unsigned subtraction from wrapping.
      uint64_t endPos = GetLE64(Zip64Locator + 8), cdSize = GetLE64(Zip64End + 40);
      C = (endPos < uint64_t(size) && cdSize <= endPos) ? int64_t(endPos - cdSize) : -1;
    } else {
      // With the end record at 5000 and a directory of 1200 bytes, this gives 3800. A size larger
      // than E gives a negative value, which is refused below.
      C = E - int64_t(GetLE32(EndRecord + 12));
    }
  }
  if (C < 0 || C >= size) return 0;

  uint8_t ch[kCentralHeaderSize];
  int64_t got = stream.ReadAt(C, ch, kCentralHeaderSize);
  if (got != kCentralHeaderSize) got = stream.ReadAt(C, ch, kCentralHeaderSize);
  if (got != kCentralHeaderSize) return 0;
  if (IsCentralHeaderSig(ch)) {
    SfxAdjustment = 0;
    FoundHeaders.Add(htCentral);
    std::memcpy(CentralHeader, ch, sizeof ch);
    if (IsEncipheredHeaderSig(CentralHeader)) DecipherHeaderBody(CentralHeader + 4, kCentralHeaderSize - 4);
    const int64_t lho = int64_t(GetLE32(CentralHeader + 42)) + SfxAdjustment;
    uint8_t lh[kLocalHeaderSize];
    // The local header is an extra finding: if it is not where the directory says, htLocal stays
    // unset but the directory's offset is still returned.
    if (lho >= 0 && stream.ReadAt(lho, lh, kLocalHeaderSize) == kLocalHeaderSize && IsLocalHeaderSig(lh)) {
      FoundHeaders.Add(htLocal);
      std::memcpy(LocalHeader, lh, sizeof lh);
    }
    return C;
  }
  // No central directory where the end record says: the first local header of the file.
  const int64_t scanEnd = std::min(size, 4 * tail);
  // At most four tails are read, 131072 bytes for a large file, while a small file is read whole.
  std::vector<uint8_t> blk(static_cast<size_t>(scanEnd));
  const int64_t n = stream.ReadAt(0, blk.data(), scanEnd);
  for (int64_t i = 0; i + 4 <= n; ++i) {
    if (blk[size_t(i)] == 0x50 && IsLocalHeaderSig(blk.data() + i)) {
      // Replaces the set, so the end record that led nowhere no longer counts as found.
      FoundHeaders = {htLocal};
      return i;
    }
  }
  return -1;
}

}  // namespace akw
