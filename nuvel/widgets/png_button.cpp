/*
 * Paints picture buttons in one of two ways and keeps what that painting needs up to date. A
 * button with a parent registers with that parent's TGraphicControlHost, an event filter that lets
 * the parent paint and then calls PaintOn for the buttons in the damaged region; one without a
 * parent reaches PaintOn through paintEvent. Input and setters change the state and then call
 * Repaint, which refreshes current_ and plain_ before asking for a redraw. PaintOn takes those two
 * as they are, so a change that skips Repaint is drawn from stale values.
 */
#include "nuvel/widgets/png_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <algorithm>
#include <cstdio>

// Draws the windowless buttons of one widget after the widget painted itself; one per
// widget, among its children. Its buttons are kept in the widget's stacking order.
class TGraphicControlHost : public QObject {
 public:
  static TGraphicControlHost* Of(QWidget* parent) {
    // Found by name: the class has no meta-object of its own to cast by.
    if (auto* host = parent->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly))
      return static_cast<TGraphicControlHost*>(host);
    auto* host = new TGraphicControlHost(parent);
    parent->installEventFilter(host);
    return host;
  }
  // A button just given this parent is its last child: the order holds.
  void Add(TPNGButton* button) { buttons_.push_back(button); }
  void Remove(TPNGButton* button) { std::erase(buttons_, button); }
  void Restack() {
    // Qt moves a raised child to the end of children() and a lowered one to the front, so the
    // index is the stacking order.
    const QObjectList& order = parent()->children();
    std::stable_sort(buttons_.begin(), buttons_.end(),
                     [&](TPNGButton* a, TPNGButton* b) { return order.indexOf(a) < order.indexOf(b); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::Paint || watched != parent()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Called through QObject, where event() is public; the virtual call still reaches the widget's
    // override, and as it bypasses sendEvent this filter is not entered again.
    static_cast<QObject*>(widget)->event(e);  // the widget's own paint first
    const QRegion& region = static_cast<QPaintEvent*>(e)->region();
    // Opened only now: a widget takes one painter at a time, and the parent's own has to be
    // finished.
    QPainter painter(widget);
    for (TPNGButton* button : buttons_) {
      if (button->isHidden() || !region.intersects(button->geometry())) continue;
      button->PaintOn(painter, button->pos());
    }
    // True ends the delivery; otherwise the widget would paint a second time, over the buttons.
    return true;
  }

 private:
  static constexpr char kName[] = "TGraphicControlHost";
  explicit TGraphicControlHost(QWidget* parent) : QObject(parent) { setObjectName(kName); }
  std::vector<TPNGButton*> buttons_;
};

TPNGButton::TPNGButton(QWidget* parent) : QAbstractButton(parent) {
  resize(23, 23);
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover, true);
  // While the base constructor runs, no event reaches this class's override, so the first parent
  // is taken up here.
  FollowParent();
}

TPNGButton::~TPNGButton() {
  // host_ is a QPointer and reads null when the parent has already deleted the host.
  if (host_) host_->Remove(this);
}

void TPNGButton::FollowParent() {
  QWidget* parent = parentWidget();
  // On a parent change host_ still belongs to the old parent, which must stop drawing this button.
  if (host_) host_->Remove(this);
  host_ = nullptr;
  // Qt paints no widget whose updates are off: the parent's host draws it instead.
  setUpdatesEnabled(parent == nullptr);
  if (parent) {
    host_ = TGraphicControlHost::Of(parent);
    host_->Add(this);
  }
}

void TPNGButton::Repaint() {
  // Every change of what the button shows comes here: what painting needs is worked out once.
  current_ = &CurrentPicture();
  plain_ = style_ == pbsNoFrame && text().isEmpty();
  QWidget* parent = parentWidget();
  if (!parent) {
    update();
    return;
  }
  // The picture at the old place is part of the parent's surface and has to be painted over: a
  // 23x23 button moved from (10,10) to (40,10) refreshes both squares.
  if (!paintedAt_.isNull() && paintedAt_ != geometry()) parent->update(paintedAt_);
  paintedAt_ = isHidden() ? QRect() : geometry();
  parent->update(geometry());
}

