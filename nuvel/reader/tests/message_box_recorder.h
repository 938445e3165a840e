#pragma once
// Records the message boxes a test's dialogs show instead of showing them, answering each
// with `answer`; the real boxes come back when the recorder goes.
#include <QString>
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
      return answer;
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
};
