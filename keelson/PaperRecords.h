#pragma once
// The reader's model of a paper (an issue) and its parts (pages), and the binary records in
// which they travel inside frame attributes: the basic-info and extended-info records of a
// paper, the part record and its list, the past-issue record and the grouped id list. Integers
// on the wire are big-endian unless said; a text is a 16-bit big-endian length and its bytes;
// a date is an OLE date as a little-endian IEEE double, copied as it stands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keelson {

// Ids from this one up (compared unsigned) are past issues.
inline constexpr uint32_t kFirstHistoryId = 50001;
inline constexpr int32_t kNoPaper = -1;
// An order that next/previous navigation skips.
inline constexpr uint32_t kSkippedOrder = 9999;
inline constexpr uint32_t kNoSortIndex = 0xFFFFFFFFu;
// Most paper ids one id-list reply may carry.
inline constexpr uint32_t kMaxIdCount = 10240;

inline bool IsHistoryId(int32_t id) { return id != kNoPaper && static_cast<uint32_t>(id) >= kFirstHistoryId; }

// Part states.
enum : uint8_t {
  kPartUnknown = 4,
  kPartListed = 7,
  kPartQueued = 8,
  kPartLoading = 9,
  kPartDone = 10,
  kPartEnd = 255,
  kPartNone = 0,
};

struct paper_part {
  int32_t id = 0;
  uint32_t number = 0;
  uint64_t values[3] = {};
  uint8_t state = 0;
  std::string url;
  std::string localFile;
  std::string changeName;
  std::string fourthText;
  std::string secondText;
};

class CPaper {
 public:
  enum Text { kName = 0, kSecondName = 1, kUrlPrefix = 6, kDescription = 8, kTextCount = 13 };

  virtual ~CPaper() = default;

  int32_t id = 0;
  int32_t ownerId = -1;
  int32_t partListState = 0;
  uint32_t numbers[3] = {};
  uint32_t order = 0;
  uint8_t flags[4] = {};
  uint8_t trial = 0;
  std::string texts[kTextCount];
  double issueDate = 0.0;
  double dates[3] = {};  // second, third and fourth dates
  uint8_t type = 1;
  bool needsBasicInfo = true;
  uint32_t sortIndex = kNoSortIndex;
  uint16_t headPartCount = 0;
  std::vector<paper_part> parts;
  std::vector<std::shared_ptr<CPaper>> history;

  paper_part* FindPart(int32_t partId);
  const paper_part* FindPart(int32_t partId) const;
  int PartIndex(int32_t partId) const;  // -1 when unknown
  void SortParts();
  // Appends a part with a new id, or keeps the higher state of a known one and takes the URL.
  void AddPart(int32_t partId, uint8_t state, const std::string& url, const std::string& localFile,
               const std::string& secondText);

  // Field copies between papers, in place of an encode/decode round trip through a buffer.
  void CopyBasicFrom(const CPaper& other);
  void CopyExtFrom(const CPaper& other);

  // Basic-info record: at least 76 bytes; every text must lie inside the value. Clears
  // needsBasicInfo. False leaves the paper unchanged.
  bool DecodeBasic(const uint8_t* data, size_t size);
  void EncodeBasic(std::string& out) const;
  // Extended-info record (T6, T8, T10, T11, T12). Reading stops when two or fewer bytes are
  // left; a text running past the value fails the record and leaves the paper unchanged.
  bool DecodeExt(const uint8_t* data, size_t size);
  void EncodeExt(std::string& out) const;
  // Past-issue record: owner id, issue id, date, T6, T8. False when short or a text runs past.
  bool DecodeHistory(const uint8_t* data, size_t size);
  void EncodeHistory(std::string& out) const;
};

// The id and issue date of a basic-info record that DecodeBasic would take; false when it would not.
bool PeekBasic(const uint8_t* data, size_t size, int32_t& id, double& issueDate);

// Part record: id, number, three 8-byte values, URL, local file, change name, fourth text.
// Reads one record at `pos`, advancing it; false when it does not lie within `size`.
bool DecodePart(const uint8_t* data, size_t size, size_t& pos, paper_part& out);
void EncodePart(const paper_part& part, std::string& out);
// 16-bit count, then that many part records, all within the value.
bool DecodePartList(const uint8_t* data, size_t size, std::vector<paper_part>& out);
void EncodePartList(const std::vector<paper_part>& parts, std::string& out);

// Paper ids by type: 8-bit group count, then per group 8-bit type, 32-bit count (at most
// kMaxIdCount) and the ids. Groups come out in ascending type order (stable for equal types).
struct PaperIdGroup {
  uint8_t type = 0;
  std::vector<int32_t> ids;
};
bool DecodeIdList(const uint8_t* data, size_t size, std::vector<PaperIdGroup>& out);
void EncodeIdList(const std::vector<PaperIdGroup>& groups, std::string& out);

// One entry of a basic-info query.
struct paper_query_item {
  int32_t paperId = -1;
  int32_t partId = -1;
};
using paper_query_list = std::vector<paper_query_item>;

// The date as "%04d-%02d-%02d"; empty when the date is out of range.
std::string DateText(double date);

}  // namespace keelson
