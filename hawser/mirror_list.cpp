#include "hawser/mirror_list.h"

#include <cctype>
#include <cstring>

namespace hawser {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace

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
  uint32_t n = (mirrors >= 3 && mirrors <= 79) ? static_cast<uint32_t>(3 * mirrors) : 5;
  if (pieceCount > 0 && pieceCount < n) n = pieceCount;
  return n;
}

void FillMirrors(std::vector<std::string>& list, uint32_t segments, const std::string& taskUrl,
                 const std::string& referer) {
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
