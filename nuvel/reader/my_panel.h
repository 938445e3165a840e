#pragma once
// The main window's client panel: white, and the page view's window image drawn on it.
#include <QWidget>
#include <functional>

class TPageDisplay;
class TPaperCanvasControl;

class TMyPanel : public QWidget {
 public:
  explicit TMyPanel(QWidget* parent);
  // The page view it shows; null until the renderer is there.
  void SetPageDisplay(TPageDisplay* view);
  // The main window's RefreshPageView: the page is drawn again at the next paint.
  void RefreshPageView() { update(); }
  // Mouse and keys of the page go to the canvas tools.
  void SetCanvas(TPaperCanvasControl* canvas);
  // Runs before the page image is shown, after any repaint of it.
  std::function<void()> BeforePaintPage;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  TPageDisplay* view_ = nullptr;
  TPaperCanvasControl* canvas_ = nullptr;
};
