#pragma once
// Short notices sliding out of the task bar's corner of the work area, stacked, sliding back
// after a time-out. A click on a notice's background raises OnClick, a click on its text
// onTextClick with the notice's user name; either closes it. Notices never take the focus.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "nuvel/widgets/png_image.h"
#include "nuvel/widgets/popup_stack.h"

class QLabel;
class QFrame;
class TPNGButton;
class TMSNPopUp;

enum TOrientation { mbHorizontal, mbVertical };
enum TMSNImageDrawMethod { dmActualSize, dmTile, dmFit };

class TfrmMSNPopUp : public QWidget {
 public:
  TfrmMSNPopUp(TMSNPopUp* owner, const TNoticeMotion& motion);

  const TNoticeMotion& Motion() const { return motion_; }
  // Moves to `now`; closes itself once slid out.
  void Advance(uint64_t now);
  QLabel* TextLabel() const { return lblText; }
  QLabel* TitleLabel() const { return lblTitle; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PlaceWindow();
  void LayoutText(const QFont& font, const QColor& color);
  void SetTextFont(const QFont& font, const QColor& color);
  void PaintBackground();
  void CloseNotice();

  QPointer<TMSNPopUp> owner_;
  TNoticeMotion motion_;
  QString userName_;
  bool counted_ = true;
  QImage background_;
  QFrame* pnlBorder;
  QLabel* lblText;
  QLabel* imgFace;
  QLabel* lblTitle;
  TPNGButton* btnClose;
};

class TMSNPopUp : public QObject {
 public:
  explicit TMSNPopUp(QObject* parent = nullptr);
  ~TMSNPopUp() override;

  QString Text = "text";
  QString Title = "title";
  TPopUpSettings Settings;  // Width, Height, ScrollSpeed, TimeOut, margins, cascade, scroll
  QColor GradientColor1 = QColor(0x99, 0xCC, 0xFF);
  QColor GradientColor2 = Qt::white;
  TOrientation GradientOrientation = mbVertical;
  QFont Font, HoverFont, TitleFont;
  QColor FontColor = Qt::black, HoverFontColor = Qt::blue, TitleFontColor = Qt::black;
  Qt::Alignment TextAlignment = Qt::AlignLeft;
  TMSNImageDrawMethod BackgroundDrawMethod = dmActualSize;
  Qt::CursorShape TextCursor = Qt::ArrowCursor;
  TPngImage BackgroundImage;
  QImage Icon;
  TPngImage ButtonNormal, ButtonDown, ButtonHover;
  QString UserName;
  std::function<void(TMSNPopUp* sender)> OnClick;
  std::function<void(const QString& userName)> onTextClick;

  // The screen and its work area (the primary screen's by default; tests give their own).
  std::function<void(TScreenRect* screen, TScreenRect* workArea)> ScreenProvider;

  // 1 when a notice was shown, 0 when the work area has no room for it.
  int ShowPopUp();
  // Moves every notice to the platform clock's now (what the timer does).
  void Advance();

  int PopUpCount() const { return stack_.PopUpCount(); }
  std::vector<TfrmMSNPopUp*> Notices() const;

 private:
  friend class TfrmMSNPopUp;
  void NoticeClosed(TfrmMSNPopUp* notice, bool counted);
  void ArmTimer();

  TPopUpStack stack_;
  std::vector<QPointer<TfrmMSNPopUp>> notices_;
  QTimer timer_;
};
