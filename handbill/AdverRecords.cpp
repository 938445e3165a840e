/*
 * Converts between the advertising records and their bytes: part URLs and movie links are encoded
 * for sending, movie types decoded from a reply. Texts are preceded by 16-bit lengths and carry no
 * terminator.
 */
#include "handbill/AdverRecords.h"

#include "platform/byte_order.h"

namespace handbill {

namespace {

// Lowest byte first: 1000 in 2 bytes gives E8 03. Higher bytes are dropped, so a length must fit
// 16 bits.
void AppendLE(std::string& out, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<std::string> EncodePartURL(const PartURL& entry) {
  // The 8 is the 4-byte id plus two 2-byte lengths, so a URL of 1000 bytes leaves 16 for the text.
  const size_t size = 8 + entry.url.size() + entry.text.size();
  if (size > kMaxPartURLEntry) return std::nullopt;
  std::string out;
  out.reserve(size);
  AppendLE(out, static_cast<uint32_t>(entry.partId), 4);
  AppendLE(out, static_cast<uint32_t>(entry.url.size()), 2);
  out += entry.url;
  AppendLE(out, static_cast<uint32_t>(entry.text.size()), 2);
  out += entry.text;
  return out;
}

std::optional<MovieType> DecodeMovieType(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 4) return std::nullopt;
  const size_t idLength = plat::GetLE16(data);
  const size_t nameLength = plat::GetLE16(data + 2);
  // The subtraction cannot wrap, because size is at least 4 here. Bytes after the name are
  // ignored.
  if (idLength > kMaxMovieTypeId || nameLength > kMaxMovieTypeName || size - 4 < idLength + nameLength)
    return std::nullopt;
  MovieType type;
  type.id.assign(reinterpret_cast<const char*>(data + 4), idLength);
  type.name.assign(reinterpret_cast<const char*>(data + 4 + idLength), nameLength);
  return type;
}

std::string EncodeMovieURL(const MovieURL& entry) {
  std::string out;
  AppendLE(out, static_cast<uint32_t>(entry.number), 4);
  // All nine lengths come before the first text, which therefore starts at byte 22.
  for (const std::string& t : entry.texts) AppendLE(out, static_cast<uint32_t>(t.size()), 2);
  for (const std::string& t : entry.texts) out += t;
  return out;
}

}  // namespace handbill
