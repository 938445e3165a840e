#pragma once
// The metainfo of a peer-to-peer task together with its download progress.
//
// Files in the Data folder, named by the task key:
//   key + ".get"  the metainfo copy (bencoded; the engine's own files carry "ver" 218)
//   key + ".riv"  piece state, little-endian, rewritten whole:
//                 0 total length u32 | 4 have bitfield (n bytes) | 4+n bytes done u32
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hawser {

constexpr uint32_t kOwnMetainfoVersion = 218;
constexpr size_t kMetainfoCopyLimit = 196608;
constexpr uint32_t kMaxPieceLength = 16u << 20;
// The engine's default announce URL, written into its own metainfo files.
std::string DefaultAnnounceUrl();
// Text of the parse failure shown to the user.
constexpr const char* kTorrentParseErrorText = "torrent文件无法解析!";
constexpr const char* kTorrentParseErrorCaption = "错误";

// Why a metainfo was refused, so that the log and the user hear the true cause.
enum class MetainfoFault {
  None,
  Missing,          // no copy, or it cannot be read
  TooLarge,         // the copy is beyond the size a metainfo may have
  BadBencode,       // not a well-formed bencoded dictionary
  ContentTooLarge,  // a length, or the sum of the lengths, beyond 32 bits
  NegativeLength,   // a length below zero
  PathOutside,      // a file path that would leave the download folder
  Incomplete,       // well-formed, but without consistent pieces, lengths or info dictionary
  DuplicateHash,    // another task has the same info-hash
  NoTracker,        // it names no tracker this engine can use
  Unreachable,      // none of its trackers can be reached now
};
// The cause in words for the log.
const char* MetainfoFaultText(MetainfoFault fault);
// The cause as the user is told it (UTF-8).
const char* MetainfoFaultNotice(MetainfoFault fault);

// The extension of a file name with its dot ("a.mkv" -> ".mkv"): 1 to 7 letters or digits after
// the last '.'; empty when the name has none.
std::string_view ExtensionOf(std::string_view name);
// `name`, or `name` with the extension of `other` when `name` has none of its own.
std::string WithExtensionOf(const std::string& name, std::string_view other);

// Piece length for content of `total` bytes: a power of two from 16 KiB to 1 MiB.
uint32_t PieceLengthFor(uint32_t total);

// Transfer-rate source; the engine's meters implement it.
class IRateMeter {
 public:
  virtual ~IRateMeter() = default;
  virtual void Add(uint32_t bytes) = 0;
  virtual int32_t Current() = 0;
  virtual int32_t LongWindow() = 0;  // the meter's second, longer-window value
};

struct FileEntry {
  std::string name;  // relative path beginning with '\\' for multi-file content
  uint32_t length = 0;
};

// A tracker of the metainfo. Parsing does no lookup: a host that needs one keeps address 0 until
// the trackers are asked for at announce time.
struct TrackerEntry {
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order
  std::string host;      // set while the address still needs a lookup
};

class CMetainfo {
 public:
  CMetainfo(std::string key, std::string sourcePath);
  CMetainfo(const CMetainfo&) = delete;
  CMetainfo& operator=(const CMetainfo&) = delete;

  int Load();
  int Parse(const uint8_t* bytes, size_t length);
  // The cause of the last failed Load or Parse.
  MetainfoFault LastFault() const { return fault_; }
  int Write();
  int CreateFromFile();
  bool HasCopy() const;
  int LoadPieceState();
  // Re-hashes a local file against the piece hashes: 0 all match, -1 otherwise.
  int VerifyFile(const std::string& path, bool pace);

  int MarkPieceDone(uint32_t piece);
  // Clears the have bits of pieces `first` to `last` and rewrites the piece state.
  void ForgetPieces(uint32_t first, uint32_t last);
  int HasPiece(uint32_t piece);
  int IsComplete();
  void SetRequested(uint32_t piece);
  void ClearRequested(uint32_t piece);
  bool IsRequested(uint32_t piece);
  // Marks every piece present; an empty content, which has none, is whole from then on.
  void SetAllPieces();
  void Reset();
  void SetTotalLength(uint32_t length);
  // Sizes a metainfo without hashes (a URL download) for `total` bytes: pieces, clear bitfields.
  void SizeFor(uint32_t total);

  const uint8_t* PieceHash(uint32_t index) const;
  uint32_t FileCount() const;
  uint32_t FileLength(uint32_t index) const;
  std::string FileName(uint32_t index) const;
  const std::vector<FileEntry>& Files() const { return files_; }
  const std::string& Name() const { return name_; }
  const std::string& Key() const { return key_; }
  const std::string& SourcePath() const { return sourcePath_; }
  uint32_t PieceLength() const { return pieceLength_; }
  uint32_t PieceCount() const { return pieceCount_; }
  uint32_t TotalLength() const { return totalLength_; }
  uint32_t BytesDone();
  uint32_t Version() const { return version_; }
  bool HasBitfield();
  std::vector<uint8_t> HaveBitfield();
  uint32_t TrackerAddress() const { return trackerAddress_; }
  uint16_t TrackerPort() const { return trackerPort_; }
  // Looks up the hosts still without an address first (this may block: never call it on a
  // dispatcher thread). Hosts that do not resolve keep address 0 and are asked for again.
  const std::map<std::string, TrackerEntry>& Trackers() const;
  static constexpr size_t kMaxTrackers = 64;
  // Adds a tracker URL (a redirect's target); `set_main` makes it the main one. No lookup.
  bool AddTracker(std::string_view url, bool set_main);
  std::string TrackerName(uint32_t address, uint16_t port) const;
  // True when the metainfo names the engine's own tracker.
  bool NamesOwnTracker() const;

  void AddDownload(uint32_t bytes);
  void AddUpload(uint32_t bytes);
  void SetMeters(IRateMeter* download, IRateMeter* upload);
  int32_t CurrentDownloadRate();
  int32_t CurrentUploadRate();
  void SetSeeding(bool seeding) { seeding_ = seeding; }
  void SetRateValid(bool valid) { rateValid_ = valid; }
  void SetStartTick(uint32_t tick) { startTick_ = tick; }
  // The task this metainfo belongs to, named in what the user is told.
  void SetTaskNumber(uint32_t number) { taskNumber_ = number; }

  // The bytes the info-hash is computed over, and the info-hash itself.
  std::string_view InfoHashSource() const;
  void InfoHash(uint8_t out[20]) const;

  // Fills the transfer figures (593 to 628) of a task status record of at least 641 bytes.
  void FillStatus(uint8_t* record);

  std::string CopyPath() const;        // key + ".get" in the Data folder
  std::string PieceStatePath() const;  // key + ".riv" in the Data folder

 private:
  struct ParseState;
  int ParseBytes(const uint8_t* bytes, size_t length, bool notify);
  bool ParseDict(class BencodeReader& r, int depth, ParseState& st);
  bool ParseFileEntry(class BencodeReader& r, int depth, ParseState& st);
  bool ParseAnnounceList(class BencodeReader& r, int depth);
  bool ParsePath(class BencodeReader& r, std::vector<std::string>* elements);
  // Turns the names as written into the system code page; the fault that refuses them, or None.
  MetainfoFault NameContent(const ParseState& st);
  void ClearContent();
  void AllocateBitfields();
  void ReadPieceStateOver();
  void RecountDoneLocked();
  void WritePieceStateLocked();
  uint32_t PieceSize(uint32_t piece) const;
  bool ValidKey() const;
  // `pace`: yield after each piece; `paceReads`: after each read as well (a new share's hashing).
  bool HashSource(class CSourceFile& src, std::string* hashes, bool pace, bool paceReads);

  std::string rawInfo_;
  std::string hashes_;
  std::vector<uint8_t> have_;
  std::vector<uint8_t> requested_;
  uint32_t pieceLength_ = 0;
  uint32_t pieceCount_ = 0;
  std::string key_;
  std::string name_;
  std::string sourcePath_;
  uint32_t totalLength_ = 0;
  std::vector<FileEntry> files_;
  uint32_t version_ = 0;
  uint32_t bytesDone_ = 0;
  int32_t downloadRate_ = 0;
  int32_t uploadRate_ = 0;
  uint32_t downloadedSinceStart_ = 0;
  uint32_t uploaded_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastPieceTick_ = 0;
  mutable uint32_t trackerAddress_ = 0;
  uint16_t trackerPort_ = 0;
  bool seeding_ = false;
  bool rateValid_ = true;
  bool emptyWhole_ = false;
  mutable std::map<std::string, TrackerEntry> trackers_;
  mutable std::string mainTracker_;  // the "announce" URL
  IRateMeter* downloadMeter_ = nullptr;
  IRateMeter* uploadMeter_ = nullptr;
  uint32_t taskNumber_ = 0;
  MetainfoFault fault_ = MetainfoFault::None;
  std::atomic<bool> noticeGiven_{false};  // the user hears of a bad metainfo once per task
  mutable std::recursive_mutex bitsLock_;
  std::mutex downloadLock_;
  std::mutex uploadLock_;
};

}  // namespace hawser
