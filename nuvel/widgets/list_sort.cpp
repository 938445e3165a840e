#include "nuvel/widgets/list_sort.h"

#include <algorithm>

#include "platform/codepage.h"

namespace morvex::widgets {

std::string ListSortKey(std::string_view utf8) {
  std::string gbk;
  if (plat::Utf8ToGbk(utf8, gbk)) return plat::UpperCaseGbk(gbk);
  // UTF-8 bytes of letters outside ASCII are all above 0x7F: only ASCII folds.
  std::string key(utf8);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

std::vector<std::size_t> SortedRowOrder(const std::vector<std::optional<std::string>>& keys,
                                        bool descending) {
  std::vector<std::size_t> order(keys.size());
  std::vector<std::size_t> keyed;
  keyed.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    order[i] = i;
    if (keys[i]) keyed.push_back(i);
  }
  std::vector<std::size_t> sorted = keyed;
  const auto less = [&](std::size_t a, std::size_t b) {
    const auto& ka = *keys[a];
    const auto& kb = *keys[b];
    return descending ? kb < ka : ka < kb;
  };
  // std::string compares as unsigned bytes, which is what the GBK order needs.
  std::stable_sort(sorted.begin(), sorted.end(), less);
  for (std::size_t i = 0; i < keyed.size(); ++i) order[keyed[i]] = sorted[i];
  return order;
}

}  // namespace morvex::widgets
