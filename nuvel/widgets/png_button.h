#pragma once
// The reader's push button: one of three PNG pictures (normal, pressed, mouse over), a
// faded copy of the normal one when disabled, an optional caption and frame.
#include <QAbstractButton>
#include <QImage>
#include <functional>

#include "nuvel/widgets/png_button_layout.h"
#include "nuvel/widgets/png_image.h"

class TPNGButton : public QAbstractButton {
 public:
  explicit TPNGButton(QWidget* parent = nullptr);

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

 protected:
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

  TPngImage normal_, down_, over_, disabled_;
  QImage qNormal_, qDown_, qOver_, qDisabled_;
  TPNGButtonLayout layout_ = pbsImageAbove;
  TPNGButtonStyle style_ = pbsDefault;
  int state_ = 0;
  bool mouseOver_ = false;
};
