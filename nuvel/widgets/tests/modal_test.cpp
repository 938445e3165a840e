// The reader's message boxes as a user sees them: Chinese button texts whatever translations the
// toolkit loaded (the first box of a start comes before them), the default button the caller
// asks for, and the answer of the button pressed.
#include "nuvel/widgets/modal.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

namespace {

// Shows the box and, once it is up, hands it to `user`, which answers it.
int ShowAndAnswer(int kind, const std::function<void(QMessageBox&)>& user) {
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer.stop();
    user(*box);
  });
  timer.start(10);
  return ShowMessageBox(nullptr, QString::fromUtf8("Flash Player版本太低,请安装高版本的播放器"),
                        QString::fromUtf8("晨星阅览"), kind);
}

QStringList Texts(const QMessageBox& box) {
  QStringList texts;
  for (QAbstractButton* b : box.buttons()) texts << b->text();
  texts.sort();
  return texts;
}

TEST(MessageBoxTest, ChineseButtonsTheAskedDefaultAndTheAnswers) {
  struct Case {
    const char* name;
    int kind;
    QStringList texts;  // sorted
    const char* defaultText;
    int enterAnswer;  // Enter takes the default button
  };
  auto list = [](std::initializer_list<const char*> l) {
    QStringList texts;
    for (const char* t : l) texts << QString::fromUtf8(t);
    texts.sort();
    return texts;
  };
  const Case cases[] = {
      {"ok", MB_OK | MB_ICONERROR, list({"确定"}), "确定", IDOK},
      {"ok cancel", MB_OKCANCEL | MB_ICONQUESTION, list({"确定", "取消"}), "确定", IDOK},
      {"yes no", MB_YESNO | MB_ICONQUESTION, list({"是", "否"}), "是", IDYES},
      {"yes no, no the default", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, list({"是", "否"}), "否", IDNO},
      {"yes no cancel", MB_YESNOCANCEL | MB_ICONQUESTION, list({"是", "否", "取消"}), "是", IDYES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList texts;
    QString defaultText;
    const int answer = ShowAndAnswer(c.kind, [&](QMessageBox& box) {
      texts = Texts(box);
      defaultText = box.defaultButton() ? box.defaultButton()->text() : QString();
      if (c.kind == (MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2))
        box.grab().save("nuvel_message_box_yes_no.png");
      if (c.kind == (MB_OK | MB_ICONERROR)) box.grab().save("nuvel_message_box_ok.png");
      box.defaultButton()->click();
    });
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(defaultText, QString::fromUtf8(c.defaultText));
    EXPECT_EQ(answer, c.enterAnswer);
  }
  // The other buttons answer as they say.
  const int no = ShowAndAnswer(MB_YESNO, [](QMessageBox& box) { box.button(QMessageBox::No)->click(); });
  EXPECT_EQ(no, IDNO);
  const int cancel =
      ShowAndAnswer(MB_YESNOCANCEL, [](QMessageBox& box) { box.button(QMessageBox::Cancel)->click(); });
  EXPECT_EQ(cancel, IDCANCEL);
  EXPECT_EQ(StandardAnswer(cancel), QMessageBox::Cancel);
  EXPECT_EQ(StandardAnswer(IDYES), QMessageBox::Yes);
}

}  // namespace
