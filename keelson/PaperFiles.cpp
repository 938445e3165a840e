// The local paper files: "indexs.dat" (the downloaded pages), "ClientSort.dat" (the user's paper
// order) and the binary paper-list file, and the process-wide sort map.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "IMCommon/Utility.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "platform/byte_order.h"
#include "platform/files.h"

using namespace keelson;

namespace {

// Guards the map returned by SortMap(). The functions that enter, look up and clear take it
// themselves, so callers hold nothing.
std::mutex sortMapLock;
// Mirrors the map's size so that LookupSortIndex can answer for an empty map without taking the
// lock. It is stored while the lock is still held, after the map has changed.
std::atomic<size_t> sortMapSize{0};
// The map is allocated once and never deleted, so it stays usable for threads or destructors that
// still run while the process exits.
std::unordered_map<int32_t, uint32_t>& SortMap() {
  static auto* map = new std::unordered_map<int32_t, uint32_t>();
  return *map;
}

constexpr size_t kMaxSortIds = 512;
constexpr size_t kMaxSortToken = 259;
constexpr uint32_t kMaxRecord = 102400;
constexpr uint32_t kMaxPartText = 1023;
constexpr size_t kMaxName = 255;

// Leaves `out` untouched on failure. An empty file succeeds with an empty string: inserting
// nothing sets the fail bit on `text`, not on `in`, and only `in.bad()` is checked.
bool ReadFileBytes(const std::string& path, std::string& out) {
  std::ifstream in(plat::OsPath(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = text.str();
  return true;
}

// The reader splits an "indexs.dat" line at its first two commas: a name keeps them apart with
// the full-width comma, and a line break would start a new line.
std::string IndexName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ',')
      out += "\xA3\xAC";
    else if (c == '\r' || c == '\n')
      out += ' ';
    else
      out += c;
  }
  return out;
}

// A bounded reader over a paper-list record, little-endian.
class FileReader {
 public:
  FileReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Left() const { return size_ - pos_; }
  size_t Pos() const { return pos_; }
  // The comma expression stores the value and then yields true, so reading a zero does not look
  // like a failure. When the bytes run out, `v` keeps its old value.
  bool U8(uint8_t& v) { return Take(1) && (v = data_[pos_ - 1], true); }
  bool U16(uint16_t& v) { return Take(2) && (v = plat::GetLE16(data_ + pos_ - 2), true); }
  bool U32(uint32_t& v) { return Take(4) && (v = plat::GetLE32(data_ + pos_ - 4), true); }
  bool Date(double& v) {
    if (!Take(8)) return false;
    const uint64_t bits = plat::GetLE64(data_ + pos_ - 8);
    std::memcpy(&v, &bits, 8);
    return true;
  }
  bool Bytes(size_t n, std::string& v) {
    if (!Take(n)) return false;
    v.assign(reinterpret_cast<const char*>(data_ + pos_ - n), n);
    return true;
  }

