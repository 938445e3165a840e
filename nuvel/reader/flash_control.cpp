#include "nuvel/reader/flash_control.h"

#include <QMouseEvent>
#include <QPainter>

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
    if (pressed_ && OnClick) OnClick();
  }
  pressed_ = false;
  if (!LockMouseClick) ++movieButtonMessages_;
  event->accept();
}

void TShockwaveFlashEx::mouseMoveEvent(QMouseEvent* event) {
  if (OnMouseMove) OnMouseMove(event->position().toPoint());
  event->accept();
}

void TShockwaveFlashEx::leaveEvent(QEvent*) { pressed_ = false; }

void TShockwaveFlashEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xFF, 0xFF, 0xFF));
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.drawText(rect(), Qt::AlignCenter, QString::fromStdString(Movie.substr(Movie.find_last_of("/\\") + 1)));
}
