/*
 * Draws popup menus and menu bars as a Qt proxy style over Fusion, with an optional side bar, a
 * flat border with a shadow and coloured item states. Attach gives a menu this style and reserves
 * margins for the bar and the shadow; Qt then asks sizeFromContents for item sizes, drawPrimitive
 * for the panel and drawControl for the items. Measuring and drawing rely on the same bold rule,
 * 16-pixel picture and Metrics, so a change in one must be matched in the other. Colours stay
 * TColor values until Q converts them for the painter.
 */
#include "nuvel/widgets/xp_bar_menu.h"

#include <QAction>
#include <QChildEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace {

// Red is the low byte and blue the high one, the reverse of QRgb: 16761718 is 0xFFC376 and becomes
// red 0x76, green 0xC3, blue 0xFF.
QColor Q(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
TColor T(QRgb p) { return qRed(p) | (qGreen(p) << 8) | (qBlue(p) << 16); }

// The picture with every pixel's colour changed, its opacity kept.
template <class F>
QImage Recoloured(const QImage& picture, F change) {
  // This format has four bytes a pixel, which the QRgb cast below needs, and colours not
  // multiplied by opacity, which the colour change needs.
  QImage out = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      QColor c = Q(change(T(row[x])));
      row[x] = qRgba(c.red(), c.green(), c.blue(), qAlpha(row[x]));
    }
  }
  return out;
}

// The shadow a picture casts: its pixels that differ from its bottom-left one, in `colour`.
QImage ShadowOf(const QImage& picture, TColor colour) {
  QImage src = picture.convertToFormat(QImage::Format_ARGB32);
  QImage out(src.size(), QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  // A null picture has no bottom-left pixel to read, so this must stand before the next line.
  if (src.isNull()) return out;
  // `shade` is opaque, so a half-transparent pixel casts a full shadow. With a transparent corner,
  // all pixels of some opacity count; with a filled corner, pixels of exactly that colour are left
  // out.
  const QRgb background = src.pixel(0, src.height() - 1), shade = Q(colour).rgb();
  for (int y = 0; y < src.height(); ++y)
    for (int x = 0; x < src.width(); ++x) {
      QRgb p = src.pixel(x, y);
      if (qAlpha(p) != 0 && p != background) out.setPixel(x, y, shade);
    }
  return out;
}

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

// Qt does not take ownership in setStyle, so this object must outlive the menus. The margins
// follow the settings of this moment: a bar or FlatMenu changed later needs another Attach.
// Submenus are found through their actions, whatever their parent.
void TXPBarMenu::Attach(QMenu* menu) {
  menu->setStyle(this);
  if (Font) menu->setFont(*Font);
  // The bar lives in the menu's left margin, the border's shadow in its right and bottom ones.
  const int shadow = FlatMenu ? kShadowWidth : 0;
  menu->setContentsMargins(Metrics.HasBar() ? Metrics.BarWidth : 0, 0, shadow, shadow);
  for (QAction* a : menu->actions())
    if (a->menu()) Attach(a->menu());
}

void TXPBarMenu::Attach(QMenuBar* bar) {
  bar->setStyle(this);
  for (QAction* a : bar->actions())
    if (a->menu()) Attach(a->menu());
}

void TXPBarMenu::ActivateMenus(QWidget* form) {
  for (QMenuBar* bar : form->findChildren<QMenuBar*>()) Attach(bar);
  for (QMenu* menu : form->findChildren<QMenu*>())
    if (menu->style() != this) Attach(menu);
  // Child events go to the direct parent, so this notices menus given to the form itself, not to a
  // panel inside it.
  if (AutoDetect) form->installEventFilter(this);
}

bool TXPBarMenu::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded) {
    // A child is announced from its base constructor, before it is a menu: look once it is.
    QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
    // Runs from the event loop. The style is the context object, so the call is dropped if the
    // style goes first; if the child goes first, the QPointer is null and the cast yields no menu.
    QMetaObject::invokeMethod(
        this,
        [this, child] {
          if (auto* menu = qobject_cast<QMenu*>(child.data()); menu && menu->style() != this) Attach(menu);
        },
        Qt::QueuedConnection);
  }
  return QProxyStyle::eventFilter(watched, event);
}

