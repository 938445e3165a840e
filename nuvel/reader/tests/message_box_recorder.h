#pragma once
// Records the message boxes a test's dialogs show instead of showing them, answering each
// with the next of `answers`, then with `answer`; the real boxes come back when the recorder
// goes. One recorder for every reader test: the test programs link many test files together.
#include <QString>
#include <deque>
#include <vector>

#include "nuvel/widgets/modal.h"

struct ShownBox {
  QString text, caption;
  int kind;
};

class MessageBoxRecorder {
 public:
  explicit MessageBoxRecorder(int answer = IDOK) {
    SetMessageBoxFunction([this, answer](QWidget*, const QString& text, const QString& caption, int kind) {
      boxes.push_back({text, caption, kind});
      if (answers.empty()) return answer;
      const int a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  ~MessageBoxRecorder() { SetMessageBoxFunction(nullptr); }
  MessageBoxRecorder(const MessageBoxRecorder&) = delete;
  MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

  // The texts shown since the last call, and forgotten.
  std::vector<QString> Take() {
    std::vector<QString> texts;
    for (const ShownBox& b : boxes) texts.push_back(b.text);
    boxes.clear();
    return texts;
  }

  std::vector<ShownBox> boxes;
  std::deque<int> answers;
};
