#include "nuvel/publishing/string_block.h"

namespace publishing {

void AppendUint32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool ReadUint32(std::string_view data, std::size_t& offset, uint32_t& value) {
  if (offset > data.size() || data.size() - offset < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
  offset += 4;
  return true;
}

void WriteStringBlock(std::string& out, std::string_view text) {
  AppendUint32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

BlockResult ReadStringBlock(std::string_view data, std::size_t& offset, std::string_view& text) {
  std::size_t at = offset;
  uint32_t length = 0;
  if (!ReadUint32(data, at, length)) return BlockResult::Truncated;
  if (length > kMaxStringBlock) return BlockResult::TooLong;
  if (data.size() - at < length) return BlockResult::Truncated;
  const std::string_view body = data.substr(at, length);
  // A reader taking the block as a C string would cut it at a zero byte, so a block with one is
  // refused; no writer of ours puts one there.
  if (body.find('\0') != std::string_view::npos) return BlockResult::ZeroByte;
  text = body;
  offset = at + length;
  return BlockResult::Ok;
}

BlockResult ReadStringBlock(std::string_view data, std::size_t& offset, std::string& text) {
  std::string_view body;
  const BlockResult r = ReadStringBlock(data, offset, body);
  if (r == BlockResult::Ok) text.assign(body);
  return r;
}

}  // namespace publishing
