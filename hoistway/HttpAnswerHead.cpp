#include "hoistway/HttpAnswerHead.h"

namespace hoistway {

int CHttpAnswerHead::ParseStatusLine(std::string_view line) {
  // "HTTP/1.1 201 Created": a version, one blank, three digits, then a blank or the line end.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return 0;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > blank + 4 && line[blank + 4] != ' ' && line[blank + 4] != '\r' && line[blank + 4] != '\n')
    return 0;
  return status >= 100 ? status : 0;
}

bool CHttpAnswerHead::AddLine(std::string_view line) {
  if (broken_) return false;
  size_ += line.size();
  if (size_ > kMaxHeadSize) {
    broken_ = true;
    return false;
  }
  if (complete_) return true;
  if (!inHead_) {
    pending_ = ParseStatusLine(line);
    if (pending_ == 0) {
      broken_ = true;
      return false;
    }
    inHead_ = true;
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    inHead_ = false;
    if (pending_ >= 200) {
      status_ = pending_;
      complete_ = true;
    }
    // An interim answer's head counts towards the cap; the final head follows it.
  }
  return true;
}

}  // namespace hoistway
