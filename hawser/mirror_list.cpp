/*
 * Builds the binary messages that ask about or report a URL, decodes the replies, and keeps a
 * download's mirror list. The builders share one 26-byte header laid down by Start, then write
 * their own fields at fixed offsets; where a message is scrambled, that is the last step. Entries
 * decoded by ReadMirrorReply have the form MergeMirrors takes. The segment count worked out from
 * the mirror number is in turn the measure FillMirrors uses to pad the list. No state is kept
 * between calls.
 */
#include "hawser/mirror_list.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hawser/rendezvous_messages.h"
#include "platform/byte_order.h"

namespace hawser {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<uint8_t>(c)));
  return out;
}

// Messages stay below the scrambling mark of their length word, tail included.
constexpr size_t kMessageLimit = rdv::kScrambledMark - rdv::kTailSize;

// `size` must be at least 26, since the id ends at byte 25, and must fit the 16-bit length word.
// Bytes a builder does not set stay zero.
std::vector<uint8_t> Start(uint16_t type, uint16_t task, const uint8_t* id, size_t size) {
  std::vector<uint8_t> m(size, 0);
  plat::PutBE16(m.data(), uint16_t(size));
  plat::PutBE16(m.data() + 2, type);
  plat::PutBE16(m.data() + 4, task);
  std::memcpy(m.data() + 6, id, 20);
  return m;
}

}  // namespace

std::vector<uint8_t> BuildMirrorQuery(uint16_t task, const uint8_t id[20], const uint8_t hash[20],
                                      uint16_t tail) {
  auto m = Start(0x1014, task, id, 48);
  m[26] = 1;
  m[27] = 0;
  std::memcpy(m.data() + 28, hash, 20);
  rdv::Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildUrlHashQuery(uint16_t task, const uint8_t id[20], const std::string& url) {
  if (26 + url.size() >= kMessageLimit) return {};
  auto m = Start(0x1015, task, id, 26 + url.size());
  std::memcpy(m.data() + 26, url.data(), url.size());
  return m;
}

std::vector<uint8_t> BuildUrlHashSizeQuery(uint16_t task, const uint8_t id[20], uint32_t total,
                                           const std::string& url, uint16_t tail) {
  if (34 + url.size() >= kMessageLimit) return {};
  auto m = Start(0x6015, task, id, 34 + url.size());
  // Bytes 26 to 29 stay zero.
  plat::PutBE32(m.data() + 30, total);
  std::memcpy(m.data() + 34, url.data(), url.size());
  rdv::Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildUrlReport(const uint8_t id[20], uint8_t kind, const uint8_t hash[20],
                                    uint32_t total, const std::string& opaque, const std::string& url,
                                    uint16_t tail) {
  // Each text goes with a three-digit length.
  if (opaque.size() > 999 || url.size() > 999) return {};
  // With a 5-byte opaque text, "005" stands at 56, the text at 59, the URL's length at 64 and the
  // URL at 67.
  const size_t size = 62 + opaque.size() + url.size();
  if (size >= kMessageLimit) return {};
  auto m = Start(0x1006, 0, id, size);
  m[26] = kind;
  std::memcpy(m.data() + 27, hash, 20);
  plat::PutBE32(m.data() + 51, total);
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03u", unsigned(opaque.size()));
  // Three digits are copied without the terminating NUL that snprintf adds.
  std::memcpy(m.data() + 56, digits, 3);
  std::memcpy(m.data() + 59, opaque.data(), opaque.size());
  std::snprintf(digits, sizeof digits, "%03u", unsigned(url.size()));
  std::memcpy(m.data() + 59 + opaque.size(), digits, 3);
  std::memcpy(m.data() + 62 + opaque.size(), url.data(), url.size());
  rdv::Scramble(m, tail);
  return m;
}

MirrorReply ReadMirrorReply(const uint8_t* msg, size_t length) {
  MirrorReply r;
  if (length < 9) return r;
  r.valid = true;
  r.result = msg[6];
  r.endMark = msg[7];
  size_t at = 9;
  while (at + 3 <= length && r.entries.size() < kMirrorListCap) {
    size_t n = 0;
    for (size_t k = 0; k < 3; ++k) {
      uint8_t c = msg[at + k];
      if (c < '0' || c > '9') return r;
      n = n * 10 + (c - '0');
    }
    at += 3;
    // `at` is at most `length` here, so the subtraction cannot wrap. Entries read before a bad one
    // are kept and the reply stays valid.
    if (n == 0 || n > length - at) return r;
    r.entries.emplace_back(reinterpret_cast<const char*>(msg + at), n);
    at += n;
  }
  return r;
}

HashReply ReadHashReply(const uint8_t* msg, size_t length, size_t at) {
  HashReply r;
  if (length < at + 1) return r;
  r.result = msg[at];
  // Result 0 needs all 20 hash bytes; any other result is valid without them and leaves the hash
  // zero.
  if (r.result == 0 && length < at + 21) return r;
  r.valid = true;
  if (r.result == 0) std::memcpy(r.hash, msg + at + 1, 20);
  return r;
}

size_t MergeMirrors(std::vector<std::string>& list, const std::vector<std::string>& entries,
                    const std::string& taskUrl) {
  size_t added = 0;
  for (const std::string& e : entries) {
    if (list.size() >= kMirrorListCap) break;
    std::string url = Lower(e.substr(0, e.find('|')));
    if (url.empty() || url == Lower(taskUrl)) continue;
    bool known = false;
    for (const std::string& have : list)
      if (Lower(have).compare(0, url.size(), url) == 0) known = true;
    if (known) continue;
    list.push_back(e);
    ++added;
  }
  return added;
}

uint32_t SegmentCountForMirrors(size_t mirrors, uint32_t pieceCount) {
  // 4 mirrors give 12 segments, or 7 if there are 7 pieces; 2 or 80 mirrors give 5.
  uint32_t n = (mirrors >= 3 && mirrors <= 79) ? static_cast<uint32_t>(3 * mirrors) : 5;
  if (pieceCount > 0 && pieceCount < n) n = pieceCount;
  return n;
}

void FillMirrors(std::vector<std::string>& list, uint32_t segments, const std::string& taskUrl,
                 const std::string& referer) {
  // 12 segments want 3 entries; 5 want none. Signed, as fewer than 3 segments give -1.
  int want = static_cast<int>(segments / 3) - 1;
  while (want >= 1 && static_cast<int>(list.size()) < want) {
    if (!referer.empty()) {
      list.push_back(taskUrl + "|" + referer);
    } else if (!list.empty()) {
      list.push_back(list.front());
    } else {
      return;
    }
  }
}

}  // namespace hawser