// One pixel for the border and no further margins: the room for bar and shadow comes from the
// contents margins set in Attach.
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
  // Measured in the font it is drawn with: a bold default item would be cut otherwise.
  QFont font = item->font;
  font.setBold(item->menuItemType == QStyleOptionMenuItem::DefaultItem);
  QFontMetrics fm(font);
  int tab = text.indexOf('\t');
  // The tab is left out and "WWW" stands for the gap: a label "Open" with the shortcut "Ctrl+O" is
  // measured as "OpenCtrl+OWWW".
  int textWidth = fm.horizontalAdvance(tab < 0 ? text : text.left(tab) + text.mid(tab + 1) + "WWW");
  QSize pic = item->icon.isNull() ? QSize() : QSize(16, 16);
  TXPBarMenuMetrics m = Metrics;
  m.BarWidth = 0;  // the bar is the menu's margin here
  auto r = m.MeasureItem(textWidth, fm.height(), pic.width(), pic.height(), separator, false, true);
  return QSize(r.width, r.height);
}

void TXPBarMenu::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (element == PE_FrameMenu) return;  // the panel draws the border
  if (element != PE_PanelMenu) return QProxyStyle::drawPrimitive(element, option, painter, widget);
  const QRect window = option->rect;
  painter->fillRect(window, Q(IconBackColor));
  if (FlatMenu) {
    DrawFlatMenuBorder(painter, window);
  } else {
    painter->setPen(Q(DarkenColor(IconBackColor, 90)));
    painter->drawRect(window.adjusted(0, 0, -1, -1));
  }
  auto* menu = qobject_cast<const QMenu*>(widget);
  if (menu && Metrics.HasBar()) {
    // The bar ends with the lowest visible item: a bottom row of 60 gives h 61 and a bar over rows
    // 1 to 60. With no visible item the height is 0 and DrawBar returns at once.
    int h = 0;
    for (QAction* a : menu->actions())
      if (a->isVisible()) h = std::max(h, menu->actionGeometry(a).bottom() + 1);
    DrawBar(painter, QRect(1, 1, Metrics.BarWidth - 1, std::max(0, h - 1)));
  }
}

void TXPBarMenu::DrawFlatMenuBorder(QPainter* painter, const QRect& window) const {
  const int s = kShadowWidth;
  // The border, short of the shadow at right and bottom.
  const QRect border = window.adjusted(0, 0, -s, -s);
  painter->setPen(Q(Shadow1()));
  // With a shadow of 2 in a 100 x 50 window the outline runs to column 97 and row 47, leaving
  // columns 98 and 99 and rows 48 and 49 for the shadow.
  painter->drawRect(border.adjusted(0, 0, -1, -1));
  // The shadow along the right and bottom edges, and the two corners it leaves free.
  painter->fillRect(QRect(window.right() - s + 1, window.top() + s, s, window.height() - s), Q(Shadow2()));
  painter->fillRect(QRect(window.left() + s, window.bottom() - s + 1, window.width() - s, s), Q(Shadow2()));
  painter->fillRect(QRect(window.right() - s + 1, window.top(), s, s), Q(IconBackColor));
  painter->fillRect(QRect(window.left(), window.bottom() - s + 1, s, s), Q(IconBackColor));
}

void TXPBarMenu::DrawBar(QPainter* painter, const QRect& bar) const {
  if (bar.height() <= 0) return;
  if (Metrics.BarStyle == bsText) {
    for (const auto& b : Metrics.GradientBands(bar.height()))
      painter->fillRect(QRect(bar.left(), bar.top() + b.top, bar.width(), b.height), Q(b.color));
    painter->save();
    painter->setFont(BarFont);
    painter->setPen(Qt::white);
    // After the turn, x runs up the bar and y to its right. The text starts at this bottom-left
    // origin, and the ascent pushes the baseline right so that the letters lie inside the bar.
    painter->translate(bar.left() + 2, bar.bottom() - 5);
    painter->rotate(-90);  // reading upwards
    painter->drawText(QPoint(0, QFontMetrics(BarFont).ascent()), BarCaption);
    painter->restore();
  } else if (Metrics.BarStyle == bsBitmap) {
    if (BarStretch) {
      painter->drawImage(bar.adjusted(0, -2, 0, 0), BarBitmap);
    } else if (BarBitmap.height() < bar.height()) {
      // A bitmap shorter than the bar stands on its bottom: 40 rows in a bar over rows 1 to 60
      // start at 60 + 1 - 40 = 21.
      painter->drawImage(bar.left(), bar.bottom() + 1 - BarBitmap.height(), BarBitmap);
    } else {
      // A taller one loses its top: from 100 rows, a bar of 60 takes rows 40 to 99.
      painter->drawImage(bar.topLeft(), BarBitmap,
                         QRect(0, BarBitmap.height() - bar.height(), bar.width(), bar.height()));
    }
  }
}

