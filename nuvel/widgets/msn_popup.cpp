/*
 * Shows small frameless notice windows, each moved by its own TNoticeMotion. ShowPopUp asks stack_
 * for a motion, builds the window from the component's current properties and arms one shared
 * single-shot timer. A tick advances the notices to the clock's time, moves their windows and
 * re-arms for the earliest due time. A notice that ends, by its motion or by a click, goes through
 * CloseNotice, which has the component drop it from stack_ and notices_ before the window is
 * closed and deleted.
 */
#include "nuvel/widgets/msn_popup.h"

#include <QBitmap>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "nuvel/widgets/png_button.h"
#include "platform/clock.h"

namespace {

QImage ToImage(const TPngImage& png) {
  if (png.Empty()) return {};
  // This QImage constructor only wraps the PNG's buffer; copy() gives the result pixels of its
  // own, so it may outlive png.
  return QImage(png.rgba.data(), png.width, png.height, png.width * 4, QImage::Format_RGBA8888).copy();
}

// rgb() carries alpha in the top byte: 0xFF99CCFF becomes 0x99CCFF.
uint32_t ToRgb(const QColor& c) { return static_cast<uint32_t>(c.rgb()) & 0xFFFFFF; }

// Right and bottom are exclusive, unlike QRect::right(): a screen 1920 wide at 0 yields 1920, not
// 1919. Without a screen, 1024 x 768 serves as both rectangles.
void PrimaryScreen(TScreenRect* screen, TScreenRect* work) {
  QScreen* s = QGuiApplication::primaryScreen();
  QRect g = s ? s->geometry() : QRect(0, 0, 1024, 768);
  QRect a = s ? s->availableGeometry() : g;
  *screen = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  *work = {a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
}

}  // namespace

// ---- one notice ----

TfrmMSNPopUp::TfrmMSNPopUp(TMSNPopUp* owner, const TNoticeMotion& motion)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      owner_(owner),
      motion_(motion),
      userName_(owner->UserName) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  const int W = owner->Settings.Width, H = owner->Settings.Height;

  pnlBorder = new QFrame(this);
  pnlBorder->setFrameStyle(QFrame::Box | QFrame::Plain);
  pnlBorder->setLineWidth(1);
  pnlBorder->setGeometry(0, 0, W, H);
  // Lets clicks on the frame reach the notice's own mouseReleaseEvent.
  pnlBorder->setAttribute(Qt::WA_TransparentForMouseEvents);

  lblText = new QLabel(this);
  lblText->setTextFormat(Qt::PlainText);  // texts from peers stay plain
  lblText->setWordWrap(true);
  lblText->setAlignment(owner->TextAlignment | Qt::AlignTop);
  lblText->move(9, 49);
  lblText->setCursor(owner->TextCursor);
  lblText->installEventFilter(this);

  imgFace = new QLabel(this);
  imgFace->setGeometry(8, 8, 24, 24);
  if (!owner->Icon.isNull()) imgFace->setPixmap(QPixmap::fromImage(owner->Icon));

  lblTitle = new QLabel(this);
  lblTitle->setTextFormat(Qt::PlainText);
  lblTitle->setFont(owner->TitleFont);
  QPalette titlePalette = lblTitle->palette();
  titlePalette.setColor(QPalette::WindowText, owner->TitleFontColor);
  lblTitle->setPalette(titlePalette);
  lblTitle->setText(owner->Title);
  lblTitle->move(38, 12);
  lblTitle->adjustSize();
  lblTitle->setAttribute(Qt::WA_TransparentForMouseEvents);

  btnClose = new TPNGButton(this);
  btnClose->setGeometry(W - 20, 4, 16, 16);
  btnClose->SetButtonLayout(pbsImageCenter);
  btnClose->SetButtonStyle(pbsNoFrame);
  btnClose->SetImageNormal(owner->ButtonNormal);
  btnClose->SetImageDown(owner->ButtonDown);
  btnClose->SetImageOver(owner->ButtonHover);

