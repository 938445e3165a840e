#include "nuvel/reader/message_dialog_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/virtual_keys.h"
#include "platform/clock.h"

namespace {
// Where the progress bar runs.
constexpr int kBarLeft = 18, kBarTop = 72, kBarHeight = 14;
}  // namespace

QPixmap MessageDialogBackground(int width, int height) {
  QPixmap picture(width, height);
  QPainter p(&picture);
  QLinearGradient ground(0, 0, 0, height);
  ground.setColorAt(0, QColor(0xCF, 0xE7, 0xFB));
  ground.setColorAt(1, QColor(0xF2, 0xF9, 0xFF));
  p.fillRect(picture.rect(), ground);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x4A, 0x86, 0xC8), 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1, 1, width - 4, height - 2), 5, 5);
  // The trough the bar runs in.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(0x8A, 0xA8, 0xC8));
  p.setBrush(Qt::white);
  p.drawRect(QRect(kBarLeft - 1, kBarTop - 1, TfmMessageView::kBarWidth + 1, kBarHeight + 1));
  return picture;
}

TfmMessageView::TfmMessageView(TfmMessage* state, bool english, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      state_(state),
      english_(english) {
  setWindowTitle(QString::fromUtf8("消息提示"));
  setFixedSize(596, 121);
  QPainterPath corners;
  corners.addRoundedRect(QRectF(0, 0, 594, 122), 5, 5);  // ellipses of 10 pixels
  setMask(QRegion(corners.toFillPolygon().toPolygon()));
  img1 = new QLabel(this);
  img1->setGeometry(rect());
  img1->setPixmap(MessageDialogBackground(width(), height()));
  // Presses on the picture move the window, as on the rest of the dialog.
  img1->setAttribute(Qt::WA_TransparentForMouseEvents);
  lblMessage = new QLabel(this);
  lblMessage->setGeometry(18, 20, 560, 20);
  lblPaper = new QLabel(QString::fromUtf8("下载中，请稍候……"), this);
  lblPaper->setGeometry(18, 45, 560, 20);
  lblSpeed = new QLabel(this);
  lblSpeed->setGeometry(18, 95, 560, 20);
  img3 = new QWidget(this);
  img3->setGeometry(kBarLeft, kBarTop, 0, kBarHeight);
  QPalette bar = img3->palette();
  bar.setColor(QPalette::Window, QColor(0x2F, 0x6F, 0xC0));
  img3->setPalette(bar);
  img3->setAutoFillBackground(true);
  btnClose = new QPushButton(QString::fromUtf8("×"), this);
  btnClose->setGeometry(570, 4, 22, 18);
  btnClose->setFocusPolicy(Qt::NoFocus);
  connect(btnClose, &QPushButton::clicked, this, [this] { state_->CancelKey(english_); });
  timeConn_.setInterval(500);
  connect(&timeConn_, &QTimer::timeout, this,
          [this] { img3->resize((img3->width() + 1) % kConnectingWrap, img3->height()); });
  // Under the virtual clock the tick only looks at the clock: a test moves it.
  timeCount_.setInterval(plat::VirtualClock::Installed() ? 10 : 500);
  connect(&timeCount_, &QTimer::timeout, this, [this] { state_->PollAutoClose(); });
  state_->OnChanged = [this] { Refresh(); };
  Refresh();
}

TfmMessageView::~TfmMessageView() { state_->OnChanged = nullptr; }

void TfmMessageView::Refresh() {
  lblMessage->setText(QString::fromStdString(state_->GetStatus()));
  lblPaper->setText(QString::fromStdString(state_->GetPaper()));
  lblSpeed->setText(QString::fromStdString(state_->GetSpeed()));
  if (state_->IsConnecting()) {
    if (!timeConn_.isActive()) {
      img3->resize(0, img3->height());
      timeConn_.start();
    }
  } else {
    timeConn_.stop();
    // Bytes per pixel, as the bar's scale; an unknown total counts one byte a pixel.
    img3->resize(state_->BarWidth(), img3->height());
  }
  if (state_->AutoClosing() && !timeCount_.isActive()) timeCount_.start();
  if (!state_->AutoClosing()) timeCount_.stop();
  if (state_->Visible() && !isVisible()) {
    PlaceInTheMiddle();
    show();
  }
  if (!state_->Visible() && isVisible()) hide();
}

// Placed by the dialog itself each time it shows: the toolkit's own placement holds for the
// first show only, and a later one came up at the screen's corner over the page.
void TfmMessageView::PlaceInTheMiddle() {
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  const bool overOwner = owner && owner->isVisible() && !owner->isMinimized();
  const QScreen* s = overOwner ? owner->screen() : screen();
  const QRect area = s ? s->availableGeometry() : QRect();
  const QRect around = overOwner ? owner->frameGeometry() : area;
  QPoint at = around.center() - QPoint(width() / 2, height() / 2) + QPoint(1, 1);
  if (area.isValid()) {
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
  }
  move(at);
}

void TfmMessageView::keyPressEvent(QKeyEvent* e) {
  state_->KeyDown(VirtualKeyOf(*e), KeyFlagsOf(*e), english_);
}

// The whole client area moves the window; the close button takes its own presses.
void TfmMessageView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QDialog::mousePressEvent(e);
}

// Esc: the shown download is cancelled; the dialog closes when its notice arrives.
void TfmMessageView::reject() { state_->CancelKey(english_); }
