/*
 * Keeps named text values in a small list matched without regard to case, and packs values into a
 * byte stream that a matching reader unpacks. Numbers travel as four bytes, low byte first, and
 * text as its length in that form followed by its bytes. After a short or oversized item the
 * reader marks itself failed, and later reads fail too.
 */
#include "platform/com_persist.h"

#include "platform/codepage.h"
#include "platform/sync.h"

namespace plat {
namespace {
bool EqualNoCase(std::string_view a, std::string_view b) { return CompareTextNoCase(a, b) == 0; }
}  // namespace

void PropertyBag::Write(std::string_view name, std::string_view text) {
  for (auto& [n, t] : entries_) {
    if (EqualNoCase(n, name)) {
      t = std::string(text);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(text));
}

bool PropertyBag::Read(std::string_view name, std::string& text) const {
  for (const auto& [n, t] : entries_) {
    if (EqualNoCase(n, name)) {
      text = t;
      return true;
    }
  }
  return false;
}

bool ParseBagBool(std::string_view text, BOOL& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Both 1 and -1 count as true; other numbers are rejected and leave value untouched.
  if (text == "-1" || text == "1" || EqualNoCase(text, "true")) {
    value = TRUE;
    return true;
  }
  if (text == "0" || EqualNoCase(text, "false")) {
    value = FALSE;
    return true;
  }
  return false;
}

void PersistStreamWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(char(uint8_t(v >> (8 * i))));
}

void PersistStreamWriter::Text(std::string_view text) {
  U32(uint32_t(text.size()));
  bytes_.append(text);
}

bool PersistStreamReader::U32(uint32_t& v) {
  // Subtracting from size_ avoids the overflow that pos_ + 4 could have; it relies on pos_ never
  // passing size_.
  if (failed_ || size_ - pos_ < 4) {
    failed_ = true;
    return false;
  }
  v = uint32_t(data_[pos_]) | uint32_t(data_[pos_ + 1]) << 8 | uint32_t(data_[pos_ + 2]) << 16 |
      uint32_t(data_[pos_ + 3]) << 24;
  pos_ += 4;
  return true;
}

bool PersistStreamReader::Bool(BOOL& v) {
  uint32_t raw = 0;
  if (!U32(raw)) return false;
  v = raw ? TRUE : FALSE;
  return true;
}

bool PersistStreamReader::Text(std::string& text, std::size_t maxBytes) {
  uint32_t length = 0;
  if (!U32(length)) return false;
  // The length comes from the stream, so it is checked before any memory is taken for the text.
  if (length > maxBytes || length > size_ - pos_) {
    failed_ = true;
    return false;
  }
  text.assign(reinterpret_cast<const char*>(data_ + pos_), length);
  pos_ += length;
  return true;
}

}  // namespace plat
