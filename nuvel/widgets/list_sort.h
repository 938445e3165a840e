#pragma once
// Ordering of the reader's lists: texts compare as their GBK bytes with ASCII letters folded
// (GB2312's first level is in pinyin order, so Chinese names sort as readers expect), without
// a locale. Keys are made once per row, not once per comparison.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::widgets {

// The sort key of a UTF-8 text: its GBK bytes, ASCII letters upper-cased. A character GBK
// cannot express keeps its UTF-8 bytes, so distinct texts never collapse into one key.
std::string ListSortKey(std::string_view utf8);

// The new order of rows whose keys are given: rows with a key are stably sorted among the
// places held by rows with a key (ascending, or descending when `descending`); rows without
// one keep their places. Result[i] is the old index of the row that goes to place i.
std::vector<std::size_t> SortedRowOrder(const std::vector<std::optional<std::string>>& keys, bool descending);

}  // namespace morvex::widgets
