#pragma once
// The unit in which a publish file stores each of its XML blocks: a 32-bit little-endian
// length, then that many bytes of text without a terminator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace publishing {

// A block longer than this is refused: a publish file holds names, not pages.
inline constexpr uint32_t kMaxStringBlock = 64u << 20;

void WriteStringBlock(std::string& out, std::string_view text);

enum class BlockResult { Ok, Truncated, TooLong, ZeroByte };
// Reads the block at `offset` of `data` into `text` (replacing it) and moves `offset` past it.
// A length past the end of the data, above kMaxStringBlock, or a text holding a zero byte is
// refused, with `offset` and `text` unchanged.
BlockResult ReadStringBlock(std::string_view data, std::size_t& offset, std::string& text);
// The same, the text a view into `data`.
BlockResult ReadStringBlock(std::string_view data, std::size_t& offset, std::string_view& text);

// A little-endian 32-bit number at `offset`; false when fewer than four bytes remain.
bool ReadUint32(std::string_view data, std::size_t& offset, uint32_t& value);
void AppendUint32(std::string& out, uint32_t value);

}  // namespace publishing
