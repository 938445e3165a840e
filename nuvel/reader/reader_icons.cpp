/*
 * Paints the reader's icon in code, one picture for each of five pixel sizes, and builds the list
 * of both states from it. Offline comes first in that list, so swapping the two calls would
 * reverse the meaning of its indices.
 */
#include "nuvel/reader/reader_icons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap DrawIcon(int size, bool online) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // The page outline and the corner triangle share this fold length, so their edges meet; at 32
  // pixels it is about 9.
  const qreal fold = s * 0.28;
  QPainterPath page;
  page.moveTo(s * 0.12, s * 0.04);
  page.lineTo(s * 0.88 - fold, s * 0.04);
  page.lineTo(s * 0.88, s * 0.04 + fold);
  page.lineTo(s * 0.88, s * 0.96);
  page.lineTo(s * 0.12, s * 0.96);
  page.closeSubpath();
  const QColor body = online ? QColor(0x1e, 0x6f, 0xc8) : QColor(0x8a, 0x8f, 0x96);
  p.fillPath(page, body);
  // The outline never gets thinner than one pixel: size 16 would give 0.5 and is raised to 1,
  // while 64 gives 2.
  p.setPen(QPen(body.darker(140), qMax<qreal>(1.0, s / 32)));
  p.drawPath(page);
  QPainterPath corner;
  corner.moveTo(s * 0.88 - fold, s * 0.04);
  corner.lineTo(s * 0.88 - fold, s * 0.04 + fold);
  corner.lineTo(s * 0.88, s * 0.04 + fold);
  corner.closeSubpath();
  p.fillPath(corner, body.lighter(150));
  QFont font;
  font.setBold(true);
  font.setPixelSize(qRound(s * 0.56));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(s * 0.12, s * 0.22, s * 0.76, s * 0.7), Qt::AlignCenter, QStringLiteral("N"));
  return pixmap;
}

}  // namespace

QIcon ReaderIcon(bool online) {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size, online));
  return icon;
}

QVector<QIcon> ReaderTrayIcons() { return {ReaderIcon(false), ReaderIcon(true)}; }
