#include "nuvel/widgets/xp_bar_menu.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace {

QColor Q(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace

TXPBarMenu::TXPBarMenu() : QProxyStyle(QStyleFactory::create("Fusion")) { BarFont.setPixelSize(12); }

void TXPBarMenu::SetBarCaption(const QString& caption) {
  BarCaption = caption;
  Metrics.BarCaptionSet = !caption.isEmpty();
}

void TXPBarMenu::SetBarBitmap(const QImage& bitmap) {
  BarBitmap = bitmap;
  Metrics.BarBitmapSet = !bitmap.isNull();
}

void TXPBarMenu::Attach(QMenu* menu) {
  menu->setStyle(this);
  // The bar lives in the menu's left margin.
  menu->setContentsMargins(Metrics.HasBar() ? Metrics.BarWidth : 0, 0, 0, 0);
  for (QAction* a : menu->actions())
    if (a->menu()) Attach(a->menu());
}

int TXPBarMenu::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  if (metric == PM_MenuPanelWidth) return 1;
  if (metric == PM_MenuHMargin || metric == PM_MenuVMargin) return 0;
  return QProxyStyle::pixelMetric(metric, option, widget);
}

QSize TXPBarMenu::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
  auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || !item) return QProxyStyle::sizeFromContents(type, option, size, widget);
  bool separator = item->menuItemType == QStyleOptionMenuItem::Separator;
  QString text = item->text;
  text.remove('&');
  QFontMetrics fm(item->font);
  int tab = text.indexOf('\t');
  int textWidth = fm.horizontalAdvance(tab < 0 ? text : text.left(tab) + text.mid(tab + 1) + "WWW");
  QSize pic = item->icon.isNull() ? QSize() : QSize(16, 16);
  TXPBarMenuMetrics m = Metrics;
  m.BarWidth = 0;  // the bar is the menu's margin here
  auto r = m.MeasureItem(textWidth, fm.height(), pic.width(), pic.height(), separator, false, true);
  return QSize(r.width, r.height);
}

void TXPBarMenu::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (element != PE_PanelMenu) return QProxyStyle::drawPrimitive(element, option, painter, widget);
  painter->fillRect(option->rect, Q(IconBackColor));
  painter->setPen(Q(DarkenColor(IconBackColor, 90)));
  painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
  auto* menu = qobject_cast<const QMenu*>(widget);
  if (menu && Metrics.HasBar()) {
    int h = 0;
    for (QAction* a : menu->actions())
      if (a->isVisible()) h = std::max(h, menu->actionGeometry(a).bottom() + 1);
    DrawBar(painter, QRect(1, 1, Metrics.BarWidth - 1, std::max(0, h - 1)));
  }
}

void TXPBarMenu::DrawBar(QPainter* painter, const QRect& bar) const {
  if (bar.height() <= 0) return;
  if (Metrics.BarStyle == bsText) {
    for (const auto& b : Metrics.GradientBands(bar.height()))
      painter->fillRect(QRect(bar.left(), bar.top() + b.top, bar.width(), b.height), Q(b.color));
    painter->save();
    painter->setFont(BarFont);
    painter->setPen(Qt::white);
    painter->translate(bar.left() + 2, bar.bottom() - 5);
    painter->rotate(-90);  // reading upwards
    painter->drawText(QPoint(0, QFontMetrics(BarFont).ascent()), BarCaption);
    painter->restore();
  } else if (Metrics.BarStyle == bsBitmap) {
    if (BarStretch) {
      painter->drawImage(bar.adjusted(0, -2, 0, 0), BarBitmap);
    } else if (BarBitmap.height() < bar.height()) {
      painter->drawImage(bar.left(), bar.bottom() + 1 - BarBitmap.height(), BarBitmap);
    } else {
      painter->drawImage(bar.topLeft(), BarBitmap,
                         QRect(0, BarBitmap.height() - bar.height(), bar.width(), bar.height()));
    }
  }
}

void TXPBarMenu::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (element != CE_MenuItem || !item) return QProxyStyle::drawControl(element, option, painter, widget);
  const QRect r = item->rect;
  const bool selected = item->state & State_Selected;
  const bool enabled = item->state & State_Enabled;
  const int iconW = Metrics.IconWidth;
  // Background: a gradient fading from the icon column, or flat with the icon column.
  if (Gradient) {
    auto cols = Metrics.ItemGradient(IconBackColor, 0, r.width());
    for (int x = 0; x < r.width(); ++x) {
      painter->setPen(Q(cols[x]));
      painter->drawLine(r.left() + x, r.top(), r.left() + x, r.bottom());
    }
  } else {
    painter->fillRect(r, Q(LightenColor(IconBackColor, 86)));
    painter->fillRect(QRect(r.left(), r.top(), iconW, r.height()), Q(IconBackColor));
  }
  if (item->menuItemType == QStyleOptionMenuItem::Separator) {
    painter->setPen(Q(SeparatorColor));
    int y = r.top() + r.height() / 2;
    painter->drawLine(Gradient ? r.left() : r.left() + iconW + 5, y, r.right(), y);
    return;
  }
  if (selected && DrawSelect && enabled) {
    QRect s = r.adjusted(0, 1, -1, -2);
    painter->fillRect(s, Q(SelectColor));
    painter->setPen(Q(SelectBorderColor));
    painter->drawRect(s);
  }
  if (!item->icon.isNull()) {
    QPixmap pm = item->icon.pixmap(16, 16, enabled ? QIcon::Normal : QIcon::Disabled);
    painter->drawPixmap(r.left() + (iconW - 16) / 2 - 1, r.top() + 4, pm);
  } else if (item->checked) {
    QRect box(r.left() + (iconW - 10) / 2, r.top() + (r.height() - 10) / 2, 10, 10);
    painter->fillRect(box, Q(LightenColor(SelectColor, 50)));
    painter->setPen(Q(SelectBorderColor));
    painter->drawRect(box);
  }
  painter->setFont(item->font);
  painter->setPen(enabled ? item->palette.color(QPalette::Text) : Q(DisabledColor));
  QString text = item->text;
  int tab = text.indexOf('\t');
  QString shortcut = tab >= 0 ? text.mid(tab + 1) : QString();
  if (tab >= 0) text = text.left(tab);
  QRect textRect(r.left() + iconW + 5, r.top(), r.width() - iconW - 5, r.height());
  painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, " " + text);
  if (!shortcut.isEmpty())
    painter->drawText(r.adjusted(0, 0, -10, 0), Qt::AlignVCenter | Qt::AlignRight, shortcut + " ");
}
