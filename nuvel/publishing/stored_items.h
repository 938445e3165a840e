#pragma once
// The items block of a publish file as stored: each item's four texts, before any check. A
// block in the fixed layout publish files are saved in, its values escaped or not, is read by a
// plain scan; every other block (whitespace, comments, attributes, ...) by the XML parser.
#include <string>
#include <string_view>
#include <vector>

#include "nuvel/publishing/xml_text.h"

namespace publishing {

struct StoredItem {
  std::string state, fileName, part, title;
  bool operator==(const StoredItem&) const = default;
};

// Reads `text` when it is exactly in our encoder's layout, giving the texts the XML parser
// would; false, `items` unchanged, for anything else. `text` must be IsXmlText already.
bool ReadItemsInOurLayout(std::string_view text, std::vector<StoredItem>& items);

// Hands each item of the parsed block to `each` until it returns false (then false): each child
// element of the root is an item, whatever its name, and the first child of each name counts.
template <typename Each>
bool ForEachItemInXml(const tinyxml2::XMLElement* root, Each&& each) {
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    StoredItem item{ChildText(e, "nItemState"), ChildText(e, "strFileName"), ChildText(e, "nPartID"),
                    ChildText(e, "strTitle")};
    if (!each(item)) return false;
  }
  return true;
}

}  // namespace publishing