  PaintBackground();
  // Rounded corners of 6 x 6.
  QBitmap mask(W, H);
  mask.fill(Qt::color0);
  {
    QPainter p(&mask);
    p.setBrush(Qt::color1);
    p.setPen(Qt::color1);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, W, H), 3, 3);
    p.drawPath(path);
  }
  setMask(mask);

  // Placed before show(), so that the window first appears at its motion's position.
  PlaceWindow();
  show();
  LayoutText(owner->HoverFont, owner->HoverFontColor);
  // The normal font is laid out last, so its size and colour are what the notice starts with.
  LayoutText(owner->Font, owner->FontColor);
}

void TfrmMSNPopUp::PaintBackground() {
  const TMSNPopUp& o = *owner_;
  const int W = o.Settings.Width, H = o.Settings.Height;
  background_ = QImage(W, H, QImage::Format_RGB32);
  QPainter p(&background_);
  if (o.BackgroundImage.Empty()) {
    uint32_t c1 = ToRgb(o.GradientColor1), c2 = ToRgb(o.GradientColor2);
    int extent = o.GradientOrientation == mbVertical ? H : W;
    // With an extent of 100 the blend position runs from 1/101 to 101/101; the last line, at 100,
    // falls just outside the picture.
    for (int i = 0; i <= extent; ++i) {
      p.setPen(QColor::fromRgb(BlendColor(c1, c2, i + 1, extent + 1)));
      if (o.GradientOrientation == mbVertical)
        p.drawLine(0, i, W, i);
      else
        p.drawLine(i, 0, i, H);
    }
  } else {
    p.fillRect(0, 0, W, H, Qt::white);
    QImage picture = ToImage(o.BackgroundImage);
    if (o.BackgroundDrawMethod == dmTile)
      p.drawTiledPixmap(0, 0, W, H, QPixmap::fromImage(picture));
    else if (o.BackgroundDrawMethod == dmFit)
      p.drawImage(QRect(0, 0, W, H), picture);
    else
      p.drawImage(0, 0, picture);
  }
}

void TfrmMSNPopUp::PlaceWindow() {
  if (motion_.edge() < tbLeft) return;  // unknown task bar: where the window system put it
  // A width or height below 1 is raised to 1 pixel.
  setGeometry(motion_.left(), motion_.top(), std::max(motion_.width(), 1), std::max(motion_.height(), 1));
}

void TfrmMSNPopUp::SetTextFont(const QFont& font, const QColor& color) {
  lblText->setFont(font);
  QPalette palette = lblText->palette();
  palette.setColor(QPalette::WindowText, color);
  lblText->setPalette(palette);
}

void TfrmMSNPopUp::LayoutText(const QFont& font, const QColor& color) {
  const int pw = pnlBorder->width(), ph = pnlBorder->height();
  SetTextFont(font, color);
  lblText->setText(owner_ ? owner_->Text : lblText->text());
  // For a frame 200 wide the text is 185 wide and starts at x = 8 (7.5 rounded). Text 120 high in
  // a frame 100 high starts at y = -10, cut equally at top and bottom.
  int lw = pw - 15;
  int lh = lblText->heightForWidth(lw);
  if (lh < 0) lh = lblText->sizeHint().height();
  lblText->setGeometry(static_cast<int>(std::lround((pw - lw) / 2.0)),
                       static_cast<int>(std::lround((ph - lh) / 2.0)), lw, lh);
}

void TfrmMSNPopUp::Advance(uint64_t now) {
  motion_.Advance(now);
  if (motion_.phase() == TNoticeMotion::Closed) {
    CloseNotice();
    return;
  }
  PlaceWindow();
}

void TfrmMSNPopUp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, background_);
}

