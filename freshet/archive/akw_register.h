#pragma once
// TRegisterArkwend: the archive path, the detected archive type and the archive state that
// extraction and the volume code share.
#include <cstdint>
#include <memory>
#include <string>

#include "freshet/archive/akw_disk.h"
#include "freshet/archive/akw_stream.h"
#include "freshet/archive/akw_types.h"

namespace akw {

// Record sizes and signatures (bytes in file order; the library accepts variants of its
// own besides the standard ones, some of which mark an enciphered record body).
constexpr int kLocalHeaderSize = 30;
constexpr int kCentralHeaderSize = 46;
constexpr int kEndRecordSize = 22;
constexpr int kWideEndRecordSize = 26;  // 50 5B/5C 05 06: central directory offset widened to 64 bits
constexpr int kZip64EndSize = 56;
constexpr int kZip64LocatorSize = 20;

// Signature tests on at least 4 bytes.
bool IsLocalHeaderSig(const uint8_t* p);     // 50 4B|4C|4D|4E 03 04
bool IsStdLocalHeaderSig(const uint8_t* p);  // 50 4B 03 04
bool IsCentralHeaderSig(const uint8_t* p);   // 50 4B|4C|4D|4E 01 02
bool IsStdCentralHeaderSig(const uint8_t* p);
bool IsEndRecordSig(const uint8_t* p);   // 50 4B|4C|5B|5C 05 06
bool IsSpanMarkerSig(const uint8_t* p);  // 50 4B 07 08
// Whether the record body after the signature is enciphered (second byte 4C/4E; 4C/5C for end records).
bool IsEncipheredHeaderSig(const uint8_t* p);
bool IsWideEndRecordSig(const uint8_t* p);  // 50 5B|5C 05 06

class TRegisterArkwend {
 public:
  TRegisterArkwend();
  virtual ~TRegisterArkwend();
  TRegisterArkwend(const TRegisterArkwend&) = delete;
  TRegisterArkwend& operator=(const TRegisterArkwend&) = delete;

  std::string Name;

  virtual std::string GetArchiveFile() const { return FArchiveFile; }
  // Runs type detection (a missing file gives atNA and an empty ArchiveFile).
  virtual void SetArchiveFile(const std::string& path);
  TArcType GetArcType() const { return FArcType; }
  // Ignores the value and detects again.
  virtual void SetArcType(TArcType ignored);

  // Detection on an open stream: sets ArcType's result, ArchiveStart, FoundHeaders, the
  // archive size and the header copies. `fileName` gives the ".jar" extension test.
  TArcType DetectArcType(TArcStream& stream, const std::string& fileName);
  // Start of the central directory (or of the first local header), 0 when no end record
  // was found, -1 when neither a central nor a local header was found.
  int64_t LocateZipDirectory(TArcStream& stream);

  // Archive state shared with extraction and the volume code.
  int64_t ArchiveSize = 0;
  int64_t ArchiveStart = -1;
  THeaderTypeState FoundHeaders;
  int32_t SfxAdjustment = 0;  // added to stored local header offsets
  int64_t CommentPosition = 0;
  uint8_t LocalHeader[kLocalHeaderSize] = {};
  uint8_t CentralHeader[kCentralHeaderSize] = {};
  uint8_t EndRecord[kWideEndRecordSize] = {};  // 22 bytes, or 26 for the wide form
  uint8_t Zip64End[kZip64EndSize] = {};
  uint8_t Zip64Locator[kZip64LocatorSize] = {};
  uint8_t TarBlock[512] = {};

  // End record fields from the copy (deciphered when it was enciphered).
  uint16_t EndThisDisk() const;

  // Drive examination used by detection and the volume code.
  TDiskManager DiskManager;

 protected:
  // atZipDS on a removable drive labelled "PKBACK#...", atZipMV on any other drive,
  // atNA when the drive cannot be examined.
  virtual TArcType CheckSpannedSet();

  std::string FArchiveFile;
  TArcType FArcType = atNA;

 private:
  TArcType DetectCore(TArcStream& stream, const std::string& fileName);
  TArcType ClassifySignature(const uint8_t* v, bool inExe);
  TArcType ProbeStubOffsets(TArcStream& stream);
  TArcType ProbeResources(TArcStream& stream);
  TArcType ScanForSignature(TArcStream& stream, int64_t start);
  bool IsUUEncoded(const uint8_t* head, int64_t n);
  bool IsTarArchive(TArcStream& stream);
};

// Octal number of a TAR header field: characters other than '0'..'7' are skipped.
uint64_t OctalField(const uint8_t* p, size_t n);

}  // namespace akw
