/*
 * Turns the client's records into their wire forms and back. Each Encode measures its texts,
 * reserves one block in the record's own buffer and fills it, so the pointer it hands out belongs
 * to the record and holds good only until that buffer is next written, grown or destroyed. Each
 * Decode checks the lengths against the size before it reads the texts, then stores them through
 * CopyGbkText, which cuts to the field and terminates. Encode relies on that terminator, since it
 * measures each fixed field up to its NUL.
 */
#include "rosterly/NodeRecords.h"

#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/codepage.h"

namespace {

// Length of a text inside its field: up to the NUL, never beyond the field less its terminator.
size_t FieldLength(const char* field, size_t fieldSize) { return strnlen(field, fieldSize - 1); }

// A wire length byte for a field text; the fields are all shorter than 256.
uint8_t LengthByte(const char* field, size_t fieldSize) {
  const size_t n = FieldLength(field, fieldSize);
  return static_cast<uint8_t>(n > 255 ? 255 : n);
}

}  // namespace

namespace rosterly {

// Stops at `length`, at a NUL or when the field is full, whichever comes first. Bytes behind the
// new terminator keep their old content, and a zero-sized field is left untouched because it has
// no room even for the NUL.
void CopyGbkText(char* field, size_t fieldSize, const char* text, size_t length) {
  if (fieldSize == 0) return;
  size_t n = 0;
  // Walk by characters so a cut never leaves half of a double-byte one.
  while (n < length && text[n] != '\0') {
    // A lead byte that is the last byte of the input counts as a single byte, so the walk never
    // reads past `length`.
    const size_t step = plat::IsDBCSLeadByte(static_cast<uint8_t>(text[n])) && n + 1 < length ? 2 : 1;
    // One byte stays free for the NUL. With a field of 4 and two double-byte characters, the first
    // gives n = 2; the second would need 4 > 3, so the NUL goes to field[2].
    if (n + step > fieldSize - 1) break;
    n += step;
  }
  if (n > 0) std::memcpy(field, text, n);
  field[n] = '\0';
}

void CopyGbkText(char* field, size_t fieldSize, const char* text) {
  CopyGbkText(field, fieldSize, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

}  // namespace rosterly

// ---- encoding buffer ----

CEncodeBuffer::~CEncodeBuffer() { std::free(data_); }

// Grows but never shrinks. Growth may move the block, which invalidates pointers from an earlier
// call; when it fails, the old block and its size stay as they were.
unsigned char* CEncodeBuffer::Reserve(size_t size) {
  if (size > 0xFFFF) return nullptr;
  if (data_ == nullptr || size > size_) {
    // A first request for 0 bytes still allocates one, because realloc with size 0 need not return
    // a usable block.
    auto* grown = static_cast<unsigned char*>(std::realloc(data_, size == 0 ? 1 : size));
    if (grown == nullptr) return nullptr;
    data_ = grown;
    size_ = static_cast<uint16_t>(size);
  }
  return data_;
}

// ---- login record ----

bool user_base_info::Encode(const unsigned char*& data, uint32_t& length) {
  const char* texts[4] = {e164Name, secondName, password, text};
  const size_t sizes[4] = {sizeof(e164Name), sizeof(secondName), sizeof(password), sizeof(text)};
  uint8_t lengths[4];
  // Four length bytes and the flag byte; the texts are added below.
  size_t total = 5;
  for (int i = 0; i < 4; ++i) {
    lengths[i] = LengthByte(texts[i], sizes[i]);
    total += lengths[i];
  }
  unsigned char* out = encodeBuffer.Reserve(total);
  if (out == nullptr) return false;
  std::memcpy(out, lengths, 4);
  size_t pos = 4;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(out + pos, texts[i], lengths[i]);
    pos += lengths[i];
  }
  out[pos] = flag;
  data = out;
  length = static_cast<uint32_t>(total);
  return true;
}

// A refused value leaves the record as it was, since both checks come before the first write.
bool user_base_info::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 5) return false;
  // Lengths 5, 0, 3, 0 give a total of 13: the texts start at 4 and the flag is at 12. A 16-byte
  // value with 3 bytes of padding is accepted too.
  const size_t total = 5 + static_cast<size_t>(data[0]) + data[1] + data[2] + data[3];
  // The DES padding may follow the record; the record itself must be whole.
  if (size < total || data[0] > sizeof(e164Name) - 1) return false;
  char* fields[4] = {e164Name, secondName, password, text};
  const size_t sizes[4] = {sizeof(e164Name), sizeof(secondName), sizeof(password), sizeof(text)};
  size_t pos = 4;
  for (int i = 0; i < 4; ++i) {
    rosterly::CopyGbkText(fields[i], sizes[i], reinterpret_cast<const char*>(data + pos), data[i]);
    // Moves on by the length on the wire, not by what was kept, so a text that was cut does not
    // shift the ones after it.
    pos += data[i];
  }
  flag = data[pos];
  return true;
}

