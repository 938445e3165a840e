/*
 * Draws the skin's frame parts and button faces with QPainter instead of loading them. Blank gives
 * each picture a clear canvas, Gradient and TitleButton paint on it, and the public functions
 * choose sizes and colours. Frame parts are returned as QImage, while button states pass through
 * ToPngImage, which unpacks them into plain RGBA bytes. The parts share colours where they meet,
 * so a change to one shade usually needs its neighbour changed too.
 */
#include "nuvel/widgets/skin_pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <cstring>

namespace {

const QColor kFrameBlue(0x4A, 0x86, 0xC8);
const QColor kStripTop(0xB8, 0xDA, 0xF6);
const QColor kStripBottom(0x8C, 0xC0, 0xEC);

QImage Blank(int w, int h) {
  // A new QImage holds uninitialised pixels, so the fill is needed before anything is drawn with
  // transparency.
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

QImage Gradient(int w, int h, QColor top, QColor bottom) {
  QImage image = Blank(w, h);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(image.rect(), g);
  return image;
}

QImage TitleButton(TTitleGlyph glyph, int w, int h, QColor face, QColor ink) {
  QImage image = Blank(w, h);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(face);
  p.setPen(QPen(kFrameBlue, 1));
  // The half-pixel inset centres the one-pixel pen on the outermost pixels; at 0 half of the line
  // would fall outside the picture.
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 3, 3);
  p.setPen(QPen(ink, 2));
  // The glyph reaches a quarter of the shorter side from the centre: 20 by 16 gives r = 4 around
  // (10, 8), so a cross spans 6 to 14 across and 4 to 12 down.
  const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) / 4.0;
  switch (glyph) {
    case TTitleGlyph::Close:
      p.drawLine(QPointF(cx - r, cy - r), QPointF(cx + r, cy + r));
      p.drawLine(QPointF(cx - r, cy + r), QPointF(cx + r, cy - r));
      break;
    case TTitleGlyph::Maximise:
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(cx - r, cy - r, 2 * r, 2 * r));
      break;
    case TTitleGlyph::Minimise:
      p.drawLine(QPointF(cx - r, cy + r), QPointF(cx + r, cy + r));
      break;
  }
  return image;
}

}  // namespace

TPngImage ToPngImage(const QImage& image) {
  // RGBA8888 is not premultiplied, so the conversion also restores the full colour of half-clear
  // pixels, such as smoothed edges.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  TPngImage out;
  out.width = rgba.width();
  out.height = rgba.height();
  out.hasAlpha = true;
  out.rgba.resize(size_t(out.width) * out.height * 4);
  // Rows are copied one at a time, so the output is packed whatever line stride the QImage has.
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + size_t(y) * out.width * 4, rgba.constScanLine(y), size_t(out.width) * 4);
  return out;
}

QImage SkinCornerPicture(int size, Qt::Corner corner) {
  // A quarter of a rounded frame twice the picture's size, the inside left clear.
  QImage image = Blank(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kFrameBlue, 2));
  const bool right = corner == Qt::TopRightCorner || corner == Qt::BottomRightCorner;
  const bool bottom = corner == Qt::BottomLeftCorner || corner == Qt::BottomRightCorner;
  // The two-pixel pen has to touch the outer edge. For size 12 the frame is 22 wide: at the left
  // it starts at 1 and the pen covers 0 to 2, at the right it starts at -11, ends at 11 and the
  // pen covers 10 to 12.
  p.drawRoundedRect(QRectF(right ? -size + 1 : 1, bottom ? -size + 1 : 1, 2 * size - 2, 2 * size - 2),
                    size * 0.6, size * 0.6);
  return image;
}

QImage SkinEdgePicture() {
  QImage image = Blank(2, 2);
  image.fill(kFrameBlue);
  return image;
}

QImage SkinStripPicture(int width, int height) { return Gradient(width, height, kStripTop, kStripBottom); }

QImage SkinBackgroundPicture(bool upper) {
  // The upper half ends in the colour the lower one starts with, so the two join without a seam.
  return upper ? Gradient(8, 64, QColor(0xCF, 0xE7, 0xFB), QColor(0xE2, 0xF3, 0xFF))
               : Gradient(8, 64, QColor(0xE2, 0xF3, 0xFF), QColor(0xF2, 0xF9, 0xFF));
}

QImage SkinBottomPicture(int width) { return Gradient(width, 9, kStripBottom, kFrameBlue); }

TTitleButtonPictures SkinTitleButtonPictures(TTitleGlyph glyph, int width, int height) {
  TTitleButtonPictures pictures;
  pictures.normal = ToPngImage(TitleButton(glyph, width, height, QColor(0xD8, 0xEA, 0xFA), kFrameBlue));
  pictures.down = ToPngImage(TitleButton(glyph, width, height, QColor(0x6E, 0xA4, 0xDC), Qt::white));
  pictures.over = ToPngImage(TitleButton(glyph, width, height, QColor(0xF0, 0x78, 0x64), Qt::white));
  return pictures;
}

TTitleButtonPictures SkinDialogButtonPictures(int width, int height) {
  TTitleButtonPictures pictures;
  pictures.normal = ToPngImage(Gradient(width, height, QColor(0xFA, 0xFD, 0xFF), QColor(0xC4, 0xDF, 0xF6)));
  // Pressed runs from dark to light, the reverse of the normal face, which makes the button look
  // sunk.
  pictures.down = ToPngImage(Gradient(width, height, QColor(0xA8, 0xCE, 0xF0), QColor(0xD8, 0xEA, 0xFA)));
  pictures.over = ToPngImage(Gradient(width, height, QColor(0xFF, 0xFF, 0xFF), QColor(0xDA, 0xEC, 0xFB)));
  return pictures;
}
