#include "nuvel/widgets/png_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <cstdio>

TPNGButton::TPNGButton(QWidget* parent) : QAbstractButton(parent) {
  resize(23, 23);
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover, true);
}

QImage TPNGButton::ToQImage(const TPngImage& image) {
  if (image.Empty()) return QImage();
  QImage q(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return q.convertToFormat(QImage::Format_ARGB32_Premultiplied);  // a deep copy
}

void TPNGButton::SetImageNormal(const TPngImage& image) {
  normal_ = image;
  disabled_ = MakeDisabledImage(normal_);
  qNormal_ = ToQImage(normal_);
  qDisabled_ = ToQImage(disabled_);
  update();
}

void TPNGButton::SetImageDown(const TPngImage& image) {
  down_ = image;
  qDown_ = ToQImage(down_);
  update();
}

void TPNGButton::SetImageOver(const TPngImage& image) {
  over_ = image;
  qOver_ = ToQImage(over_);
  update();
}

bool TPNGButton::LoadImage(Slot slot, const std::string& path) {
  TPngImage img;
  std::string error;
  bool ok = LoadPngFile(path, &img, &error);
  if (!ok) std::fprintf(stderr, "button picture %s: %s\n", path.c_str(), error.c_str());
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
  setText(caption);
  update();
}

void TPNGButton::SetButtonLayout(TPNGButtonLayout layout) {
  layout_ = layout;
  update();
}

void TPNGButton::SetButtonStyle(TPNGButtonStyle style) {
  style_ = style;
  update();
}

void TPNGButton::SetButtonState(int state) {
  state_ = state;
  update();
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
  if (state_ == 1) SetButtonState(0);
  QAbstractButton::mouseReleaseEvent(e);  // a release inside raises the click
}

void TPNGButton::mouseMoveEvent(QMouseEvent* e) {
  QPoint p = e->position().toPoint();
  bool inside = p.x() >= 0 && p.x() <= width() - 1 && p.y() >= 0 && p.y() <= height();
  if (inside && !mouseOver_ && state_ != 1 && isEnabled()) {
    mouseOver_ = true;
    update();
  }
  QAbstractButton::mouseMoveEvent(e);
}

void TPNGButton::enterEvent(QEnterEvent* e) {
  if (isEnabled()) {
    if (OnMouseEnter) OnMouseEnter();
    mouseOver_ = true;
    update();
  }
  QAbstractButton::enterEvent(e);
}

void TPNGButton::leaveEvent(QEvent* e) {
  if (isEnabled()) {
    if (OnMouseExit) OnMouseExit();
    mouseOver_ = false;
    update();
  }
  QAbstractButton::leaveEvent(e);
}

void TPNGButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool pressed = state_ == 1 && mouseOver_;
  const QImage* picture = &qNormal_;
  switch (ChoosePngButtonPicture(state_, mouseOver_, isEnabled(), !qDown_.isNull(), !qOver_.isNull(),
                                 !qDisabled_.isNull())) {
    case TPngButtonPicture::Down:
      picture = &qDown_;
      break;
    case TPngButtonPicture::Over:
      picture = &qOver_;
      break;
    case TPngButtonPicture::Disabled:
      picture = &qDisabled_;
      break;
    case TPngButtonPicture::Normal:
      break;
  }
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
    opt.state &= ~QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &painter, this);
  }
  if (!picture->isNull()) painter.drawImage(at.pictureX, at.pictureY, *picture);
  if (!text().isEmpty()) {
    painter.setFont(font());
    painter.setClipRect(r);
    painter.setPen(state_ == 2 ? palette().color(QPalette::Disabled, QPalette::WindowText)
                               : palette().color(QPalette::ButtonText));
    painter.drawText(QRect(at.captionX, at.captionY, extent.width() + 1, extent.height()),
                     Qt::AlignLeft | Qt::AlignTop, text());
  }
}
