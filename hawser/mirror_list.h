#pragma once
// The further copies of an HTTP/FTP download's file that the rendezvous server names, the
// questions a URL download asks the server and the server's answers about a URL. Readers take
// the message already unscrambled and never read past its length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hawser {

constexpr size_t kMirrorListCap = 80;

// The sources the server knows for an info-hash (scrambled).
std::vector<uint8_t> BuildMirrorQuery(uint16_t task, const uint8_t id[20], const uint8_t hash[20],
                                      uint16_t tail);
// The info-hash the server keeps for a URL (plain), or for a URL and its length (scrambled).
// Empty when the URL would make the message too long for its length word.
std::vector<uint8_t> BuildUrlHashQuery(uint16_t task, const uint8_t id[20], const std::string& url);
std::vector<uint8_t> BuildUrlHashSizeQuery(uint16_t task, const uint8_t id[20], uint32_t total,
                                           const std::string& url, uint16_t tail);
// Tells the server that `url` (maybe '|' and a referring page) gives the content of `hash`;
// `opaque` is the caller's own text. Empty when a text is over 999 bytes or the message too long.
std::vector<uint8_t> BuildUrlReport(const uint8_t id[20], uint8_t kind, const uint8_t hash[20],
                                    uint32_t total, const std::string& opaque, const std::string& url,
                                    uint16_t tail);

struct MirrorReply {
  bool valid = false;
  uint8_t result = 0, endMark = 0;
  std::vector<std::string> entries;  // source texts: a URL, maybe '|' and a referring page
};
// Result at 6, end mark at 7, entries from 9: three decimal digits of length, then the text.
// Reading stops at an entry that does not fit; at most kMirrorListCap entries are taken.
MirrorReply ReadMirrorReply(const uint8_t* msg, size_t length);

struct HashReply {
  bool valid = false;
  uint8_t result = 0;
  uint8_t hash[20] = {};
};
// Result byte at `at`, the info-hash right after it.
HashReply ReadHashReply(const uint8_t* msg, size_t length, size_t at);

// Appends the entries that are new: not the task URL itself, and not the start of a text the
// list holds already (both without case, over the entry's URL part). The list stays within
// kMirrorListCap. Returns how many were added.
size_t MergeMirrors(std::vector<std::string>& list, const std::vector<std::string>& entries,
                    const std::string& taskUrl);
// Segments once the list is complete: 3 per mirror for 3..79 mirrors, else 5; at most the
// piece count when that is known (above 0).
uint32_t SegmentCountForMirrors(size_t mirrors, uint32_t pieceCount);
// Fills the list up to segments / 3 - 1 entries: the task URL with its referring page, or a copy
// of the first entry; nothing with an empty list and no referring page.
void FillMirrors(std::vector<std::string>& list, uint32_t segments, const std::string& taskUrl,
                 const std::string& referer);

}  // namespace hawser
