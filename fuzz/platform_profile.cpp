// Profile files come from disk and from the update server (the update description is one), so
// their text is untrusted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/src/profile_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::internal::ProfileDoc doc;
  plat::internal::ParseDoc(text, doc);
  // Reading and writing back an untouched file changes no byte.
  if (plat::internal::SerializeDoc(doc) != text) __builtin_trap();

  int budget = 64;
  for (const auto& section : plat::internal::SectionNames(doc)) {
    for (const auto& key : plat::internal::KeyNames(doc, section)) {
      std::string value;
      plat::internal::LookUp(doc, section, key, value);
      if (--budget == 0) break;
    }
    if (budget <= 0) break;
  }
  // What is written is what is read back.
  plat::internal::ApplyWrite(doc, "Fz", "Key", "value 1");
  plat::internal::ProfileDoc again;
  plat::internal::ParseDoc(plat::internal::SerializeDoc(doc), again);
  std::string value;
  if (!plat::internal::LookUp(again, "fz", "KEY", value) || value != "value 1") __builtin_trap();
  return 0;
}