bool TPNGButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ParentChange:
      FollowParent();
      Repaint();
      break;
    case QEvent::ZOrderChange:
      if (host_) host_->Restack();
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
      if (parentWidget()) Repaint();
      break;
    default:
      break;
  }
  return QAbstractButton::event(e);
}

QImage TPNGButton::ToQImage(const TPngImage& image) {
  if (image.Empty()) return QImage();
  // q borrows image.rgba, with rows of exactly width * 4 bytes. Premultiplying then scales the
  // colours by alpha: white at alpha 85 becomes 85, 85, 85.
  QImage q(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return q.convertToFormat(QImage::Format_ARGB32_Premultiplied);  // a deep copy
}

void TPNGButton::SetImageNormal(const TPngImage& image) {
  normal_ = image;
  disabled_ = MakeDisabledImage(normal_);
  qNormal_ = ToQImage(normal_);
  qDisabled_ = ToQImage(disabled_);
  Repaint();
}

void TPNGButton::SetImageDown(const TPngImage& image) {
  down_ = image;
  qDown_ = ToQImage(down_);
  Repaint();
}

void TPNGButton::SetImageOver(const TPngImage& image) {
  over_ = image;
  qOver_ = ToQImage(over_);
  Repaint();
}

bool TPNGButton::LoadImage(Slot slot, const std::string& path) {
  TPngImage img;
  std::string error;
  bool ok = LoadPngFile(path, &img, &error);
  if (!ok) std::fprintf(stderr, "button picture %s: %s\n", path.c_str(), error.c_str());
  // A failed load comes through here too: the empty img replaces the old picture, and
  // ChoosePngButtonPicture passes over an empty Down or Over.
  switch (slot) {
    case Normal:
      SetImageNormal(img);
      break;
    case Down:
      SetImageDown(img);
      break;
    case Over:
      SetImageOver(img);
      break;
  }
  return ok;
}

void TPNGButton::SetCaption(const QString& caption) {
  // setText alone would leave plain_ outdated and the parent without a request to redraw.
  setText(caption);
  Repaint();
}

void TPNGButton::SetButtonLayout(TPNGButtonLayout layout) {
  layout_ = layout;
  Repaint();
}

void TPNGButton::SetButtonStyle(TPNGButtonStyle style) {
  style_ = style;
  Repaint();
}

void TPNGButton::SetButtonState(int state) {
  state_ = state;
  Repaint();
}

void TPNGButton::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    if (!isEnabled()) {
      disabled_ = MakeDisabledImage(normal_);
      qDisabled_ = ToQImage(disabled_);
    }
    SetButtonState(isEnabled() ? 0 : 2);
  }
  QAbstractButton::changeEvent(e);
}

void TPNGButton::mousePressEvent(QMouseEvent* e) {
  if (state_ == 0 && e->button() == Qt::LeftButton) SetButtonState(1);
  QAbstractButton::mousePressEvent(e);
}

void TPNGButton::mouseReleaseEvent(QMouseEvent* e) {
  // Back to up before the base call, since click handlers run inside it and may read State().
  if (state_ == 1) SetButtonState(0);
  QAbstractButton::mouseReleaseEvent(e);  // a release inside raises the click
}

void TPNGButton::mouseMoveEvent(QMouseEvent* e) {
  QPoint p = e->position().toPoint();
  bool inside = p.x() >= 0 && p.x() <= width() - 1 && p.y() >= 0 && p.y() <= height();
  // Catches a button enabled while the pointer already rested on it, whose enterEvent was ignored;
  // OnMouseEnter is not called then. Testing mouseOver_ avoids a redraw per move.
  if (inside && !mouseOver_ && state_ != 1 && isEnabled()) {
    mouseOver_ = true;
    Repaint();
  }
  QAbstractButton::mouseMoveEvent(e);
}

