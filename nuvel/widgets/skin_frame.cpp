/*
 * Gives borderless windows a drawn frame and makes that frame react to the mouse. Each frame kind
 * builds its pictures and buttons, then installs itself as the window's event filter, and from
 * there eventFilter drives everything: paints go to PaintFrame, resizes and shows to Resized,
 * presses to Press and moves to Hover. Press asks the drag rule what lies under the pointer and
 * hands moves and resizes to the windowing system. If that declines, dragging_, pressGlobal_ and
 * startGeometry_ carry the drag by hand until the release.
 */
#include "nuvel/widgets/skin_frame.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <QWindow>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_pictures.h"

namespace {

// Serves both the system resize and the one done by hand. A code that is no border gives no edges,
// which leaves the geometry unchanged in a drag by hand.
Qt::Edges EdgesOf(int hit) {
  switch (hit) {
    case HTLEFT:
      return Qt::LeftEdge;
    case HTRIGHT:
      return Qt::RightEdge;
    case HTTOP:
      return Qt::TopEdge;
    case HTBOTTOM:
      return Qt::BottomEdge;
    case HTTOPLEFT:
      return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT:
      return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT:
      return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

// Opposite corners share a cursor because they resize along the same diagonal. The arrow also
// tells Hover that there is nothing to resize here.
Qt::CursorShape CursorOf(int hit) {
  switch (hit) {
    case HTLEFT:
    case HTRIGHT:
      return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM:
      return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
      return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
      return Qt::SizeBDiagCursor;
    default:
      return Qt::ArrowCursor;
  }
}

TPNGButton* TitleButton(QWidget* window, TTitleGlyph glyph, int w, int h) {
  auto* button = new TPNGButton(window);
  const TTitleButtonPictures pictures = SkinTitleButtonPictures(glyph, w, h);
  button->SetButtonStyle(pbsNoFrame);
  button->SetImageNormal(pictures.normal);
  button->SetImageDown(pictures.down);
  button->SetImageOver(pictures.over);
  button->resize(w, h);
  return button;
}

QLabel* TitleLabel(QWidget* window, const QString& title, int pixelHeight) {
  auto* label = new QLabel(title, window);
  QFont font(QString::fromUtf8("黑体"));
  font.setPixelSize(pixelHeight);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(7, 52, 102));
  label->setPalette(palette);
  // The label is not watched, so without this it would swallow presses on the title; now they
  // reach the window and its drag rule.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

void Draw(QPainter& painter, const TFramePicture& picture) {
  // Layout arithmetic can go negative in a narrow window: the strip's middle is W - 112 wide, so
  // -12 at W = 100. Such a rectangle counts as empty and is skipped.
  if (!picture.rect.isEmpty() && !picture.image.isNull()) painter.drawImage(picture.rect, picture.image);
}

}  // namespace

void SetUpSkinnedWindow(QWidget* window, const QString& caption, int w, int h) {
  window->setWindowTitle(caption);
  window->setFixedSize(w, h);
  QFont font(QString::fromUtf8("宋体"));
  font.setPixelSize(12);
  window->setFont(font);
}

// The parent owns the button; only its size is set here, so the caller has to place it.
TPNGButton* SkinDialogButton(QWidget* parent, const QString& caption, int w, int h) {
  auto* button = new TPNGButton(parent);
  const TTitleButtonPictures pictures = SkinDialogButtonPictures(w, h);
  button->SetButtonStyle(pbsNoFrame);
  button->SetButtonLayout(pbsImageCenter);
  button->SetImageNormal(pictures.normal);
  button->SetImageDown(pictures.down);
  button->SetImageOver(pictures.over);
  button->SetCaption(caption);
  button->resize(w, h);
  return button;
}

TSkinFrame::TSkinFrame(QWidget* window, const TDragRule& rule)
    : QObject(window), window_(window), rule_(rule) {
  // Qt hides a visible window when its flags change, so one that is already shown needs another
  // show() after the frame is attached.
  window_->setWindowFlag(Qt::FramelessWindowHint, true);
  // Without tracking, moves arrive only while a button is held and the resize cursors would not
  // appear on hover.
  window_->setMouseTracking(true);
  window_->setAttribute(Qt::WA_Hover, true);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  window_->setPalette(palette);
  window_->setAutoFillBackground(true);
}

// The control must be a descendant of the window, because Press and Hover map its coordinates with
// mapTo. The filter sees each event before the control does.
void TSkinFrame::Watch(QWidget* control) {
  control->setMouseTracking(true);
  control->installEventFilter(this);
}

// Coordinates are relative to the window, not to the control under the pointer. HTCLIENT is the
// answer that Press leaves to the widget itself.
int TSkinFrame::HitTest(QPoint client) const {
  return SkinHitTest(client.x(), client.y(), window_->width(), window_->height(), rule_, HTCLIENT);
}

void TSkinFrame::SetRoundRegion(int corner) {
  if (corner <= 0) {
    window_->clearMask();
    return;
  }
  // The argument is the full width of the corner ellipse, so 20 gives a radius of 10. The mask
  // fits only the current size and has to be rebuilt after a resize, or it would clip the grown
  // window.
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, window_->width(), window_->height()), corner / 2.0, corner / 2.0);
  window_->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// Returning true consumes the press, so a button lying under a frame zone does not also react to
// it; false lets the widget handle it as usual.
bool TSkinFrame::Press(QWidget* on, QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return false;
  const QPoint client = on->mapTo(window_, e->position().toPoint());
  const int hit = HitTest(client);
  if (hit == HTCLIENT) return false;
  if (hit == HTSYSMENU) {
    ShowSystemMenu(e->globalPosition().toPoint());
    return true;
  }
  // The handle is null until the native window exists. That case and a refused request both fall
  // through to the drag by hand.
  QWindow* handle = window_->windowHandle();
  const bool system =
      handle && (hit == HTCAPTION ? handle->startSystemMove() : handle->startSystemResize(EdgesOf(hit)));
  if (!system) {
    dragging_ = hit;
    // Global coordinates are kept because the window moves under the pointer, which would shift
    // local ones during the drag.
    pressGlobal_ = e->globalPosition().toPoint();
    startGeometry_ = window_->geometry();
  }
  return true;
}

void TSkinFrame::Hover(QWidget* on, QPoint client) {
  const Qt::CursorShape shape = CursorOf(HitTest(client));
  if (shape == Qt::ArrowCursor)
    on->unsetCursor();
  else
    on->setCursor(shape);
}

void TSkinFrame::ShowSystemMenu(QPoint global) {
  if (OnSystemMenu) {
    OnSystemMenu(global);
    return;
  }
  QMenu menu(window_);
  QAction* minimise = menu.addAction(QString::fromUtf8("最小化"));
  QAction* close = menu.addAction(QString::fromUtf8("关闭"));
  // Dismissing the menu gives null, which matches neither action.
  QAction* chosen = menu.exec(global);
  if (chosen == minimise) window_->showMinimized();
  if (chosen == close) window_->close();
}

bool TSkinFrame::eventFilter(QObject* watched, QEvent* e) {
  if (!watched->isWidgetType()) return false;
  auto* on = static_cast<QWidget*>(watched);
  switch (e->type()) {
    case QEvent::Paint:
      if (on == window_) {
        // The painter must be gone before the window's own paintEvent opens another on the same
        // widget. Returning false lets that event run next, so the content lands on top of the
        // frame.
        QPainter painter(window_);
        PaintFrame(painter);
      }
      return false;
    case QEvent::Resize:
    case QEvent::Show:  // a hidden window's resize arrives only when it is shown
      if (on == window_) Resized();
      return false;
    case QEvent::MouseButtonPress:
    // The second press of a quick pair arrives as a double click and must pass the drag rule as
    // well.
    case QEvent::MouseButtonDblClick:
      return Press(on, static_cast<QMouseEvent*>(e));
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (dragging_ == 0) {
        Hover(on, on->mapTo(window_, me->position().toPoint()));
        return false;
      }
      // The offset is measured from the press and applied to the starting geometry, not to the
      // last position, so no error builds up and a drag pushed beyond the minimum size picks up
      // again at the right place.
      const QPoint delta = me->globalPosition().toPoint() - pressGlobal_;
      QRect g = startGeometry_;
      if (dragging_ == HTCAPTION) {
        window_->move(g.topLeft() + delta);
        return true;
      }
      const Qt::Edges edges = EdgesOf(dragging_);
      const QSize min = window_->minimumSize();
      // QRect's right is left + width - 1, hence the ones. With left 100, width 300 and minimum
      // 120, right is 399 and left stops at 280, which leaves exactly 120 pixels.
      if (edges & Qt::LeftEdge) g.setLeft(std::min(g.left() + delta.x(), g.right() - min.width() + 1));
      if (edges & Qt::RightEdge) g.setRight(std::max(g.right() + delta.x(), g.left() + min.width() - 1));
      if (edges & Qt::TopEdge) g.setTop(std::min(g.top() + delta.y(), g.bottom() - min.height() + 1));
      if (edges & Qt::BottomEdge) g.setBottom(std::max(g.bottom() + delta.y(), g.top() + min.height() - 1));
      window_->setGeometry(g);
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (dragging_ == 0) return false;
      dragging_ = 0;
      // Consumed, since the widget never saw the press that began this drag.
      return true;
    default:
      return false;
  }
}

// ---- resizable kind

TResizableFrame::TResizableFrame(QWidget* window, const QString& title)
    : TSkinFrame(window, TDragRule{TDragRuleKind::EdgesAndStrip, {}, {}, {}}) {
  // Also the limit for a resize by hand, which reads minimumSize(). At 120 x 60 the edges are
  // still 90 and 30 pixels long and the title 33.
  window_->setMinimumSize(kMinWidth, kMinHeight);
  const QImage edge = SkinEdgePicture();
  imgTopLeft.image = SkinCornerPicture(15, Qt::TopLeftCorner);
  imgTopRight.image = SkinCornerPicture(15, Qt::TopRightCorner);
  imgBottomLeft.image = SkinCornerPicture(15, Qt::BottomLeftCorner);
  imgBottomRight.image = SkinCornerPicture(15, Qt::BottomRightCorner);
  for (TFramePicture* p : {&imgLeft, &imgRight, &imgTopCenter, &imgBottomCenter, &imgLine}) p->image = edge;
  imgBgUp.image = SkinBackgroundPicture(true);
  imgBgDown.image = SkinBackgroundPicture(false);
  lblTitle = TitleLabel(window_, title, 16);
  btnMin = TitleButton(window_, TTitleGlyph::Minimise, 18, 18);
  btnMax = TitleButton(window_, TTitleGlyph::Maximise, 18, 18);
  btnClose = TitleButton(window_, TTitleGlyph::Close, 18, 18);
  QObject::connect(btnClose, &QAbstractButton::clicked, window_, &QWidget::close);
  QObject::connect(btnMin, &QAbstractButton::clicked, window_, &QWidget::showMinimized);
  QObject::connect(btnMax, &QAbstractButton::clicked, window_, [w = window_] {
    if (w->isMaximized())
      w->showNormal();
    else
      w->showMaximized();
  });
  for (QWidget* b :
       {static_cast<QWidget*>(btnMin), static_cast<QWidget*>(btnMax), static_cast<QWidget*>(btnClose)})
    Watch(b);
  window_->installEventFilter(this);  // last: it paints the frame before the buttons' host
  // Needs the corner pictures, buttons and label made above, since it measures the first and
  // places the others.
  ResizeFrame();
}

void TResizableFrame::ResizeFrame() {
  const int W = window_->width(), H = window_->height();
  const int c = imgTopLeft.image.width();  // the corner pictures' size
  imgTopLeft.rect = QRect(0, 0, c, c);
  imgTopRight.rect = QRect(W - c, 0, c, c);
  imgBottomLeft.rect = QRect(0, H - c, c, c);
  imgBottomRight.rect = QRect(W - c, H - c, c, c);
  imgLeft.rect = QRect(0, 15, 2, H - 30);
  imgRight.rect = QRect(W - 2, 15, 2, H - 30);
  imgTopCenter.rect = QRect(15, 0, W - 30, 2);
  imgBottomCenter.rect = QRect(15, H - 2, W - 30, 2);
  imgLine.rect = QRect(8, 24, W - 16, 2);
  // The halves overlap by a row and leave the bottom edge free: at H = 300 the upper one covers
  // rows 1 to 149, the lower one rows 149 to 297.
  imgBgUp.rect = QRect(2, 1, W - 4, (H - 2) / 2);
  imgBgDown.rect = QRect(2, imgBgUp.rect.height(), W - 4, H - imgBgUp.rect.height() - 2);
  btnClose->setGeometry(W - 34, 5, 18, 18);
  btnMax->setGeometry(W - 53, 5, 18, 18);
  btnMin->setGeometry(W - 73, 5, 18, 18);
  lblTitle->setGeometry(10, 4, std::max(0, W - 73 - 14), 20);
  SetRoundRegion(20);
  window_->update();
}

// Later pictures cover earlier ones, so the backgrounds come first and the corners last, over the
// ends of the edges.
void TResizableFrame::PaintFrame(QPainter& painter) {
  for (const TFramePicture* p :
       {&imgBgUp, &imgBgDown, &imgLine, &imgLeft, &imgRight, &imgTopCenter, &imgBottomCenter, &imgTopLeft,
        &imgTopRight, &imgBottomLeft, &imgBottomRight})
    Draw(painter, *p);
}

// ---- caption-strip kind

TCaptionStripFrame::TCaptionStripFrame(QWidget* window, const QString& title, TDragRuleKind rule)
    : TCaptionStripFrame(window, title, rule, Style{}) {}

TCaptionStripFrame::TCaptionStripFrame(QWidget* window, const QString& title, TDragRuleKind rule, Style style)
    : TSkinFrame(window, TDragRule{rule, {}, {}, {}}), style_(style) {
  lblTitle = TitleLabel(window_, title, style_.wide ? 17 : 16);
  btnClose = style_.wide ? TitleButton(window_, TTitleGlyph::Close, 45, 18)
                         : TitleButton(window_, TTitleGlyph::Close, 41, 16);
  QObject::connect(btnClose, &QAbstractButton::clicked, window_, &QWidget::close);
  Watch(btnClose);
  window_->installEventFilter(this);  // last: it paints the frame before the buttons' host
  // Runs again through Resized() when the window is shown or resized.
  Layout();
}

void TCaptionStripFrame::Layout() {
  const int W = window_->width(), H = window_->height(), S = style_.stripHeight;
  const QImage strip = SkinStripPicture(8, S), edge = SkinEdgePicture();
  // The pieces meet without gaps: at 400 x 300 with a 24-pixel strip, the caps of 107 and 5 leave
  // 288 for the middle, and the sides fill rows 24 to 290 above the panel at 291.
  img1 = {QRect(0, 0, 107, S), strip};
  img2 = {QRect(W - 5, 0, 5, S), strip};
  img3 = {QRect(107, 0, W - 112, S), strip};
  img7 = {QRect(0, S, 2, H - S - 9), edge};
  img8 = {QRect(W - 2, S, 2, H - S - 9), edge};
  pnl3 = QRect(0, H - 9, W, 9);
  imgBottomLeft = {QRect(0, H - 9, 9, 9), SkinCornerPicture(9, Qt::BottomLeftCorner)};
  img6 = {QRect(9, H - 9, W - 18, 9), SkinBottomPicture(8)};
  img5 = {QRect(W - 9, H - 9, 9, 9), SkinCornerPicture(9, Qt::BottomRightCorner)};
  if (style_.wide)
    btnClose->setGeometry(W - 52, 2, 45, 18);
  else
    btnClose->setGeometry(W - 48, 2, 41, 16);
  // Must follow the button's placement, as the width depends on it: with the button at x = 352 the
  // title is 338 wide and ends 4 pixels short of it.
  lblTitle->setGeometry(10, (S - 20) / 2, std::max(0, btnClose->x() - 14), 20);
  const QRect b = btnClose->geometry();
  // Keeps the rule's box on the button as drawn. This replaces a closeButton given through SetRule
  // at the next layout, while the rule's other fields stay.
  rule_.closeButton = TSkinBox{b.x(), b.y(), b.width(), b.height()};
  SetRoundRegion(style_.corner);
}

void TCaptionStripFrame::PaintFrame(QPainter& painter) {
  Draw(painter, TFramePicture{pnl3, img6.image});  // under the corners' clear insides
  for (const TFramePicture* p : {&img1, &img3, &img2, &img7, &img8, &imgBottomLeft, &img6, &img5})
    Draw(painter, *p);
}
