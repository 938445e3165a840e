/*
 * Stands in for a movie player by painting the movie's background, first bitmap and file name.
 * Mouse events run the callbacks that are set, and are counted separately as movie messages
 * according to Menu and LockMouseClick. LoadPosterFrom fills the poster that paintEvent draws
 * from, and pressed_ links a press to the release that completes it.
 */
#include "nuvel/reader/flash_control.h"

#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "platform/files.h"

TShockwaveFlashEx::TShockwaveFlashEx(QWidget* parent) : QWidget(parent) {
  setObjectName("TShockwaveFlashEx");
  setMouseTracking(false);  // moves arrive only while a button is held
}

void TShockwaveFlashEx::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton && OnMouseDown) OnMouseDown(Qt::LeftButton, at);
  pressed_ = true;
  if (Menu) ++movieButtonMessages_;
  event->accept();
}

void TShockwaveFlashEx::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    if (OnMouseUp) OnMouseUp(Qt::LeftButton, at);
    // OnMouseUp needs no earlier press here, but a click does.
    if (pressed_ && OnClick) OnClick();
  } else if (event->button() == Qt::RightButton && PopupMenu && pressed_) {
    pressed_ = false;
    PopupMenu->popup(mapToGlobal(at));
  }
  pressed_ = false;
  if (!LockMouseClick) ++movieButtonMessages_;
  event->accept();
}

void TShockwaveFlashEx::mouseMoveEvent(QMouseEvent* event) {
  if (OnMouseMove) OnMouseMove(event->position().toPoint());
  event->accept();
}

// Ends a pending press, so a release after it brings neither click nor menu.
void TShockwaveFlashEx::leaveEvent(QEvent*) { pressed_ = false; }

// The old poster is dropped first, so an empty path or an unreadable movie leaves none, and the
// control repaints either way.
void TShockwaveFlashEx::LoadPosterFrom(const std::string& path) {
  posterValid_ = false;
  poster_ = TSwfPoster{};
  if (!path.empty()) {
    QFile file(QString::fromStdString(plat::OsPath(path)));
    // A compressed movie's first frame lies near its start; more is never inflated.
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = file.read(static_cast<qint64>(kSwfInflateLimit));
      std::string error;
      posterValid_ = ReadSwfPoster(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                   static_cast<size_t>(bytes.size()), poster_, error);
    }
  }
  update();
}

void TShockwaveFlashEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // White without a poster. The colour is packed as 0xRRGGBB: 0x336699 splits into 0x33, 0x66 and
  // 0x99.
  const uint32_t bg = posterValid_ ? poster_.background : 0xFFFFFF;
  p.fillRect(rect(), QColor((bg >> 16) & 0xFF, (bg >> 8) & 0xFF, bg & 0xFF));
  if (posterValid_ && poster_.HasBitmap()) {
    // The movie's first bitmap, fitted into the control and centred.
    const QImage bitmap(poster_.bitmapRgba.data(), poster_.bitmapWidth, poster_.bitmapHeight,
                        poster_.bitmapWidth * 4, QImage::Format_RGBA8888);
    // A 200x100 bitmap in a 300x300 control grows to 300x150 and starts at y = (300 - 150) / 2 =
    // 75.
    const QSize fitted = bitmap.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.drawImage(target, bitmap);
  }
  if (posterValid_ && poster_.bodyRead) {
    p.setPen(QColor(0x80, 0x80, 0x80));
    // Twenty twips make a pixel, so 11000 by 8000 twips read "550x400".
    p.drawText(rect().adjusted(4, 2, -4, -2), Qt::AlignRight | Qt::AlignBottom,
               QString("%1x%2 %3f")
                   .arg(poster_.widthTwips / 20)
                   .arg(poster_.heightTwips / 20)
                   .arg(poster_.frameCount));
  }
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is shown.
  p.drawText(rect(), Qt::AlignCenter, QString::fromStdString(Movie.substr(Movie.find_last_of("/\\") + 1)));
}