void TPNGButton::enterEvent(QEnterEvent* e) {
  if (isEnabled()) {
    // The handler runs before mouseOver_ is set, so MouseOver() does not yet tell of this entry;
    // leaveEvent keeps the same order.
    if (OnMouseEnter) OnMouseEnter();
    mouseOver_ = true;
    Repaint();
  }
  QAbstractButton::enterEvent(e);
}

void TPNGButton::leaveEvent(QEvent* e) {
  if (isEnabled()) {
    if (OnMouseExit) OnMouseExit();
    mouseOver_ = false;
    Repaint();
  }
  QAbstractButton::leaveEvent(e);
}

const QImage& TPNGButton::CurrentPicture() const {
  switch (ChoosePngButtonPicture(state_, mouseOver_, isEnabled(), !qDown_.isNull(), !qOver_.isNull(),
                                 !qDisabled_.isNull())) {
    case TPngButtonPicture::Down:
      return qDown_;
    case TPngButtonPicture::Over:
      return qOver_;
    case TPngButtonPicture::Disabled:
      return qDisabled_;
    case TPngButtonPicture::Normal:
      break;
  }
  return qNormal_;
}

void TPNGButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintOn(painter, QPoint(0, 0));
}

void TPNGButton::PaintOn(QPainter& painter, QPoint origin) {
  const bool pressed = state_ == 1 && mouseOver_;
  const QImage* picture = current_;
  // The common button: a picture alone, drawn straight when it fits.
  if (plain_) {
    const int w = width(), h = height(), iw = picture->width(), ih = picture->height();
    if (iw == 0) return;
    TPngButtonPlacement at = PlacePngButton(w, h, iw, ih, 0, 0, layout_, pressed);
    // A 16x16 picture in a 23x23 button lands at (3,3) and needs no clip; one 30 wide starts at x
    // = -3 and goes on to the clipped path.
    if (at.pictureX >= 0 && at.pictureY >= 0 && at.pictureX + iw <= w && at.pictureY + ih <= h) {
      painter.drawImage(origin.x() + at.pictureX, origin.y() + at.pictureY, *picture);
      return;
    }
  }
  // The painter is shared with the parent's other buttons, hence save and restore. The clip
  // follows the translation because rect() is in the button's own coordinates, and intersecting
  // keeps the clip already set.
  painter.save();
  painter.translate(origin);
  painter.setClipRect(rect(), Qt::IntersectClip);
  QSize extent;
  if (!text().isEmpty()) {
    QFontMetrics fm(font());
    extent = QSize(fm.horizontalAdvance(text()), fm.height());
  }
  TPngButtonPlacement at = PlacePngButton(width(), height(), picture->width(), picture->height(),
                                          extent.width(), extent.height(), layout_, pressed);
  const QRect r = rect();
  if (style_ == pbsFlat && state_ != 2) {
    QColor shadow = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
    if (pressed || mouseOver_ || state_ == 1) {
      QColor topLeft = pressed ? shadow : light, bottomRight = pressed ? light : shadow;
      painter.setPen(topLeft);
      painter.drawLine(r.topLeft(), r.topRight());
      painter.drawLine(r.topLeft(), r.bottomLeft());
      painter.setPen(bottomRight);
      painter.drawLine(r.bottomLeft(), r.bottomRight());
      painter.drawLine(r.topRight(), r.bottomRight());
    }
  } else if (style_ == pbsDefault) {
    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
    // initFrom copies the focus flag; with it cleared the panel looks the same with or without
    // keyboard focus.
    opt.state &= ~QStyle::State_HasFocus;
    opt.rect = r;
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &painter, this);
  }
  if (!picture->isNull()) painter.drawImage(at.pictureX, at.pictureY, *picture);
  if (!text().isEmpty()) {
    painter.setFont(font());
    painter.setPen(state_ == 2 ? palette().color(QPalette::Disabled, QPalette::WindowText)
                               : palette().color(QPalette::ButtonText));
    painter.drawText(QRect(at.captionX, at.captionY, extent.width() + 1, extent.height()),
                     Qt::AlignLeft | Qt::AlignTop, text());
  }
  painter.restore();
}
