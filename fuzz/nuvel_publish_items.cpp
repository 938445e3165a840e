// The items block of a publish file: wherever the scan of our own layout reads a text, the XML
// parser must read it too and give the same items.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvel/publishing/stored_items.h"
#include "nuvel/publishing/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<publishing::StoredItem> scanned;
  if (!publishing::IsXmlText(text) || !publishing::ReadItemsInOurLayout(text, scanned)) return 0;
  publishing::XmlDocument doc;
  std::string error;
  if (!doc.Parse(text, error) || std::string_view(doc.Root()->Name()) != "PublishItemXMLs") __builtin_trap();
  std::vector<publishing::StoredItem> parsed;
  publishing::ForEachItemInXml(doc.Root(), [&](publishing::StoredItem& item) {
    parsed.push_back(std::move(item));
    return true;
  });
  if (parsed != scanned) __builtin_trap();
  return 0;
}