// ---- account record ----

namespace {
// One table serves the const and non-const Text. Its order is the wire order, and the sizes must
// match the field declarations, because Clear and Decode write up to them.
template <class Record, class Char>
Char* AccountText(Record& r, size_t index, size_t& fieldSize) {
  Char* const texts[account_info::kTextCount] = {
      r.name,      r.password,    r.nickName, r.birthDate, r.province, r.city,        r.officePhone,
      r.homePhone, r.mobilePhone, r.e164Name, r.homePage,  r.email,    r.pwdQuestion, r.pwdAnswer};
  const size_t sizes[account_info::kTextCount] = {128, 32, 128, 16,  32,  32,  32,
                                                  32,  32, 16,  128, 128, 128, 128};
  if (index >= account_info::kTextCount) {
    fieldSize = 0;
    return nullptr;
  }
  fieldSize = sizes[index];
  return texts[index];
}
// Must stay the position of e164Name in the table above; Decode uses it to refuse an overlong
// login id instead of cutting it.
constexpr size_t kE164Index = 9;
}  // namespace

char* account_info::Text(size_t index, size_t& fieldSize) {
  return AccountText<account_info, char>(*this, index, fieldSize);
}

const char* account_info::Text(size_t index, size_t& fieldSize) const {
  return AccountText<const account_info, const char>(*this, index, fieldSize);
}

void account_info::Clear() {
  for (size_t i = 0; i < kTextCount; ++i) {
    size_t n = 0;
    std::memset(Text(i, n), 0, n);
  }
  flagA = flagB = sex = loginFlag = loaded = flagC = flagD = 0;
  liaisonAddr = peerAddr = 0;
  liaisonPort = peerPort = 0;
}

bool account_info::Encode(const unsigned char*& data, uint32_t& length) {
  uint8_t lengths[kTextCount];
  size_t total = kFixedSize;
  for (size_t i = 0; i < kTextCount; ++i) {
    size_t n = 0;
    const char* t = Text(i, n);
    lengths[i] = LengthByte(t, n);
    total += lengths[i];
  }
  unsigned char* out = encodeBuffer.Reserve(total);
  if (out == nullptr) return false;
  std::memcpy(out, lengths, kTextCount);
  // The wire order differs from the declaration order: loginFlag comes last, after flagC and
  // flagD.
  const uint8_t flags[6] = {flagA, flagB, sex, flagC, flagD, loginFlag};
  std::memcpy(out + 14, flags, 6);
  // Address pairs travel byte for byte as they were received.
  std::memcpy(out + 20, &liaisonAddr, 4);
  std::memcpy(out + 24, &liaisonPort, 2);
  std::memcpy(out + 26, &peerAddr, 4);
  std::memcpy(out + 30, &peerPort, 2);
  size_t pos = kFixedSize;
  for (size_t i = 0; i < kTextCount; ++i) {
    size_t n = 0;
    std::memcpy(out + pos, Text(i, n), lengths[i]);
    pos += lengths[i];
  }
  data = out;
  length = static_cast<uint32_t>(total);
  return true;
}

bool account_info::Decode(const unsigned char* data, size_t size) {
  // Clearing comes before the checks, so a refused value leaves an empty record rather than the
  // previous account.
  Clear();
  if (data == nullptr || size < kFixedSize) return false;
  size_t total = kFixedSize;
  // The first 14 bytes are the text lengths; the size check above guarantees that they are there.
  for (size_t i = 0; i < kTextCount; ++i) total += data[i];
  if (size < total || data[kE164Index] > sizeof(e164Name) - 1) return false;
  flagA = data[14];
  flagB = data[15];
  sex = data[16];
  flagC = data[17];
  flagD = data[18];
  loginFlag = data[19];
  std::memcpy(&liaisonAddr, data + 20, 4);
  std::memcpy(&liaisonPort, data + 24, 2);
  std::memcpy(&peerAddr, data + 26, 4);
  std::memcpy(&peerPort, data + 30, 2);
  size_t pos = kFixedSize;
  for (size_t i = 0; i < kTextCount; ++i) {
    size_t n = 0;
    char* field = Text(i, n);
    rosterly::CopyGbkText(field, n, reinterpret_cast<const char*>(data + pos), data[i]);
    pos += data[i];
  }
  return true;
}

// ---- OEM record ----

