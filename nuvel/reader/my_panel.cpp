/*
 * Paints the page view's image on a white panel and hands mouse input and the Delete key to the
 * canvas tools. The view and the canvas are set separately and either may be null: without a page
 * the panel stays white, and without a canvas the input gets QWidget's own handling. Both are
 * plain pointers that the panel does not delete.
 */
#include "nuvel/reader/my_panel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>

#include "nuvel/reader/annexes/canvas_control.h"
#include "nuvel/reader/page_display.h"

TMyPanel::TMyPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("TMyPanel");
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
}

void TMyPanel::SetPageDisplay(TPageDisplay* view) {
  view_ = view;
  // The panel may have its size already, and no resize event would come to tell a new view.
  if (view_) view_->SetPanelSize(width(), height());
  update();
}

void TMyPanel::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  if (!view_ || !view_->HasPage()) return;
  // Scrolls drew the window image already; only a zoom, an open or a resize renders here.
  if (view_->NeedsRender()) view_->RepaintPage();
  // This runs after a needed render and before the drawing, so what it changes in the window image
  // still shows in this paint.
  if (BeforePaintPage) BeforePaintPage();
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), view_->Window());
}

void TMyPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (view_) view_->SetPanelSize(e->size().width(), e->size().height());
}

void TMyPanel::mouseDoubleClickEvent(QMouseEvent* e) {
  if (view_ && view_->HasPage())
    view_->FitToWidth(true);
  else
    QWidget::mouseDoubleClickEvent(e);
}

namespace {
// Buttons other than right and middle, the extra ones included, count as left.
TMouseButton ToolButton(Qt::MouseButton b) {
  if (b == Qt::RightButton) return TMouseButton::Right;
  if (b == Qt::MiddleButton) return TMouseButton::Middle;
  return TMouseButton::Left;
}
}  // namespace

void TMyPanel::SetCanvas(TPaperCanvasControl* canvas) {
  canvas_ = canvas;
  // Without click focus the panel would get no key presses from a click on the page, and Delete
  // would not reach the tools.
  setFocusPolicy(canvas ? Qt::ClickFocus : Qt::NoFocus);
  setMouseTracking(canvas != nullptr);  // hovering over an annex's handles
}

void TMyPanel::mousePressEvent(QMouseEvent* e) {
  if (!canvas_) return QWidget::mousePressEvent(e);
  const QPoint p = e->position().toPoint();
  canvas_->MouseDown(ToolButton(e->button()), p.x(), p.y());
}

void TMyPanel::mouseMoveEvent(QMouseEvent* e) {
  if (!canvas_) return QWidget::mouseMoveEvent(e);
  const QPoint p = e->position().toPoint();
  canvas_->MouseMove(p.x(), p.y());
}

void TMyPanel::mouseReleaseEvent(QMouseEvent* e) {
  if (!canvas_) return QWidget::mouseReleaseEvent(e);
  const QPoint p = e->position().toPoint();
  canvas_->MouseUp(ToolButton(e->button()), p.x(), p.y());
  // The click follows the release, so the tools have finished MouseUp by then.
  canvas_->Click();
}

void TMyPanel::keyPressEvent(QKeyEvent* e) {
  if (!canvas_) return QWidget::keyPressEvent(e);
  // The tools know Windows key codes: Delete is 46.
  if (e->key() == Qt::Key_Delete)
    canvas_->KeyDown(kDeleteKey);
  else
    QWidget::keyPressEvent(e);
}
