// The emoticon picker: which emoticon a click picks, who hears of it, and the names.
#include "nuvel/widgets/face_picker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "outside/picture/gif_writer.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"

using morvex::test::TempFolder;

namespace {

// Counts the picker's answers.
class Receiver : public QObject {
 public:
  int picked = 0;
  // Other events go on to QObject, so the count holds picks alone; returning true marks the pick
  // as handled.
  bool event(QEvent* e) override {
    if (e->type() != kFacePickedEvent) return QObject::event(e);
    ++picked;
    return true;
  }
};

// Gives each test a folder of plain 24-pixel pictures named from 1.gif up. File names count from 1
// and Image from 0, so Image(i) belongs to the file numbered i + 1.
class Picker : public ::testing::Test {
 protected:
  Picker() {
    for (int n = 1; n <= kEmoticonCount; ++n) {
      TGifFrameSpec f;
      f.width = f.height = 24;
      f.indices.assign(24 * 24, static_cast<uint8_t>(n % 4));
      dir_.WriteFile(std::to_string(n) + ".gif",
                     EncodeGif(TGifSpec{24, 24, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00}, -1, {f}}));
    }
  }
  // Cells run in rows of ten: row 1, column 2 is Image(12), which is 13.gif. The point (16, 16) is
  // the middle of a 32-pixel cell.
  void Click(TfrmFace& face, int row, int column) {
    QTest::mouseClick(face.Image(row * 10 + column), Qt::LeftButton, {}, QPoint(16, 16));
  }
  QString Folder() const { return QString::fromStdString(dir_.Dir()); }

  TempFolder dir_{"faces"};
};

}  // namespace

TEST_F(Picker, AClickAnswersOnlyTheLatestReceiver) {
  TfrmFace face(nullptr, Folder());
  Receiver first, second;
  face.ShowFor(&first);
  face.ShowFor(&second);
  EXPECT_EQ(face.FPickedIndex, -1);
  Click(face, 1, 2);
  EXPECT_EQ(face.FPickedIndex, 13);
  EXPECT_EQ(face.FPickedFile, "13.gif");
  EXPECT_FALSE(face.isVisible());
  EXPECT_EQ(second.picked, 0);  // posted: it arrives once the click has returned
  QApplication::processEvents();
  EXPECT_EQ(first.picked, 0);
  EXPECT_EQ(second.picked, 1);
  // The answer stays readable until the picker is shown again.
  EXPECT_EQ(face.FPickedFile, "13.gif");
}

TEST_F(Picker, EscapeAnswersNothing) {
  TfrmFace face(nullptr, Folder());
  Receiver receiver;
  face.ShowFor(&receiver);
  // The key is sent only once the window is really on screen, so the test sees Escape handled by a
  // shown picker.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&face));
  QTest::keyClick(&face, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(face.isVisible());
  EXPECT_EQ(face.FPickedIndex, -1);
  EXPECT_TRUE(face.FPickedFile.isEmpty());
  EXPECT_EQ(receiver.picked, 0);
}

TEST_F(Picker, NamesComeFromTheFileWithBuiltInDefaults) {
  struct Case {
    const char* ini;  // null: no file
    QString name4, name1;
  } cases[] = {
      {nullptr, "Hi", "微笑"},
      {"[Emotions]\r\n4=\xC4\xE3\xBA\xC3\r\n", "你好", "微笑"},  // GBK, as the file is written
      {"[Other]\r\n4=x\r\n", "Hi", "微笑"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so names written by the case before cannot leak in. The
    // file must be in place before the picker is built, as the names are compared straight after.
    std::filesystem::remove(dir_.Path("Emotions.ini"));
    if (c.ini) dir_.WriteFile("Emotions.ini", c.ini);
    TfrmFace face(nullptr, Folder());
    // Key n of the file lands in Names[n - 1]: the line for 4 changes Names[3] and leaves the
    // others at their defaults.
    EXPECT_EQ(EmotionIni().Names[3], c.name4);
    EXPECT_EQ(EmotionIni().Names[0], c.name1);
    EXPECT_EQ(EmotionIni().Names[39], "握手");
    EXPECT_EQ(face.Image(3)->toolTip(), c.name4);
  }
}

TEST_F(Picker, ABadPictureLeavesOnlyItsCellEmpty) {
  dir_.WriteFile("5.gif", "not a picture");
  std::filesystem::remove(dir_.Path("6.gif"));
  TfrmFace face(nullptr, Folder());
  EXPECT_EQ(face.Image(4), nullptr);
  EXPECT_EQ(face.Image(5), nullptr);
  for (int i : {0, 3, 6, 39}) {
    ASSERT_NE(face.Image(i), nullptr) << i;
    // Cells are 33 pixels apart with a one-pixel line before each: Image(39) is column 9, row 3,
    // so it sits at (298, 100). Checking 3 and 6 shows that the two gaps shift no neighbour.
    EXPECT_EQ(face.Image(i)->geometry(), QRect((i % 10) * 33 + 1, (i / 10) * 33 + 1, 32, 32));
  }
}

TEST_F(Picker, Screenshot) {
  // The emoticons the build drew, when they are there; the test's own otherwise.
  QString built = QApplication::applicationDirPath() + "/Emotions/";
  TfrmFace face(nullptr, QFile::exists(built + "1.gif") ? built : Folder());
  face.ShowFor(nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&face));
  QImage shot = face.grab().toImage();
  shot.save("emoticon_picker.png");
  // Ten columns and four rows of 33 pixels.
  EXPECT_EQ(shot.size(), QSize(330, 132));
  // x = 33 is the gap between the first cell, which covers 1 to 32, and the second, which starts
  // at 34.
  EXPECT_EQ(shot.pixel(33, 20) & 0xFFFFFF, 0x0000FFu);    // a grid line
  EXPECT_EQ(shot.pixel(299, 102) & 0xFFFFFF, 0xE2F3FFu);  // the picker's colour, beside a picture
}
