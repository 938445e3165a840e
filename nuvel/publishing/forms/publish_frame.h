#pragma once
// The frame of content publishing's borderless dialogs: a rounded window of the light blue
// background, dragged by the top 24 pixels of its client area outside the close button.
#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QToolButton>

class TPublishDialogFrame : public QDialog {
 public:
  explicit TPublishDialogFrame(QWidget* parent = nullptr);

  static QColor BackgroundColor() { return QColor(226, 243, 255); }
  static constexpr int kCornerSize = 6;
  static constexpr int kDragStripHeight = 24;

  // The title text and the close button (which rejects the dialog) across the top strip.
  QToolButton* AddTitleStrip(const QString& title);
  // The close button's place, where a press does not drag.
  void SetCloseButtonRect(const QRect& rect) { closeRect_ = rect; }
  bool IsDragPoint(const QPoint& clientPoint) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRect closeRect_;
  bool dragging_ = false;
  QPoint dragOffset_;
};
