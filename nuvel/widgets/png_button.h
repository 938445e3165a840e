#pragma once
// The reader's push button: one of three PNG pictures (normal, pressed, mouse over), a
// faded copy of the normal one when disabled, an optional caption and frame.
//
// Inside a parent it is windowless: it takes input as any button, but its parent draws it
// within its own paint, after its own content and under its windowed children. Forms carry
// hundreds of these buttons; a paint pass of its own per button cost three times the
// drawing. Without a parent it paints itself.
#include <QAbstractButton>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <functional>

#include "nuvel/widgets/png_button_layout.h"
#include "nuvel/widgets/png_image.h"

class TGraphicControlHost;

class TPNGButton : public QAbstractButton {
 public:
  explicit TPNGButton(QWidget* parent = nullptr);
  ~TPNGButton() override;

  void SetImageNormal(const TPngImage& image);
  void SetImageDown(const TPngImage& image);
  void SetImageOver(const TPngImage& image);
  // Loads a picture file into one of the three; a missing or corrupt file leaves that
  // picture empty and logs a line.
  enum Slot { Normal, Down, Over };
  bool LoadImage(Slot slot, const std::string& path);
  const TPngImage& ImageNormal() const { return normal_; }
  const TPngImage& DisabledImage() const { return disabled_; }

  void SetCaption(const QString& caption);
  QString Caption() const { return text(); }
  void SetButtonLayout(TPNGButtonLayout layout);
  void SetButtonStyle(TPNGButtonStyle style);
  TPNGButtonLayout ButtonLayout() const { return layout_; }

  int State() const { return state_; }
  bool MouseOver() const { return mouseOver_; }

  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseExit;

  QSize sizeHint() const override { return QSize(23, 23); }

  // Draws the button with its top-left corner at `origin` of the painter.
  void PaintOn(QPainter& painter, QPoint origin);

 protected:
  bool event(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void SetButtonState(int state);
  static QImage ToQImage(const TPngImage& image);
  // Asks for a new picture of the button: from its parent when windowless.
  void Repaint();
  // Windowless under a parent, painting itself without one.
  void FollowParent();
  const QImage& CurrentPicture() const;

  TPngImage normal_, down_, over_, disabled_;
  QImage qNormal_, qDown_, qOver_, qDisabled_;
  TPNGButtonLayout layout_ = pbsImageAbove;
  TPNGButtonStyle style_ = pbsDefault;
  int state_ = 0;
  bool mouseOver_ = false;
  QRect paintedAt_;  // where the parent last drew it
  QPointer<TGraphicControlHost> host_;
  const QImage* current_ = &qNormal_;  // the picture the state shows
  bool plain_ = false;                 // a picture alone: no caption, no frame
};
