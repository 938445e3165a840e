#include "nuvel/publishing/stored_items.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace publishing {

namespace {

constexpr std::string_view kItemTags =
    "<PublishItem><nItemState></nItemState><strFileName></strFileName><nPartID></nPartID><strTitle>"
    "</strTitle></PublishItem>";

bool Take(std::string_view text, std::size_t& at, std::string_view tag) {
  if (text.substr(at, tag.size()) != tag) return false;
  at += tag.size();
  return true;
}

// The value up to the next tag, decoded as the parser decodes it. Refused where the parser
// reads a value otherwise than plainly: a raw CR (line ends normalised), whitespace alone
// (dropped), a character reference other than CR's, and a bare "&" after an escape (the parser
// decodes in place and gives the byte it left behind there, not the "&").
bool TakeValue(std::string_view text, std::size_t& at, std::string& value) {
  const std::size_t end = text.find('<', at);
  if (end == std::string_view::npos) return false;
  const std::string_view raw = text.substr(at, end - at);
  if (!raw.empty() && raw.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) return false;
  value.clear();
  std::size_t from = 0;
  bool decoded = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') return false;
    if (raw[i] != '&') continue;
    static constexpr std::pair<std::string_view, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#13;", '\r'}};
    const auto* e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                 [&](const auto& k) { return raw.substr(i, k.first.size()) == k.first; });
    if (e == std::end(kEscapes)) {
      // A bare "&" of a stored file's unescaped value stays as it is.
      if (decoded || raw.substr(i, 2) == "&#") return false;
      continue;
    }
    value.append(raw.substr(from, i - from));
    value += e->second;
    decoded = true;
    from = i + e->first.size();
    i = from - 1;
  }
  value.append(raw.substr(from));
  at = end;
  return true;
}

bool TakeElement(std::string_view text, std::size_t& at, std::string_view open, std::string_view close,
                 std::string& value) {
  return Take(text, at, open) && TakeValue(text, at, value) && Take(text, at, close);
}

}  // namespace

bool ReadItemsInOurLayout(std::string_view text, std::vector<StoredItem>& items) {
  std::size_t at = 0;
  if (!Take(text, at, "<PublishItemXMLs>")) return false;
  std::vector<StoredItem> read;
  // At most one item per item's tags: one allocation however long the list.
  read.reserve(text.size() / kItemTags.size());
  while (Take(text, at, "<PublishItem>")) {
    StoredItem& item = read.emplace_back();
    if (!TakeElement(text, at, "<nItemState>", "</nItemState>", item.state) ||
        !TakeElement(text, at, "<strFileName>", "</strFileName>", item.fileName) ||
        !TakeElement(text, at, "<nPartID>", "</nPartID>", item.part) ||
        !TakeElement(text, at, "<strTitle>", "</strTitle>", item.title) || !Take(text, at, "</PublishItem>"))
      return false;
  }
  if (!Take(text, at, "</PublishItemXMLs>") || at != text.size()) return false;
  items = std::move(read);
  return true;
}

}  // namespace publishing