void TXPBarMenu::DrawMenuBarItem(const QStyleOption* option, QPainter* painter) const {
  auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  const QRect r = option->rect;
  const bool selected = (option->state & State_Selected) && (option->state & State_Enabled);
  const bool rtl = option->direction == Qt::RightToLeft;
  painter->fillRect(r, Q(MenuBarColor));
  TColor textColor = (option->state & State_Enabled) ? FontColor : DisabledColor;
  if (selected && DrawSelect) {
    // Filled in the icon colour, outlined but for its bottom, with a shadow at its right.
    const int shadow = rtl ? 2 : 4;
    QRect body = r.adjusted(0, 0, -shadow, 0);
    painter->fillRect(body, Q(IconBackColor));
    painter->setPen(Q(Shadow1()));
    painter->drawLine(body.bottomLeft(), body.topLeft());
    painter->drawLine(body.topLeft(), body.topRight());
    painter->drawLine(body.topRight(), body.bottomRight());
    if (rtl) {
      painter->fillRect(QRect(body.right() + 1, r.top() + 2, 2, r.height() - 2), Q(Shadow2()));
    } else {
      auto columns = TopSelectionShadow(MenuBarColor);
      for (int i = 0; i < 4; ++i) {
        painter->setPen(Q(columns[i]));
        // Each column starts a row lower, which slants the shadow's top: an item 60 wide at the
        // origin has columns 56 to 59, starting at rows 2 to 5.
        painter->drawLine(body.right() + 1 + i, r.top() + 2 + i, body.right() + 1 + i, r.bottom());
      }
    }
    textColor = ContrastTextColor(IconBackColor, FontColor);
  }
  if (!item) return;
  painter->setFont(item->font);
  painter->setPen(Q(textColor));
  painter->drawText(r, Qt::AlignCenter | Qt::TextShowMnemonic, item->text);
}

