// The head of an HTTP answer as a server sends it, line by line: the status read from it is a
// final one, and the head never grows past its cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hoistway/HttpAnswerHead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  hoistway::CHttpAnswerHead head;
  size_t fed = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    const bool ok = head.AddLine(line);
    fed += line.size();
    if (ok && fed > hoistway::CHttpAnswerHead::kMaxHeadSize) __builtin_trap();
    if (!ok && !head.Broken()) __builtin_trap();
    if (!ok) break;
    start = end;
  }
  if (head.Complete() && (head.Status() < 200 || head.Status() > 999)) __builtin_trap();
  if (!head.Complete() && head.Status() != 0) __builtin_trap();
  return 0;
}