 private:
  // Compares with what is left instead of computing pos_ + n, which a huge length from the file
  // could wrap. A failed take does not move the position.
  bool Take(size_t n) {
    if (Left() < n) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads the fixed fields in file order: id 4 bytes, head part count 2, date 8, order 4, name
// length 4, the name, type 1, part count 4. With no name and no parts that is 27 bytes. On failure
// `paper` may be half filled, so the caller has to drop it.
bool ParseRecord(const uint8_t* data, size_t size, CPaper& paper) {
  FileReader r(data, size);
  uint32_t id = 0, order = 0, nameLength = 0, partCount = 0;
  uint8_t type = 0;
  std::string name;
  if (!r.U32(id) || !r.U16(paper.headPartCount) || !r.Date(paper.issueDate) || !r.U32(order) ||
      !r.U32(nameLength) || !r.Bytes(nameLength, name) || !r.U8(type) || !r.U32(partCount))
    return false;
  paper.id = static_cast<int32_t>(id);
  paper.order = order;
  paper.type = type;
  // Cut only after the whole name has been read, so the reader stands at the type byte whatever
  // the length. 255 bytes and a terminator fit KEELSON_TEXT_SIZE.
  if (name.size() > kMaxName) name.resize(kMaxName);
  paper.texts[CPaper::kName] = std::move(name);
  // Each part takes at least 14 bytes.
  if (partCount > r.Left() / 14) return false;
  // The count has been checked against the remaining bytes, so a corrupt count cannot ask for a
  // huge reservation: with 140 bytes left, at most 10 parts pass.
  paper.parts.reserve(partCount);
  for (uint32_t i = 0; i < partCount; ++i) {
    paper_part part;
    uint32_t partId = 0, urlLength = 0, secondLength = 0;
    uint16_t changeLength = 0;
    if (!r.U32(partId) || !r.U32(urlLength) || urlLength > kMaxPartText || !r.Bytes(urlLength, part.url) ||
        !r.U32(secondLength) || secondLength > kMaxPartText || !r.Bytes(secondLength, part.secondText) ||
        !r.U16(changeLength) || changeLength > kMaxPartText || !r.Bytes(changeLength, part.changeName))
      return false;
    part.id = static_cast<int32_t>(partId);
    part.state = kPartListed;
    paper.parts.push_back(std::move(part));
  }
  return true;
}

}  // namespace

bool LookupSortIndex(int32_t id, uint32_t& index) {
  // Every listed paper asks; most lists have no sort file behind them.
  if (sortMapSize.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(sortMapLock);
  auto it = SortMap().find(id);
  if (it == SortMap().end()) return false;
  index = it->second;
  return true;
}

void EnterSortIndex(int32_t id, uint32_t index) {
  std::lock_guard<std::mutex> guard(sortMapLock);
  // emplace keeps the first index when an id is entered twice; a new order takes effect only after
  // ClearSortMap.
  SortMap().emplace(id, index);
  sortMapSize.store(SortMap().size(), std::memory_order_release);
}

void ClearSortMap() {
  std::lock_guard<std::mutex> guard(sortMapLock);
  SortMap().clear();
  sortMapSize.store(0, std::memory_order_release);
}

// Turns whitespace-separated ids into (id, order) pairs, with orders counted from 1 over the
// accepted ids only. "12 x 7" gives (12, 1) and (7, 2), because "x" reads as 0 and is skipped
// without using up an order.
std::vector<std::pair<unsigned, unsigned>> ParseClientSort(const std::string& text) {
  std::vector<std::pair<unsigned, unsigned>> out;
  size_t pos = 0;
  while (pos < text.size() && out.size() < kMaxSortIds) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    const size_t begin = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // An empty token occurs only when trailing whitespace has used up the text, so this `continue`
    // also ends the loop.
    if (pos == begin || pos - begin > kMaxSortToken) continue;
    const std::string token = text.substr(begin, pos - begin);
    // A decimal number as atoi reads it: optional sign, leading digits.
    const unsigned id = static_cast<unsigned>(std::atoi(token.c_str()));
    if (id == 0) continue;
    out.emplace_back(id, static_cast<unsigned>(out.size() + 1));
  }
  return out;
}

// All or nothing: `out` is assigned only after every record has parsed, so a damaged file leaves
// the caller's vector as it was.
bool ParsePaperListFile(const uint8_t* data, size_t size, std::vector<CPaperList::PaperPtr>& out) {
  FileReader r(data, size);
  uint32_t count = 0;
  if (!r.U32(count)) return false;
  // Every record starts with a 4-byte length, which bounds the count before the loop runs.
  if (count > r.Left() / 4) return false;
  std::vector<CPaperList::PaperPtr> papers;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t total = 0;
    // The stored length includes its own 4 bytes: 31 announces a 27-byte record. Testing for less
    // than 4 first keeps the subtractions from wrapping.
    if (!r.U32(total) || total < 4 || total - 4 > kMaxRecord || total - 4 > r.Left()) return false;
    const size_t at = r.Pos();
    auto paper = std::make_shared<CPaper>();
    if (!ParseRecord(data + at, total - 4, *paper)) return false;
    std::string skipped;
    // ParseRecord worked on its own reader, so this one must be moved by the declared length.
    // Bytes a record carries after its last part are skipped this way.
    r.Bytes(total - 4, skipped);
    papers.push_back(std::move(paper));
  }
  out = std::move(papers);
  return true;
}