void TXPBarMenu::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  if (element == CE_MenuBarEmptyArea) {
    painter->fillRect(option->rect, Q(MenuBarColor));
    return;
  }
  if (element == CE_MenuBarItem) return DrawMenuBarItem(option, painter);
  auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (element != CE_MenuItem || !item) return QProxyStyle::drawControl(element, option, painter, widget);
  const QRect r = item->rect;
  const bool selected = item->state & State_Selected;
  const bool enabled = item->state & State_Enabled;
  const bool rtl = item->direction == Qt::RightToLeft;
  const int iconW = Metrics.IconWidth;
  // Logical rectangles (icon column first) placed as the menu's direction reads.
  auto place = [&](const QRect& logical) { return QStyle::visualRect(item->direction, r, logical); };
  // Background: a gradient fading from the icon column, or flat with the icon column.
  if (Gradient) {
    auto cols = Metrics.ItemGradient(IconBackColor, 0, r.width());
    for (int x = 0; x < r.width(); ++x) {
      painter->setPen(Q(cols[x]));
      int column = rtl ? r.right() - x : r.left() + x;
      painter->drawLine(column, r.top(), column, r.bottom());
    }
  } else {
    painter->fillRect(r, Q(LightenColor(IconBackColor, 86)));
    if (!(selected && !enabled))
      painter->fillRect(place(QRect(r.left(), r.top(), iconW, r.height())), Q(IconBackColor));
  }
  if (item->menuItemType == QStyleOptionMenuItem::Separator) {
    painter->setPen(Q(SeparatorColor));
    int y = r.top() + r.height() / 2;
    QRect line = place(QRect(Gradient ? r.left() : r.left() + iconW + 5, y, r.width(), 1));
    painter->drawLine(line.left(), y, line.right(), y);
    return;
  }
  if (selected && DrawSelect && enabled) {
    // In a row 23 high the fill covers rows 1 to 20 and the outline spans rows 1 to 21, so rows 0
    // and 22 keep the background.
    QRect s = r.adjusted(0, 1, FlatMenu ? -1 : 0, -2);
    painter->fillRect(s, Q(SelectColor));
    painter->setPen(Q(SelectBorderColor));
    painter->drawRect(s.adjusted(0, 0, -1, 0));
  }
  const bool hasPicture = !item->icon.isNull();
  const QRect picture = place(QRect(r.left() + (iconW - 16) / 2 - 1, r.top() + 4, 16, 16));
  if (item->checked) {
    // Around the picture, or a box of its own in the icon column.
    const QRect box =
        hasPicture ? picture.adjusted(1, 2, -3, -2)
                   : place(QRect(r.left() + (iconW - 10) / 2, r.top() + (r.height() - 10) / 2, 10, 10));
    const TColor fill = selected ? LightenColor(SelectColor, 50) : LightenColor(SelectColor, 75);
    // The brush set here would otherwise fill outlines painted later with the same painter, such
    // as the next item's selection frame.
    painter->save();
    painter->setBrush(Q(fill));
    painter->setPen(Q(hasPicture || item->checkType == QStyleOptionMenuItem::Exclusive ? SelectBorderColor
                                                                                       : CheckedColor));
    if (item->checkType == QStyleOptionMenuItem::Exclusive) {
      if (hasPicture)
        painter->drawRoundedRect(box, 3, 3);
      else
        painter->drawEllipse(box);
    } else {
      painter->drawRect(box);
      if (!hasPicture) {
        // The tick: five segments.
        painter->setPen(Qt::black);
        const QPoint o = box.topLeft();
        // Down two, up four, then back one row lower, which thickens the stroke. With the box at
        // 7, 6 the first stroke's low point is 11, 12.
        const QPoint tick[] = {o + QPoint(2, 4), o + QPoint(4, 6), o + QPoint(8, 2),
                               o + QPoint(8, 3), o + QPoint(4, 7), o + QPoint(2, 5)};
        for (int i = 0; i + 1 < 6; ++i) painter->drawLine(tick[i], tick[i + 1]);
      }
    }
    painter->restore();
  }
  if (hasPicture) {
    QImage pm = item->icon.pixmap(16, 16).toImage();
    QPoint at = picture.topLeft();
    // Four outcomes: grey when disabled, raised over a shadow when selected, lightened when idle,
    // and unchanged when enabled and checked.
    if (!enabled) {
      pm = Recoloured(pm, [](TColor c) { return GreyColor(c, 70); });
    } else if (selected && !item->checked) {
      // A selected picture rises above its shadow.
      painter->drawImage(at + QPoint(2, 2), ShadowOf(pm, DarkenColor(SelectColor, 50)));
      // Moved only after the shadow is placed from the original corner, so picture and shadow end
      // up 3 pixels apart each way.
      at -= QPoint(1, 1);
    } else if (!selected && !item->checked) {
      pm = Recoloured(pm, [](TColor c) { return LightenColor(c, 30); });
    }
    painter->drawImage(at, pm);
  }
  const bool isDefault = item->menuItemType == QStyleOptionMenuItem::DefaultItem;
  QFont font = rtl ? RightToLeftMenuFont(item->font) : item->font;
  // The same rule as in sizeFromContents: bold here but not there would cut the text.
  font.setBold(isDefault);
  painter->setFont(font);
  const TColor textColor = enabled ? T(item->palette.color(QPalette::Text).rgb()) : DisabledColor;
  QString text = item->text;
  int tab = text.indexOf('\t');
  QString shortcut = tab >= 0 ? text.mid(tab + 1) : QString();
  if (tab >= 0) text = text.left(tab);
  const int textStart = iconW + 5;
  QRect textRect = place(QRect(r.left() + textStart, r.top(), r.width() - textStart, r.height()));
  const Qt::Alignment lead = rtl ? Qt::AlignRight : Qt::AlignLeft,
                      trail = rtl ? Qt::AlignLeft : Qt::AlignRight;
  const int flags = Qt::AlignVCenter | lead | Qt::TextShowMnemonic;
  if (isDefault) {
    // The shadow fades into what lies under the text where it starts.
    TColor under = LightenColor(IconBackColor, 86);
    // The shades must suit the ground where the text starts: the selection colour, or column 29 of
    // the gradient when the icon column is 24 wide, or else the flat row colour set above.
    if (selected && DrawSelect && enabled)
      under = SelectColor;
    else if (Gradient)
      under = Metrics.ItemGradient(IconBackColor, 0, textStart + 1)[textStart];
    // Farthest first, so that nearer passes, and at last the text itself, cover the deeper ones.
    for (int pass = 3; pass >= 1; --pass) {
      painter->setPen(Q(DefaultItemShadow(under, pass)));
      painter->drawText(textRect.translated(pass, pass), flags, " " + text);
    }
  }
  painter->setPen(Q(textColor));
  painter->drawText(textRect, flags, " " + text);
  if (!shortcut.isEmpty()) {
    painter->setPen(Q(ShortcutTextColor(textColor)));
    // Ten pixels and a space keep the shortcut off the edge; right to left, `place` moves that gap
    // to the left side.
    painter->drawText(place(r.adjusted(0, 0, -10, 0)), Qt::AlignVCenter | trail, shortcut + " ");
  }
}

QFont TXPBarMenu::RightToLeftMenuFont(const QFont& font) {
  // The face alone may lack the script's letters: a face that has them is named next.
  static const QString fallback = [] {
    // Looked up on the first call and kept for the program's run, so a font installed later is not
    // seen.
    const QStringList faces = QFontDatabase::families(QFontDatabase::Arabic);
    return faces.isEmpty() ? QString() : faces.first();
  }();
  QFont out = font;
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  // Added last: Qt falls back to later families for letters the earlier ones lack, so the menu's
  // own face still leads.
  if (!fallback.isEmpty() && !families.contains(fallback)) families << fallback;
  out.setFamilies(families);
  return out;
}
