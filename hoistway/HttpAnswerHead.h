#pragma once
// The head of an HTTP answer, fed line by line as it arrives: the status of the final answer
// (interim 1xx answers such as "100 Continue" are passed over), with the whole head capped so
// that a server sending an endless head cannot grow it without bound.
#include <cstddef>
#include <string_view>

namespace hoistway {

class CHttpAnswerHead {
 public:
  static constexpr size_t kMaxHeadSize = 8 * 1024;

  // One line with its line end. False once the head is over its cap or its status line is not
  // one; the answer is then to be given up.
  bool AddLine(std::string_view line);

  // The final answer's status, once its status line has come; 0 before.
  int Status() const { return status_; }
  bool Complete() const { return complete_; }
  bool Broken() const { return broken_; }

 private:
  static int ParseStatusLine(std::string_view line);

  size_t size_ = 0;
  int status_ = 0;
  int pending_ = 0;  // status line of the head being read
  bool inHead_ = false;
  bool complete_ = false;
  bool broken_ = false;
};

}  // namespace hoistway
