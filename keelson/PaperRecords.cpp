// The paper and part records and their codecs.
#include "keelson/PaperRecords.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "IMCommon/Utility.h"
#include "platform/byte_order.h"

namespace keelson {

namespace {

// A bounded reader over one attribute value: every read checks what is left first.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, size_t pos = 0) : data_(data), size_(size), pos_(pos) {}
  // A position past the end counts as nothing left; a bare size_t subtraction would wrap to a huge
  // count and let the reads run out of the buffer.
  size_t Left() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  size_t Pos() const { return pos_; }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool BE16(uint16_t& v) {
    if (Left() < 2) return false;
    v = plat::GetBE16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool LE16(uint16_t& v) {
    // Little-endian, unlike the other integers here; the head part count of a basic-info record is
    // read this way.
    if (Left() < 2) return false;
    v = plat::GetLE16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool BE32(uint32_t& v) {
    if (Left() < 4) return false;
    v = plat::GetBE32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u = 0;
    if (!BE32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Copies the eight bytes in memory order without reading them as a number. PutRaw64 writes them
  // back the same way, so the value passes through unchanged.
  bool Raw64(uint64_t& v) {
    if (Left() < 8) return false;
    std::memcpy(&v, data_ + pos_, 8);
    pos_ += 8;
    return true;
  }
  bool Date(double& v) {
    if (Left() < 8) return false;
    // The double is assembled as a little-endian 64-bit integer first, so the result does not
    // depend on the byte order of the host.
    const uint64_t bits = plat::GetLE64(data_ + pos_);
    std::memcpy(&v, &bits, 8);
    pos_ += 8;
    return true;
  }
  bool Text(std::string& v) {
    uint16_t n = 0;
    // A length of 0 is valid and gives an empty text, even at the very end of the value. When the
    // length runs past the end, its two bytes are already consumed, so callers give up the record
    // instead of reading on.
    if (!BE16(n) || Left() < n) return false;
    v.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
};

void PutText(std::string& out, const std::string& text) {
  // The length field has 16 bits, so a longer text is cut to 65535 bytes. Length and bytes are cut
  // together, which keeps the following fields aligned for the reader.
  const size_t n = std::min<size_t>(text.size(), 0xFFFF);
  plat::AppendBE16(out, static_cast<uint16_t>(n));
  out.append(text, 0, n);
}

void PutDate(std::string& out, double date) {
  uint64_t bits = 0;
  std::memcpy(&bits, &date, 8);
  uint8_t b[8];
  plat::PutLE64(b, bits);
  out.append(reinterpret_cast<const char*>(b), 8);
}

void PutRaw64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Indexes into texts in wire order, which is why encoder and decoder both loop over this table.
// Together with kExtTexts it covers each of the 13 texts once, so a text belongs to either the
// basic or the extended record.
constexpr int kBasicTexts[] = {0, 1, 2, 3, 4, 5, 7, 9};
constexpr int kExtTexts[] = {6, 8, 10, 11, 12};
// Bytes before the first text: five 32-bit numbers (20), six single bytes (6) and four dates (32).
constexpr size_t kBasicFixed = 58;

}  // namespace

// Returns the first match, or null. The pointer goes into the parts vector, so appending or
// sorting parts can invalidate it or leave it on another part.
paper_part* CPaper::FindPart(int32_t partId) {
  for (auto& p : parts)
    if (p.id == partId) return &p;
  return nullptr;
}

const paper_part* CPaper::FindPart(int32_t partId) const {
  // The cast lets both overloads share one search; the non-const version does not modify the
  // paper.
  return const_cast<CPaper*>(this)->FindPart(partId);
}

int CPaper::PartIndex(int32_t partId) const {
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].id == partId) return static_cast<int>(i);
  return -1;
}

void CPaper::SortParts() {
  // Ids compare unsigned, so a negative id such as -1 sorts after all positive ones. Parts with
  // equal ids keep their relative order.
  std::stable_sort(parts.begin(), parts.end(), [](const paper_part& a, const paper_part& b) {
    return static_cast<uint32_t>(a.id) < static_cast<uint32_t>(b.id);
  });
}

void CPaper::AddPart(int32_t partId, uint8_t state, const std::string& url, const std::string& localFile,
                     const std::string& secondText) {
  // For a known part, localFile and secondText are ignored. The higher state wins, so listing a
  // part again does not undo its progress: a part at 10 added with 7 stays at 10.
  if (paper_part* known = FindPart(partId)) {
    known->state = std::max(known->state, state);
    known->url = url;
    return;
  }
  paper_part part;
  part.id = partId;
  part.state = state;
  part.url = url;
  part.localFile = localFile;
  part.secondText = secondText;
  // The new part goes at the end; a caller that needs id order has to call SortParts afterwards.
  parts.push_back(std::move(part));
}

// Takes what a basic-info record carries, including the id. Parts, history, owner id, sort index
// and the extended texts stay as they are, so a listed paper can be refreshed without losing its
// download state.
void CPaper::CopyBasicFrom(const CPaper& o) {
  id = o.id;
  std::copy(std::begin(o.numbers), std::end(o.numbers), numbers);
  order = o.order;
  std::copy(std::begin(o.flags), std::end(o.flags), flags);
  type = o.type;
  trial = o.trial;
  issueDate = o.issueDate;
  std::copy(std::begin(o.dates), std::end(o.dates), dates);
  for (int t : kBasicTexts) texts[t] = o.texts[t];
  headPartCount = o.headPartCount;
  // Cleared whatever the flag of the source says, as DecodeBasic does.
  needsBasicInfo = false;
}

void CPaper::CopyExtFrom(const CPaper& o) {
  for (int t : kExtTexts) texts[t] = o.texts[t];
}

namespace {
// Every text of a basic-info record lies within the value, and the head count after them.
bool BasicRecordFits(const uint8_t* data, size_t size) {
  // The least size is 58 fixed bytes, eight 2-byte text lengths and the 2-byte head count, 76 in
  // all.
  if (data == nullptr || size < kBasicFixed + 2 * 8 + 2) return false;
  Reader check(data, size, kBasicFixed);
  for (size_t i = 0; i < std::size(kBasicTexts); ++i) {
    uint16_t n = 0;
    if (!check.BE16(n) || check.Left() < n) return false;
    // Skips the text by building a new reader behind it. The sum stays within size because Left
    // was compared with n just before.
    check = Reader(data, size, check.Pos() + n);
  }
  return check.Left() >= 2;
}
}  // namespace

bool PeekBasic(const uint8_t* data, size_t size, int32_t& id, double& issueDate) {
  if (!BasicRecordFits(data, size)) return false;
  Reader r(data, size);
  uint32_t pid = 0;
  r.BE32(pid);
  id = static_cast<int32_t>(pid);
  // Jumps straight to the issue date, so a caller can look at a record without decoding its texts
  // into a paper.
  r = Reader(data, size, 26);  // after five 32-bit numbers and six bytes
  r.Date(issueDate);
  return true;
}

bool CPaper::DecodeBasic(const uint8_t* data, size_t size) {
  // Every text must lie within the value before anything is taken.
  if (!BasicRecordFits(data, size)) return false;

  Reader r(data, size);
  uint32_t pid = 0;
  // The results of the reads from here on are not tested, because BasicRecordFits has already
  // shown that every field is there. A field added here must be added to that check and to
  // EncodeBasic too.
  r.BE32(pid);
  id = static_cast<int32_t>(pid);
  r.BE32(numbers[0]);
  r.BE32(numbers[1]);
  // On the wire the order sits between the second and third numbers, and below the type sits
  // between the first two flags. EncodeBasic repeats this sequence exactly.
  r.BE32(order);
  r.BE32(numbers[2]);
  r.U8(flags[0]);
  r.U8(type);
  r.U8(flags[1]);
  r.U8(flags[2]);
  r.U8(flags[3]);
  r.U8(trial);
  r.Date(issueDate);
  for (double& d : dates) r.Date(d);
  for (int t : kBasicTexts) r.Text(texts[t]);
  r.LE16(headPartCount);
  needsBasicInfo = false;
  return true;
}

void CPaper::EncodeBasic(std::string& out) const {
  plat::AppendBE32(out, static_cast<uint32_t>(id));
  plat::AppendBE32(out, numbers[0]);
  plat::AppendBE32(out, numbers[1]);
  plat::AppendBE32(out, order);
  plat::AppendBE32(out, numbers[2]);
  out.push_back(static_cast<char>(flags[0]));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags[1]));
  out.push_back(static_cast<char>(flags[2]));
  out.push_back(static_cast<char>(flags[3]));
  out.push_back(static_cast<char>(trial));
  PutDate(out, issueDate);
  for (double d : dates) PutDate(out, d);
  for (int t : kBasicTexts) PutText(out, texts[t]);
  plat::AppendLE16(out, headPartCount);
}

bool CPaper::DecodeExt(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  // Texts are collected here first, so a failure midway leaves the paper as it was.
  std::string got[5];
  size_t count = 0;
  Reader r(data, size);
  for (; count < 5 && r.Left() > 2; ++count)
    if (!r.Text(got[count])) return false;
  // A shorter record replaces just the texts it carried: with two texts read, texts 6 and 8 change
  // and 10, 11 and 12 keep their old values.
  for (size_t i = 0; i < count; ++i) texts[kExtTexts[i]] = std::move(got[i]);
  return true;
}

void CPaper::EncodeExt(std::string& out) const {
  for (int t : kExtTexts) PutText(out, texts[t]);
}

bool CPaper::DecodeHistory(const uint8_t* data, size_t size) {
  // Two ids (8), a date (8) and two text lengths (4) make 20 bytes, so the three fixed reads below
  // cannot fail.
  if (data == nullptr || size < 20) return false;
  Reader r(data, size);
  uint32_t owner = 0, issue = 0;
  double date = 0.0;
  std::string prefix, description;
  r.BE32(owner);
  r.BE32(issue);
  r.Date(date);
  if (!r.Text(prefix) || !r.Text(description)) return false;
  ownerId = static_cast<int32_t>(owner);
  id = static_cast<int32_t>(issue);
  issueDate = date;
  // The record has a single date, which fills both the issue date and the second of the extra
  // dates. EncodeHistory writes back the issue date.
  dates[1] = date;
  texts[kUrlPrefix] = std::move(prefix);
  texts[kDescription] = std::move(description);
  return true;
}

void CPaper::EncodeHistory(std::string& out) const {
  plat::AppendBE32(out, static_cast<uint32_t>(ownerId));
  plat::AppendBE32(out, static_cast<uint32_t>(id));
  PutDate(out, issueDate);
  PutText(out, texts[kUrlPrefix]);
  PutText(out, texts[kDescription]);
}

bool DecodePart(const uint8_t* data, size_t size, size_t& pos, paper_part& out) {
  Reader r(data, size, pos);
  // Two 32-bit numbers (8), three 8-byte values (24) and four text lengths (8) make 40. The texts
  // themselves are checked as they are read.
  if (r.Left() < 40) return false;
  paper_part p;
  r.I32(p.id);
  r.BE32(p.number);
  for (uint64_t& v : p.values) r.Raw64(v);
  if (!r.Text(p.url) || !r.Text(p.localFile) || !r.Text(p.changeName) || !r.Text(p.fourthText)) return false;
  // Position and output change only after the whole record has been read, so on failure both keep
  // their values. The state and secondText are not in the record and come out as their defaults.
  pos = r.Pos();
  out = std::move(p);
  return true;
}

void EncodePart(const paper_part& part, std::string& out) {
  plat::AppendBE32(out, static_cast<uint32_t>(part.id));
  plat::AppendBE32(out, part.number);
  for (uint64_t v : part.values) PutRaw64(out, v);
  PutText(out, part.url);
  PutText(out, part.localFile);
  PutText(out, part.changeName);
  PutText(out, part.fourthText);
}

bool DecodePartList(const uint8_t* data, size_t size, std::vector<paper_part>& out) {
  if (data == nullptr) return false;
  Reader r(data, size);
  uint16_t count = 0;
  if (!r.BE16(count)) return false;
  // Each record takes at least 40 bytes: a count beyond that cannot be honest.
  if (static_cast<size_t>(count) * 40 > r.Left()) return false;
  std::vector<paper_part> parts;
  parts.reserve(count);
  // Records start right behind the 16-bit count. Each DecodePart call moves this to the next
  // record, and bytes left after the last one are ignored.
  size_t pos = 2;
  for (uint16_t i = 0; i < count; ++i) {
    paper_part p;
    if (!DecodePart(data, size, pos, p)) return false;
    parts.push_back(std::move(p));
  }
  // Replaces the caller's list only when every record was read.
  out = std::move(parts);
  return true;
}

void EncodePartList(const std::vector<paper_part>& parts, std::string& out) {
  plat::AppendBE16(out, static_cast<uint16_t>(parts.size()));
  for (const auto& p : parts) EncodePart(p, out);
}

bool DecodeIdList(const uint8_t* data, size_t size, std::vector<PaperIdGroup>& out) {
  if (data == nullptr || size < 5) return false;
  Reader r(data, size);
  uint8_t groups = 0;
  r.U8(groups);
  std::vector<PaperIdGroup> result(groups);
  for (auto& g : result) {
    uint32_t count = 0;
    if (!r.U8(g.type) || !r.BE32(count)) return false;
    // Dividing what is left avoids the overflow that count * 4 could have in 32 bits: with 18
    // bytes left, at most 4 ids are accepted. The check comes before the resize, so a false count
    // cannot cause a large allocation.
    if (count > kMaxIdCount || r.Left() / 4 < count) return false;
    g.ids.resize(count);
    for (auto& id : g.ids) r.I32(id);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const PaperIdGroup& a, const PaperIdGroup& b) { return a.type < b.type; });
  out = std::move(result);
  return true;
}

void EncodeIdList(const std::vector<PaperIdGroup>& groups, std::string& out) {
  out.push_back(static_cast<char>(groups.size()));
  for (const auto& g : groups) {
    out.push_back(static_cast<char>(g.type));
    plat::AppendBE32(out, static_cast<uint32_t>(g.ids.size()));
    for (int32_t id : g.ids) plat::AppendBE32(out, static_cast<uint32_t>(id));
  }
}

std::string DateText(double date) {
  DateParts parts{};
  if (!DateToParts(date, &parts)) return {};
  char text[32];
  SafeFormat(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  return text;
}

}  // namespace keelson
