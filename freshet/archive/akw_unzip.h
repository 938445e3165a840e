#pragma once
// TUnZip: extracts the entries of a ZIP archive (ZIP, self-extractors, JAR, split and spanned
// sets) to files: central directory walk (or local headers when there is none), selection,
// overwrite decisions, passwords (traditional and WinZip AES), decoding by method, dates,
// attributes and the CRC check.
//
// Each entry is written to a temporary file beside its output and renamed over the output
// only when it decoded and passed its checks, so a damaged entry never leaves a half file
// that looks complete, nor destroys the file it would have replaced.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "freshet/archive/akw_aes.h"
#include "freshet/archive/akw_base.h"

namespace akw {

// Values of one entry taken from its headers (sizes with their Zip64 or high-word parts).
struct TZipEntryValues {
  uint16_t VersionMadeBy = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t DosDateTime = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint64_t LocalOffset = 0;  // central headers only
  uint32_t ExternalAttr = 0;
  uint16_t DiskStart = 0;
  bool HasAes = false;
  bool BadAes = false;  // an AES field that does not parse
  TAesExtraField Aes;
  bool StrongEncryption = false;
};

// How the data of an entry are enciphered. The AES kinds equal the AES field's strength.
enum TEncryptionKind : int {
  ekNone = 0,
  ekAes128 = 1,
  ekAes192 = 2,
  ekAes256 = 3,
  ekTraditional = 4,  // the PKWARE cipher of the ZIP APPNOTE
  ekStrong = 5,       // PKWARE strong encryption: recognised, never deciphered
};
inline bool IsAesKind(TEncryptionKind k) { return k >= ekAes128 && k <= ekAes256; }

// A stored name in its two forms: `Text` in the system code page, for events, masks and
// messages; `Disk` in UTF-8, the form the file system gets. A name flagged as UTF-8 reaches the
// disk as it stands; a name in the OEM code page is converted once. `Valid` is false when the
// bytes are not valid in their own code page: such a name has no form on disk.
struct TEntryName {
  std::string Text, Disk;
  bool Valid = true;
};

// Marker in the names of the temporary files entries are written to before they are kept:
// output name + marker + process id + "." + a counter.
constexpr const char* kPartialMarker = ".~akwpart";

// Reads the extra fields of a header into v, each within its own size; a field that claims
// more than is left ends the walk. central selects the central form (local header offset).
// u32, c32 and off32 are the header's 32-bit fields, replaced by Zip64 values when they hold
// 0xFFFFFFFF.
void ParseZipExtra(const uint8_t* p, size_t len, bool central, TZipEntryValues& v);

// Whether a stored name (Windows separators) would leave the extraction folder once its
// drive or root prefix is removed as BuildOutputName does: ".." components, a root left
// after that removal, another drive or stream colon, or a NUL byte (the name on disk would
// end there and be another one).
bool NameLeavesExtractDir(const std::string& storedName, bool useStoredDirs);

// One selected entry.
struct TUnBaseHeaderObj {
  uint32_t ExternalAttr = 0;
  int32_t DiskNumber = 1;
  int64_t LocalOffset = 0;
  bool HasCentral = false;
  uint8_t Central[kCentralHeaderSize] = {};
  TZipEntryValues Values;  // from the central header (or the local one in local-header mode)
  std::string Name;        // stored name after conversion
};

class TUnZip : public TUnBase {
 public:
  TUnZip();
  ~TUnZip() override;

  void ExtractIt() override;
  // The password test of the current entry (see the .cpp); true when a candidate passed.
  bool CheckPassword() override;

 private:
  struct Entry;  // state of the entry being extracted

  void AddSelected(std::vector<TUnBaseHeaderObj>& list, const TUnBaseHeaderObj& obj);
  bool WalkCentral(std::vector<TUnBaseHeaderObj>& list);
  bool WalkLocal(std::vector<TUnBaseHeaderObj>& list);
  void ExtractList(std::vector<TUnBaseHeaderObj>& list);
  bool ReadLocal(const TUnBaseHeaderObj& h, Entry& e);
  void ProcessEntry(const TUnBaseHeaderObj& h, Entry& e);
  bool BeginDecision(bool isDir);
  bool TestTraditional(const std::string& password);
  bool TestAes(const std::string& password);
  bool TryCandidate(const std::string& password);
  void DecodeEntry(Entry& e);
  bool EnsureVolume(const TUnBaseHeaderObj& h, bool first);
  TEntryName NameFrom(const uint8_t* raw, size_t n, uint16_t flags) const;
  // The native path of the current output: OutputFolder and the stored name's disk form, or
  // the output name itself once an event renamed it. Empty when there is none.
  std::string OutputNativeOf(const std::string& diskName);
  void RenameOutput(const std::string& outputName);
  std::string VolumeId() const;

  Entry* cur_ = nullptr;
  TEntryName stored_;                      // the current entry's name, from its local header
  std::string outputNative_;               // OutputName as the file system names it
  bool outputExists_ = true;               // false when the lookup found no file under outputNative_
  std::string folderText_, folderNative_;  // OutputFolder, and converted
  int pid_ = 0;
  std::optional<std::pair<uint32_t, time_t>> lastDate_;  // DOS date-time and its time_t
  bool skipEncrypted_ = false;
  int64_t rescanDelta_ = 0;
  unsigned partialCounter_ = 0;
};

}  // namespace akw
