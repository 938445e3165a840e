/*
 * Gives borderless dialogs a rounded outline and lets the user drag them by a strip at the top. A
 * press in the strip hands the move to the window system if it accepts; otherwise dragging_ and
 * dragOffset_ carry the drag from press through move to release. AddTitleStrip also records the
 * close button's rectangle, which the drag test leaves out.
 */
#include "nuvel/publishing/forms/publish_frame.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

TPublishDialogFrame::TPublishDialogFrame(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  QPalette p = palette();
  p.setColor(QPalette::Window, BackgroundColor());
  setPalette(p);
  setAutoFillBackground(true);
}

QToolButton* TPublishDialogFrame::AddTitleStrip(const QString& title) {
  auto* label = new QLabel(title, this);
  label->setGeometry(10, 4, 200, 18);
  auto* close = new QToolButton(this);
  close->setText("×");
  close->setAutoRaise(true);
  // Placed from the width at this moment, so the dialog needs its final size first: 642 wide puts
  // the button at x 618.
  close->setGeometry(width() - 24, 2, 20, 20);
  SetCloseButtonRect(close->geometry());
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  return close;
}

bool TPublishDialogFrame::IsDragPoint(const QPoint& clientPoint) const {
  return clientPoint.y() >= 0 && clientPoint.y() < kDragStripHeight && !closeRect_.contains(clientPoint);
}

void TPublishDialogFrame::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  QBitmap mask(size());
  mask.fill(Qt::color0);
  QPainter painter(&mask);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setBrush(Qt::color1);
  painter.setPen(Qt::color1);
  painter.drawRoundedRect(rect().adjusted(0, 0, -1, -1), kCornerSize, kCornerSize);
  // The painter must let go of the bitmap before it becomes the mask.
  painter.end();
  setMask(mask);
}

void TPublishDialogFrame::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !IsDragPoint(event->position().toPoint())) {
    QDialog::mousePressEvent(event);
    return;
  }
  // The window system moves the window where it can; elsewhere (offscreen) we do.
  if (windowHandle() && QGuiApplication::platformName() != "offscreen" && windowHandle()->startSystemMove())
    return;
  dragging_ = true;
  // The pointer's distance from the window's corner stays constant during the drag.
  dragOffset_ = event->globalPosition().toPoint() - pos();
}

void TPublishDialogFrame::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) move(event->globalPosition().toPoint() - dragOffset_);
  QDialog::mouseMoveEvent(event);
}

void TPublishDialogFrame::mouseReleaseEvent(QMouseEvent* event) {
  dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}
