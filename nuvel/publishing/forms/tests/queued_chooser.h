#pragma once
// A file dialog played by the test: each question takes the next queued answer (none: the
// dialog was cancelled), and its title is kept.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "nuvel/publishing/forms/file_chooser.h"

namespace publishing::test {

class QueuedChooser : public TFileChooser {
 public:
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> asked;

  std::optional<std::string> OpenFile(const std::string& title, const std::string&,
                                      const std::string&) override {
    return Next(title);
  }
  std::optional<std::string> SaveFile(const std::string& title, const std::string&,
                                      const std::string&) override {
    return Next(title);
  }

 private:
  std::optional<std::string> Next(const std::string& title) {
    asked.push_back(title);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace publishing::test