// The component is told first, while the window still exists. close() deletes it only later, from
// the event loop, so the event handlers still running on this notice can return.
void TfrmMSNPopUp::CloseNotice() {
  if (owner_) owner_->NoticeClosed(this, counted_);
  if (counted_)
    close();  // deletes on close
  else
    hide();  // a close asked for while its own event runs
}

void TfrmMSNPopUp::mouseReleaseEvent(QMouseEvent*) {
  QPointer<TfrmMSNPopUp> self(this);
  if (owner_ && owner_->OnClick) {
    // The handler may run an event loop in which the timer ends this notice; with counted_ false
    // that only hides it. The real close follows below, unless the handler led to the notice's
    // deletion, which self reveals.
    counted_ = false;
    owner_->OnClick(owner_);
    if (!self) return;
    counted_ = true;
  }
  CloseNotice();
}

bool TfrmMSNPopUp::eventFilter(QObject* watched, QEvent* event) {
  if (watched != lblText || !owner_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:
      SetTextFont(owner_->HoverFont, owner_->HoverFontColor);
      break;
    case QEvent::Leave:
      SetTextFont(owner_->Font, owner_->FontColor);
      break;
    case QEvent::MouseButtonRelease: {
      QPointer<TfrmMSNPopUp> self(this);
      if (owner_->onTextClick) {
        counted_ = false;
        owner_->onTextClick(userName_);
        if (!self) return true;
        counted_ = true;
      }
      CloseNotice();
      // Stops the release here, so a click on the text does not also raise OnClick.
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- the component ----

TMSNPopUp::TMSNPopUp(QObject* parent) : QObject(parent) {
  HoverFont.setUnderline(true);
  TitleFont.setBold(true);
  ScreenProvider = PrimaryScreen;
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { Advance(); });
}

TMSNPopUp::~TMSNPopUp() {
  // Notices have no parent widget to free them. Those already closed have left notices_ and are
  // deleted by Qt.
  for (auto& n : notices_) delete n.data();
}

std::vector<TfrmMSNPopUp*> TMSNPopUp::Notices() const {
  std::vector<TfrmMSNPopUp*> out;
  for (const auto& n : notices_)
    if (n) out.push_back(n);
  return out;
}

int TMSNPopUp::ShowPopUp() {
  TScreenRect screen, work;
  ScreenProvider(&screen, &work);
  int edge = TaskbarEdgeOf(screen, work);
  auto motion = stack_.ShowPopUp(Settings, edge, work, plat::GetTickCount64());
  if (!motion) return 0;
  notices_.emplace_back(new TfrmMSNPopUp(this, *motion));
  ArmTimer();
  return 1;
}

void TMSNPopUp::Advance() {
  uint64_t now = plat::GetTickCount64();
  // Notices() returns a copy, so a notice that closes itself may shrink notices_ during the loop.
  for (auto* n : Notices()) n->Advance(now);
  ArmTimer();
}

void TMSNPopUp::NoticeClosed(TfrmMSNPopUp* notice, bool counted) {
  if (!counted) return;  // only hidden: still the component's to free
  stack_.NoticeClosed();
  std::erase_if(notices_, [&](const QPointer<TfrmMSNPopUp>& n) { return !n || n == notice; });
}

void TMSNPopUp::ArmTimer() {
  uint64_t due = UINT64_MAX;
  for (auto* n : Notices()) due = std::min(due, n->Motion().NextDue());
  if (due == UINT64_MAX) {
    timer_.stop();
    return;
  }
  uint64_t now = plat::GetTickCount64();
  // Under the virtual clock due times move without real time passing: look every step.
  uint64_t wait = plat::VirtualClock::Installed() ? TNoticeMotion::kStepMs : (due > now ? due - now : 0);
  // A due time 90000 ms away wakes the timer after 60000 ms, and Advance then re-arms it for the
  // remaining 30000.
  timer_.start(static_cast<int>(std::min<uint64_t>(wait, 60000)));
}
