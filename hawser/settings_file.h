#pragma once
// The engine's own state between runs: "rivlo.cfg" in the library's folder.
//
// Layout (little-endian, texts NUL-terminated in their slots):
//   0 "BMAT" | 4 STUN text[20] | 24 tracker text[20] | 44 peer id[21] | 65 listen port u16
//   67 reserved u16 | 69 announce time u32 | 73 record count u32 | 77 records of 2141 bytes
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hawser {

namespace cfg {
constexpr size_t kMagic = 0, kStun = 4, kStunSize = 20, kTracker = 24, kTrackerSize = 20, kPeerId = 44,
                 kPeerIdSize = 21, kListenPort = 65, kReserved = 67, kAnnounceTime = 69, kCount = 73;
constexpr size_t kHeaderSize = 77;
constexpr size_t kRecordSize = 2141;
// TaskConfigRecord
constexpr size_t kPath = 0, kPathSize = 260, kUrl = 260, kUrlSize = 1024, kReferer = 1284, kRefererSize = 260,
                 kFourth = 1544, kFourthSize = 260, kHash = 1804, kHashSize = 41, kKind = 1845,
                 kKindSize = 20, kState = 1865, kName = 1867, kNameSize = 260, kSegments = 2127,
                 kReserved8 = 2131, kPublished = 2139;
// The first reserved byte keeps whether a download was paused (1) when the engine last wrote its
// record; records written before it was kept hold 0 there and come back running.
constexpr size_t kPaused = kReserved8;
}  // namespace cfg

// One 2141-byte TaskConfigRecord with typed access to its slots.
struct TaskConfigRecord {
  TaskConfigRecord() : bytes{} {}
  // A record about to be read whole from the file: its bytes are not zeroed first.
  struct Unfilled {};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): every byte is read into at once
  explicit TaskConfigRecord(Unfilled) {}

  std::array<uint8_t, cfg::kRecordSize> bytes;

  std::string Path() const;
  void SetPath(std::string_view v);
  std::string Url() const;
  void SetUrl(std::string_view v);
  std::string Referer() const;
  void SetReferer(std::string_view v);
  std::string Fourth() const;
  void SetFourth(std::string_view v);
  std::string HashText() const;
  void SetHashText(std::string_view v);
  std::string Kind() const;
  void SetKind(std::string_view v);
  uint16_t State() const;
  void SetState(uint16_t v);
  std::string Name() const;
  void SetName(std::string_view v);
  uint32_t Segments() const;
  void SetSegments(uint32_t v);
  uint16_t Published() const;
  void SetPublished(uint16_t v);
  bool Paused() const;
  void SetPaused(bool v);
};

class CSettingsFile {
 public:
  static CSettingsFile& Instance();
  CSettingsFile() = default;
  ~CSettingsFile();
  CSettingsFile(const CSettingsFile&) = delete;
  CSettingsFile& operator=(const CSettingsFile&) = delete;

  bool Open(const std::string& path);
  bool ReadHeader();
  bool ReadRecords();
  void Purge();
  void RequestWrite();
  bool Write();
  void AppendRecord(const TaskConfigRecord& record);
  // Pointers stay valid only until records are dropped; callers use them at once, under Lock().
  TaskConfigRecord* FindByHash(std::string_view hashText, uint16_t state);
  TaskConfigRecord* FindByPath(std::string_view path, uint16_t state);
  bool RemoveByPath(std::string_view path, uint16_t state);
  // The record of one task: several downloads may save into one folder, each under the key of
  // its own metainfo copy. An empty `name`, or a record without one, matches by path alone.
  TaskConfigRecord* FindTask(std::string_view path, std::string_view name, uint16_t state);
  bool RemoveTask(std::string_view path, std::string_view name, uint16_t state);
  // True when a record keeps the metainfo copy `name` (its files belong to that task).
  bool NamesCopy(std::string_view name);
  bool RemoveSeedsUnder(std::string_view prefix);
  size_t CollectSeeds(std::vector<TaskConfigRecord*>* list, bool published);
  size_t CollectByState(std::vector<TaskConfigRecord*>* list, uint16_t state);
  void Clear();
  void Close();

  // Header fields (the lock guards them; the accessors take it).
  std::string StunText();
  void SetStunText(std::string_view v);
  std::string TrackerText();
  void SetTrackerText(std::string_view v);
  std::string PeerId();
  void SetPeerId(std::string_view v);
  uint16_t ListenPort();
  void SetListenPort(uint16_t v);
  uint32_t AnnounceTime();
  void SetAnnounceTime(uint32_t v);
  size_t RecordCount();
  int PendingWrites() const { return pending_.load(); }
  bool IsOpen();
  std::string FilePath();

  // Re-entrant lock for callers that use the pointers the finders return.
  std::recursive_mutex& Lock() { return lock_; }

 private:
  bool WriteWhole();

  std::recursive_mutex lock_;
  std::array<uint8_t, 4> magic_{};
  std::string stun_, tracker_, peerId_;
  uint16_t listenPort_ = 0, reserved_ = 0;
  uint32_t announceTime_ = 0, count_ = 0;
  // The records read from the file live in blocks of their own, read into whole; a record
  // added later is allocated alone. The blocks go when every record is dropped.
  struct RecordDeleter {
    bool alone = true;
    void operator()(TaskConfigRecord* r) const {
      if (alone) delete r;
    }
  };
  using RecordPtr = std::unique_ptr<TaskConfigRecord, RecordDeleter>;
  std::vector<RecordPtr> records_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::string path_;
  int fd_ = -1;
  std::atomic<int> pending_{0};
};

}  // namespace hawser
