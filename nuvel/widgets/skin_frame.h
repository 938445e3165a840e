#pragma once
// Skinned frames of the reader's borderless windows. A frame attaches to a top-level
// widget: it makes the widget borderless, draws the frame's pictures under the widget's
// content, carries the title buttons and label, gives the widget its rounded region and
// turns presses on the frame into moves and resizes by the widget's drag rule.
//
//   auto* frame = new TResizableFrame(window, title);          // chat windows, friend list
//   auto* frame = new TCaptionStripFrame(window, title, rule);  // fixed-size dialogs
//
// The frame is a child of the window and lives as long as it. Create it after the window
// has its size (the caption-strip kind lays out once) and before or after the content.
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>

#include "nuvel/widgets/skin_hit_test.h"

class QLabel;
class QWidget;
class TPNGButton;

// A fixed-size skinned window's caption, size and text font (宋体, 12 pixels).
void SetUpSkinnedWindow(QWidget* window, const QString& caption, int w, int h);

// A dialog button of the skinned windows: an image button with its caption, w x h.
TPNGButton* SkinDialogButton(QWidget* parent, const QString& caption, int w, int h);

// One picture of a frame, drawn stretched over its rectangle.
struct TFramePicture {
  QRect rect;
  QImage image;
};

// The light blue of the skinned windows' backgrounds.
inline constexpr unsigned kSkinLightBlue = 0xE2F3FF;

class TSkinFrame : public QObject {
 public:
  // The rule's answer at a point of the window's client area.
  int HitTest(QPoint client) const;
  const TDragRule& Rule() const { return rule_; }
  void SetRule(const TDragRule& rule) { rule_ = rule; }
  // A windowless control over the frame (an image button): presses on it go through the
  // drag rule first, as the window hit test saw them. The frame's own buttons are watched.
  void Watch(QWidget* control);
  QLabel* lblTitle = nullptr;
  TPNGButton* btnClose = nullptr;  // closes the window
  // A press where the rule answers system menu; null shows the window's own small menu.
  std::function<void(QPoint global)> OnSystemMenu;

 protected:
  TSkinFrame(QWidget* window, const TDragRule& rule);
  bool eventFilter(QObject* watched, QEvent* e) override;
  // Rounded region of the whole window (corner ellipses of `corner` pixels; 0: none).
  void SetRoundRegion(int corner);
  virtual void PaintFrame(class QPainter& painter) = 0;
  virtual void Resized() {}

  QWidget* window_;
  TDragRule rule_;

 private:
  bool Press(QWidget* on, class QMouseEvent* e);
  void Hover(QWidget* on, QPoint client);
  void ShowSystemMenu(QPoint global);
  // Moves and resizes by hand where the windowing system does not (no window manager).
  int dragging_ = 0;  // the hit code of a move or resize in progress by hand
  QPoint pressGlobal_;
  QRect startGeometry_;
};

// Resizable kind: corners and 2-pixel edges, the line under the title and the two halves
// of the background, laid out at every resize; minimise, maximise and close buttons.
class TResizableFrame : public TSkinFrame {
 public:
  TResizableFrame(QWidget* window, const QString& title);

  // Lays the pictures and title buttons out for the window's size and rebuilds the region.
  void ResizeFrame();

  TFramePicture imgTopLeft, imgTopRight, imgBottomLeft, imgBottomRight;
  TFramePicture imgLeft, imgRight, imgTopCenter, imgBottomCenter;
  TFramePicture imgLine, imgBgUp, imgBgDown;
  TPNGButton* btnMax = nullptr;  // maximises or restores
  TPNGButton* btnMin = nullptr;  // minimises; a window that hides instead reconnects it

  static constexpr int kMinWidth = 120;
  static constexpr int kMinHeight = 60;

 protected:
  void PaintFrame(QPainter& painter) override;
  void Resized() override { ResizeFrame(); }
};

// Caption-strip kind: a 24-pixel title strip (28 for the navigation window), 2-pixel side
// edges and a 9-pixel bottom panel, laid out once for the window's fixed size.
class TCaptionStripFrame : public TSkinFrame {
 public:
  struct Style {
    int corner = 6;        // region corner ellipses; 0 for no region
    bool wide = false;     // the wide account dialogs: 45 x 18 close button, 17-pixel title
    int stripHeight = 24;  // 28 for the navigation window
  };
  // The rule's close button (rule kinds CloseButton and CloseButtonToBottom) is this frame's
  // own button; a Navigation rule brings its own boxes.
  TCaptionStripFrame(QWidget* window, const QString& title, TDragRuleKind rule);
  TCaptionStripFrame(QWidget* window, const QString& title, TDragRuleKind rule, Style style);

  TFramePicture img1, img3, img2;           // strip: left cap, middle, right cap
  TFramePicture img7, img8;                 // side edges below the strip
  TFramePicture imgBottomLeft, img6, img5;  // bottom panel: left corner, middle, right corner
  QRect pnl3;

 protected:
  void PaintFrame(QPainter& painter) override;
  void Resized() override { Layout(); }

 private:
  void Layout();
  Style style_;
};
