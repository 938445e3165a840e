#include "nuvel/reader/my_panel.h"

#include <QPainter>
#include <QPalette>
#include <QResizeEvent>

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
  if (view_) view_->SetPanelSize(width(), height());
  update();
}

void TMyPanel::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  if (!view_ || !view_->HasPage()) return;
  // Scrolls drew the window image already; only a zoom, an open or a resize renders here.
  if (view_->NeedsRender()) view_->RepaintPage();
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