bool tagOEMInfo::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 6 || plat::GetLE16(data) != size) return false;
  oemCode = plat::GetLE32(data + 2);
  char* fields[5] = {text1, text2, siteAddress, text4, productTitle};
  const size_t sizes[5] = {sizeof(text1), sizeof(text2), sizeof(siteAddress), sizeof(text4),
                           sizeof(productTitle)};
  size_t pos = 6;
  for (int i = 0; i < 5; ++i) {
    // A text that does not fit ends the loop but not the decoding: the texts already read are
    // kept, the rest hold their former content, and the result is still true.
    if (pos + 2 > size) break;
    const size_t n = plat::GetLE16(data + pos);
    pos += 2;
    // Compared with the remainder, which cannot wrap because pos + 2 was checked against size.
    // With size 10 and pos 8, a length of 5 exceeds the 2 bytes left.
    if (n > size - pos) break;
    rosterly::CopyGbkText(fields[i], sizes[i], reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  return true;
}

// ---- instant message ----

instant_msg_info::instant_msg_info() { text.reserve(textCapacity); }

void instant_msg_info::SetText(const char* message) { text.assign(message != nullptr ? message : ""); }

bool instant_msg_info::Encode(const unsigned char*& data, uint32_t& length) {
  const uint8_t ls = LengthByte(sender, sizeof(sender));
  const uint8_t lr = LengthByte(receiver, sizeof(receiver));
  const uint8_t lt = LengthByte(timeText, sizeof(timeText));
  // Keeps the 16-bit length field from overflowing. Reserve also limits the whole record to 65535
  // bytes, so names and time of 27 bytes together leave 65503 for the text.
  if (text.size() > kMaxText) return false;
  const size_t total = 5 + static_cast<size_t>(ls) + lr + lt + text.size();
  unsigned char* out = encodeBuffer.Reserve(total);
  if (out == nullptr) return false;
  out[0] = ls;
  out[1] = lr;
  out[2] = lt;
  plat::PutBE16(out + 3, static_cast<uint16_t>(text.size()));
  size_t pos = 5;
  std::memcpy(out + pos, sender, ls);
  pos += ls;
  std::memcpy(out + pos, receiver, lr);
  pos += lr;
  std::memcpy(out + pos, timeText, lt);
  pos += lt;
  if (!text.empty()) std::memcpy(out + pos, text.data(), text.size());
  data = out;
  length = static_cast<uint32_t>(total);
  return true;
}

bool instant_msg_info::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 5) return false;
  const size_t ls = data[0], lr = data[1], lt = data[2];
  const size_t lm = plat::GetBE16(data + 3);
  // No trailing bytes are tolerated here. Lengths 3, 5, 0 and a text of 5 require exactly 18
  // bytes.
  if (size != 5 + ls + lr + lt + lm) return false;
  // Overlong names and times are refused, not cut, and before anything is stored, so the message
  // stays unchanged.
  if (ls > sizeof(sender) - 1 || lr > sizeof(receiver) - 1 || lt > sizeof(timeText) - 1) return false;
  size_t pos = 5;
  rosterly::CopyGbkText(sender, sizeof(sender), reinterpret_cast<const char*>(data + pos), ls);
  pos += ls;
  rosterly::CopyGbkText(receiver, sizeof(receiver), reinterpret_cast<const char*>(data + pos), lr);
  pos += lr;
  rosterly::CopyGbkText(timeText, sizeof(timeText), reinterpret_cast<const char*>(data + pos), lt);
  pos += lt;
  text.assign(reinterpret_cast<const char*>(data + pos), lm);
  // The text is handed on as a C string: it ends at its first NUL.
  text.resize(strnlen(text.c_str(), text.size()));
  return true;
}

// Uses a buffer of its own, so the result of Encode remains valid beside this one.
bool instant_msg_info::EncodeExtra(const unsigned char*& data, uint32_t& length) {
  const size_t n = FieldLength(extra, sizeof(extra));
  unsigned char* out = extraBuffer.Reserve(n + 4);
  if (out == nullptr) return false;
  // The total counts its own 4 header bytes: an extra text of 5 bytes writes 9, then 5.
  plat::PutLE16(out, static_cast<uint16_t>(n + 4));
  plat::PutLE16(out + 2, static_cast<uint16_t>(n));
  std::memcpy(out + 4, extra, n);
  data = out;
  length = static_cast<uint32_t>(n + 4);
  return true;
}

bool instant_msg_info::DecodeExtra(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 4) return false;
  const size_t total = plat::GetLE16(data);
  const size_t n = plat::GetLE16(data + 2);
  // The test for total < 4 must come first, or total - 4 would wrap around. Bytes beyond the total
  // are ignored.
  if (total < 4 || size < total || n > total - 4) return false;
  rosterly::CopyGbkText(extra, sizeof(extra), reinterpret_cast<const char*>(data + 4), n);
  return true;
}
