/*
 * Shows the emoticons as clickable cells over a painted grid and hands the pick to the window that
 * asked. The constructor loads names and pictures once; ShowFor then sets the receiver and clears
 * the last pick. A click runs from the cell to ImageClick, which stores the pick, posts the event
 * and hides the window.
 */
#include "nuvel/widgets/face_picker.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "nuvel/widgets/chat_pictures.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

// A grid cell: reports a click with its tag.
class TFaceImage : public QLabel {
 public:
  TFaceImage(TfrmFace* picker, int tag) : QLabel(picker), picker_(picker), tag_(tag) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Qt sends the release to the cell that was pressed, even with the pointer elsewhere, so
    // dragging off the cell before letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      picker_->ImageClick(tag_);
  }

 private:
  TfrmFace* picker_;
  int tag_;
};

constexpr QRgb kPickerColour = 0xFFE2F3FF;  // red E2, green F3, blue FF

}  // namespace

TfrmFace::TfrmFace(QWidget* parent, const QString& folder)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool) {
  setWindowTitle(QStringLiteral("聊天表情"));
  LoadImages(folder.isEmpty() ? QString::fromStdString(plat::OsPath(plat::GetProgramDir() + "Emotions/"))
                              : folder);
  // Ten columns and four rows of 33 pixels each.
  setFixedSize(330, 132);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor::fromRgb(kPickerColour));
  setPalette(p);
  setAutoFillBackground(true);
}

TfrmFace::~TfrmFace() = default;

void TfrmFace::LoadImages(const QString& folder) {
  // The names must be loaded before the loop, which copies them into the tooltips.
  EmotionIni().LoadFromFile((folder + QStringLiteral("Emotions.ini")).toStdString());
  for (int i = 0; i < kEmoticonCount; ++i) {
    // A picture that cannot be shown leaves its cell empty; the others are made all the same.
    CPictureObject picture;
    if (!picture.Load((folder + QString::number(i + 1) + QStringLiteral(".gif")).toStdString())) continue;
    auto images = PictureImagesFor(picture.Frames());
    auto* image = new TFaceImage(this, i);
    image->setPixmap(QPixmap::fromImage(images->images.front()));
    image->setAlignment(Qt::AlignCenter);
    // For i = 23 this is column 3, row 2, at (100, 67); the cell spans x 100 to 131, between the
    // grid lines at 99 and 132.
    image->setGeometry((i % 10) * 33 + 1, (i / 10) * 33 + 1, 32, 32);
    image->setToolTip(EmotionIni().Names[i]);
    image->setCursor(Qt::PointingHandCursor);
    FImages[i] = image;
  }
}

void TfrmFace::ShowFor(QObject* notifyWnd) {
  FNotifyWnd = notifyWnd;
  // Hiding with Escape posts nothing, so the index then stays at -1.
  FPickedIndex = -1;
  FPickedFile.clear();
  raise();
  show();
  activateWindow();
}

void TfrmFace::ImageClick(int tag) {
  FPickedIndex = tag + 1;
  FPickedFile = QStringLiteral("%1.gif").arg(FPickedIndex);
  // The event is delivered later from the event loop, so the pick is stored first. The QPointer is
  // null if the receiver has been destroyed meanwhile.
  if (FNotifyWnd) QCoreApplication::postEvent(FNotifyWnd, new QEvent(kFacePickedEvent));
  hide();
}

void TfrmFace::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmFace::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawGrid(painter);
}

void TfrmFace::DrawGrid(QPainter& painter) {
  painter.setPen(QColor(0, 0, 255));
  int w = width(), h = height();
  painter.drawPolyline(
      QPolygon({QPoint(1, 1), QPoint(1, h - 1), QPoint(w - 1, h - 1), QPoint(w - 1, 1), QPoint(1, 1)}));
  for (int i = 1; i <= 3; ++i) painter.drawLine(1, 33 * i + 1, w, 33 * i + 1);
  for (int i = 1; i <= 9; ++i) painter.drawLine(33 * i, 1, 33 * i, h - 1);
}
