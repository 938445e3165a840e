#pragma once
// The main window's client panel: white, and the page view's window image drawn on it.
#include <QWidget>

class TPageDisplay;

class TMyPanel : public QWidget {
 public:
  explicit TMyPanel(QWidget* parent);
  // The page view it shows; null until the renderer is there.
  void SetPageDisplay(TPageDisplay* view);
  // The main window's RefreshPageView: the page is drawn again at the next paint.
  void RefreshPageView() { update(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  TPageDisplay* view_ = nullptr;
};
