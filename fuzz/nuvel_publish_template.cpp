// Template text as a template file or a publish file's template block holds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nuvel/publishing/content_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  publishing::TContentTemplate t;
  std::string error;
  if (t.DecodeXML(std::string_view(reinterpret_cast<const char*>(data), size), error)) {
    // What we write reads back as what was written. (Not as what was read: a template block
    // without a kind reads as a paper.)
    std::string text, again, third;
    if (t.EncodeXML(text)) {
      publishing::TContentTemplate back, backAgain;
      if (!back.DecodeXML(text, error) || !back.EncodeXML(again)) __builtin_trap();
      if (!backAgain.DecodeXML(again, error) || !backAgain.EncodeXML(third) || third != again)
        __builtin_trap();
    }
  }
  return 0;
}
