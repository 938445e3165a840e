#pragma once
// The skinned frame of the reader's resizable borderless windows, as a stand-in: a caption
// strip that moves the window and edges that resize it. The window draws the strip itself.
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

class TSkinnedFrame : public QObject {
 public:
  static constexpr int kCaptionHeight = 30;
  static constexpr int kEdge = 4;

  explicit TSkinnedFrame(QWidget* window) : QObject(window), window_(window) {
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->setMouseTracking(true);
    window->installEventFilter(this);
  }

  // The edges a point of the window's client area grabs; none inside.
  Qt::Edges EdgesAt(QPoint p) const {
    Qt::Edges e;
    if (window_->isMaximized()) return e;
    if (p.x() < kEdge) e |= Qt::LeftEdge;
    if (p.x() >= window_->width() - kEdge) e |= Qt::RightEdge;
    if (p.y() < kEdge) e |= Qt::TopEdge;
    if (p.y() >= window_->height() - kEdge) e |= Qt::BottomEdge;
    return e;
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress) return false;
    auto* m = static_cast<QMouseEvent*>(event);
    QWindow* handle = window_->windowHandle();
    if (m->button() != Qt::LeftButton || !handle) return false;
    const QPoint p = m->position().toPoint();
    if (Qt::Edges e = EdgesAt(p)) return handle->startSystemResize(e);
    if (p.y() < kCaptionHeight) return handle->startSystemMove();
    return false;
  }

 private:
  QWidget* window_;
};
