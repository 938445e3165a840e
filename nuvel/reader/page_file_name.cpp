/*
 * Picks the local path of a downloaded page from the core's name or, when that is empty, the end
 * of the URL; a name that fails the tests gives way to one built from the part number.
 */
#include "nuvel/reader/page_file_name.h"

namespace {

constexpr size_t kLongestName = 200;

bool PlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kLongestName || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // The bytes are read as unsigned, so UTF-8 bytes of 0x80 and up do not turn negative and fail
    // the control-character test.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace

bool PageFileName(const std::string& paperFolder, int partId, const std::string& url,
                  const std::string& coreName, std::string* file) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string prefix = paperFolder + "(" + std::to_string(partId) + ")";
  const std::string fallback = prefix + std::to_string(partId) + ".pdf";
  if (!coreName.empty()) {
    if (!PlainFileName(coreName)) {
      *file = fallback;
    } else {
      // The ".pdf" test is case-sensitive: "a.PDF" becomes "a.PDF.pdf".
      *file = prefix + coreName + (coreName.find(".pdf") == std::string::npos ? ".pdf" : "");
    }
    return true;
  }
  const std::string tail = url.substr(slash + 1);
  *file = tail.find(".pdf") != std::string::npos && PlainFileName(tail) ? prefix + tail : fallback;
  return true;
}