// The type follows the date without a separator: 5 March 2024 with type 2 starts the line with
// "202403052,". IndexName keeps commas out of the name, so the second comma always ends it.
std::string IndexLine(const CPaper& paper, const paper_part& part) {
  DateParts date{};
  DateToParts(paper.issueDate, &date);
  char head[48];
  SafeFormat(head, sizeof head, "%d%02d%02d%d,", date.year, date.month, date.day, paper.type);
  return head + IndexName(paper.texts[CPaper::kName]) + "," + part.localFile;
}

// The text is built under the list lock and written after Unlock, so slow file access does not
// hold up other users of the list.
bool CPaperList::WriteIndexFile() {
  Lock();
  std::string text;
  for (const auto& paper : papers_)
    for (const auto& part : paper->parts)
      if (part.state == kPartDone) text += IndexLine(*paper, part) + "\r\n";
  Unlock();
  const std::string native = plat::OsPath(folder_ + "indexs.dat");
  if (native.empty()) return false;
  // A crash while writing must not lose the index of pages downloaded before.
  const std::string temporary = native + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);  // native path
    if (!out) return false;
    out << text;
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());  // native path
      return false;
    }
  }
  // On POSIX systems rename replaces the existing file in one step, so a reader finds either the
  // old index or the complete new one.
  return std::rename(temporary.c_str(), native.c_str()) == 0;  // native path
}

void CPaperList::ApplyClientSort() {
  std::string text;
  if (!ReadFileBytes(folder_ + "ClientSort.dat", text)) return;
  const auto pairs = ParseClientSort(text);
  std::vector<unsigned> ids, orders;
  for (const auto& [id, order] : pairs) {
    ids.push_back(id);
    orders.push_back(order);
  }
  SetSort(ids.data(), orders.data(), static_cast<unsigned>(ids.size()));
}

// Opens `path` as a local file and makes the list match its records: new papers are appended,
// those with the same issue date are updated in place, and papers the file does not name are
// removed.
void CPaperList::LoadFromFtpURL(const char* path) {
  if (path == nullptr) return;
  std::string bytes;
  std::vector<PaperPtr> records;
  // A file that cannot be read whole changes nothing: emptying the list would lose the
  // downloaded pages of the next "indexs.dat".
  if (!ReadFileBytes(path, bytes) ||
      !ParsePaperListFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), records))
    return;
  CPaperListLock guard(*this);
  std::unordered_map<int32_t, bool> seen;
  for (auto& record : records) {
    uint32_t sortIndex = 0;
    if (LookupSortIndex(record->id, sortIndex)) record->sortIndex = sortIndex;
    if (record->texts[CPaper::kName].empty() && record->id == 0) continue;
    seen[record->id] = true;
    // Looked up afresh for each record, because RemoveAt and Append change the positions.
    const int index = GetPaperIndex(record->id);
    if (index < 0) {
      Append(record);
      continue;
    }
    CPaper& listed = *papers_[index];
    // The same id with another date is a new issue, so the listed paper is replaced whole,
    // together with the parts and local files of the old one.
    if (!IsSameDate(listed.issueDate, record->issueDate)) {
      RemoveAt(static_cast<size_t>(index));
      Append(record);
      continue;
    }
    listed.order = record->order;
    listed.texts[CPaper::kName] = record->texts[CPaper::kName];
    listed.texts[CPaper::kSecondName] = record->texts[CPaper::kSecondName];
    listed.issueDate = record->issueDate;
    listed.dates[0] = 0.0;
    listed.headPartCount = record->headPartCount;
    listed.sortIndex = record->sortIndex;
    for (const auto& part : record->parts) {
      // A known part takes only the new address and second text. Its state and local file stay, so
      // a downloaded page is still written to "indexs.dat". Parts new to the paper arrive as
      // kPartListed.
      if (paper_part* known = listed.FindPart(part.id)) {
        known->url = part.url;
        known->secondText = part.secondText;
      } else {
        listed.parts.push_back(part);
      }
    }
    listed.SortParts();
  }
  // Runs from the back so that a removal does not shift the entries still to be visited. Only the
  // presence of an id in `seen` counts, not the stored value.
  for (size_t i = papers_.size(); i-- > 0;)
    if (seen.find(papers_[i]->id) == seen.end()) RemoveAt(i);
  Sort();
  // Must follow Sort, since the front paper is the one whose parts are queued for download.
  if (!papers_.empty()) QueueParts(*papers_.front());
}
