#include "nuvel/widgets/xp_bar_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSet>
#include <QStyleOptionMenuItem>

#include "nuvel/widgets/font_qt.h"

namespace {

TEST(XPBarMenuTest, ItemsMeasuredAndBarDrawn) {
  InstallFontSubstitutions();
  TXPBarMenu style;
  style.Metrics.BarColorStart = 16761718;
  style.Metrics.BarColorEnd = 0x400000;
  style.SetBarCaption(QString::fromUtf8("晨星阅览"));
  QMenu menu;
  QFont f(QString::fromUtf8("宋体"));
  f.setPixelSize(12);
  menu.setFont(f);
  menu.addAction(QString::fromUtf8("打开"));
  menu.addAction(QString::fromUtf8("设置"))->setCheckable(true);
  menu.addSeparator();
  menu.addAction(QString::fromUtf8("退出"));
  style.Attach(&menu);
  menu.popup(QPoint(0, 0));
  const int th = QFontMetrics(f).height();
  const int want = th + (th * 3 + 2) / 4;  // text height + round(0.75 x text height)
  auto actions = menu.actions();
  EXPECT_EQ(menu.actionGeometry(actions[0]).height(), want);
  EXPECT_EQ(menu.actionGeometry(actions[2]).height(), 4);
  EXPECT_GE(menu.actionGeometry(actions[0]).left(), style.Metrics.BarWidth);  // right of the bar
  QImage shot = menu.grab().toImage();
  shot.save("xp_bar_menu.png");
  // The bar's top band has the start colour (0x00BBGGRR).
  QColor top = shot.pixelColor(5, 1);
  EXPECT_EQ(top, QColor(0x76, 0xC3, 0xFF));
  menu.hide();
}

QRgb Rgb(TColor c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Drop-down menus: the flat border with its shadow; right to left, the icon column and the
// shortcut change sides.
TEST(XPBarMenuTest, FlatBorderAndRightToLeft) {
  TXPBarMenu style;
  style.IconBackColor = 0xE0E0E0;
  style.Gradient = false;
  QMenu menu;
  menu.addAction("Open\tCtrl+O");
  menu.addAction("Close");
  style.Attach(&menu);
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    menu.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    menu.popup(QPoint(0, 0));
    QImage shot = menu.grab().toImage();
    shot.save(rtl ? "xp_bar_menu_rtl.png" : "xp_bar_menu_flat.png");
    const int w = shot.width(), h = shot.height();
    EXPECT_EQ(shot.pixel(0, 0), Rgb(style.Shadow1()));
    EXPECT_EQ(shot.pixel(w - 3, h / 2), Rgb(style.Shadow1()));  // the border, short of the shadow
    EXPECT_EQ(shot.pixel(w - 1, h / 2), Rgb(style.Shadow2()));  // the shadow
    EXPECT_EQ(shot.pixel(w / 2, h - 1), Rgb(style.Shadow2()));
    EXPECT_EQ(shot.pixel(w - 1, 0), Rgb(style.IconBackColor));  // the corners it leaves free
    EXPECT_EQ(shot.pixel(0, h - 1), Rgb(style.IconBackColor));
    QRect item = menu.actionGeometry(menu.actions()[1]);
    const QRgb icon = Rgb(style.IconBackColor), text = Rgb(LightenColor(style.IconBackColor, 86));
    EXPECT_EQ(shot.pixel(item.left() + 3, item.center().y()), rtl ? text : icon);
    EXPECT_EQ(shot.pixel(item.right() - 3, item.center().y()), rtl ? icon : text);
    menu.hide();
  }
}

// The selected item of the form's menu bar: filled in the icon colour, open at the bottom,
// with a four-step shadow at its right (two plain columns right to left).
TEST(XPBarMenuTest, MenuBarItemSelection) {
  TXPBarMenu style;
  style.IconBackColor = 0xF8F0E8;
  style.MenuBarColor = 16761718;
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    QImage canvas(60, 20, QImage::Format_RGB32);
    QStyleOptionMenuItem opt;
    opt.rect = QRect(0, 0, 60, 20);
    opt.state = QStyle::State_Enabled | QStyle::State_Selected;
    opt.direction = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    opt.text = "File";
    {
      QPainter p(&canvas);
      style.drawControl(QStyle::CE_MenuBarItem, &opt, &p, nullptr);
    }
    canvas.save(rtl ? "xp_bar_menu_top_rtl.png" : "xp_bar_menu_top.png");
    const int shadow = rtl ? 2 : 4, right = 59 - shadow;
    EXPECT_EQ(canvas.pixel(0, 10), Rgb(style.Shadow1()));
    EXPECT_EQ(canvas.pixel(10, 0), Rgb(style.Shadow1()));
    EXPECT_EQ(canvas.pixel(right, 10), Rgb(style.Shadow1()));
    EXPECT_EQ(canvas.pixel(10, 19), Rgb(style.IconBackColor));  // open at the bottom
    if (rtl) {
      EXPECT_EQ(canvas.pixel(right + 1, 10), Rgb(style.Shadow2()));
    } else {
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(canvas.pixel(right + 1 + i, 10), Rgb(TopSelectionShadow(16761718)[i]));
    }
  }
  QMenuBar bar;
  style.Attach(&bar);
  bar.addMenu("File")->addAction("Open");
  bar.addMenu("View")->addAction("Zoom");
  bar.resize(200, 24);
  bar.show();
  QImage shot = bar.grab().toImage();
  shot.save("xp_bar_menu_bar.png");
  EXPECT_EQ(shot.pixel(190, 12), Rgb(16761718));
}

// Item pictures by state (lightened, raised over a shadow when selected, grey when disabled)
// and check marks (a ticked box, a radio ellipse).
TEST(XPBarMenuTest, PicturesAndCheckMarksByState) {
  TXPBarMenu style;
  QImage square(16, 16, QImage::Format_ARGB32);
  square.fill(Qt::transparent);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) square.setPixel(x, y, qRgb(255, 0, 0));
  const TColor red = 0x0000FF;
  auto draw = [&](QStyle::State state, bool icon, bool checked, QStyleOptionMenuItem::CheckType check) {
    QImage canvas(120, 23, QImage::Format_RGB32);
    QStyleOptionMenuItem opt;
    opt.rect = canvas.rect();
    opt.state = state;
    opt.menuItemType = QStyleOptionMenuItem::Normal;
    opt.text = "Item";
    if (icon) opt.icon = QIcon(QPixmap::fromImage(square));
    opt.checked = checked;
    opt.checkType = check;
    QPainter p(&canvas);
    style.drawControl(QStyle::CE_MenuItem, &opt, &p, nullptr);
    return canvas;
  };
  using S = QStyle;
  const auto plain = QStyleOptionMenuItem::NonExclusive, radio = QStyleOptionMenuItem::Exclusive;
  // The picture stands at x 3, y 4 in its 24-pixel column; its square at 7..14, 8..15.
  QImage idle = draw(S::State_Enabled, true, false, plain);
  EXPECT_EQ(idle.pixel(10, 12), Rgb(LightenColor(red, 30)));
  QImage selected = draw(S::State_Enabled | S::State_Selected, true, false, plain);
  selected.save("xp_bar_menu_icon_selected.png");
  EXPECT_EQ(selected.pixel(10, 10), Rgb(red));                                 // moved up and left
  EXPECT_EQ(selected.pixel(15, 16), Rgb(DarkenColor(style.SelectColor, 50)));  // its shadow
  QImage disabled = draw(S::State_None, true, false, plain);
  EXPECT_EQ(disabled.pixel(10, 12), Rgb(GreyColor(red, 70)));
  // Check marks without a picture: a 10 x 10 box centred in the icon column, at 7..16, 6..15.
  QImage ticked = draw(S::State_Enabled, false, true, plain);
  ticked.save("xp_bar_menu_checked.png");
  EXPECT_EQ(ticked.pixel(7, 10), Rgb(style.CheckedColor));
  EXPECT_EQ(ticked.pixel(8, 7), Rgb(LightenColor(style.SelectColor, 75)));
  EXPECT_EQ(ticked.pixel(11, 12), qRgb(0, 0, 0));  // the tick
  QImage dot = draw(S::State_Enabled, false, true, radio);
  EXPECT_EQ(dot.pixel(12, 11), Rgb(LightenColor(style.SelectColor, 75)));
  EXPECT_NE(dot.pixel(7, 6), Rgb(style.SelectBorderColor));  // an ellipse leaves its corners
}

// The default item: bold, over a three-step shadow in shades of what lies under it;
// shortcuts in a lighter text colour; right-to-left menus name a face with that script.
TEST(XPBarMenuTest, DefaultItemShortcutAndRightToLeftFont) {
  TXPBarMenu style;
  style.Gradient = false;
  auto draw = [&](QStyleOptionMenuItem::MenuItemType type) {
    QImage canvas(200, 23, QImage::Format_RGB32);
    QStyleOptionMenuItem opt;
    opt.rect = canvas.rect();
    opt.state = QStyle::State_Enabled;
    opt.menuItemType = type;
    opt.text = "Open page\tCtrl+O";
    QFont f;
    f.setPixelSize(13);
    opt.font = f;
    opt.palette.setColor(QPalette::Text, Qt::black);
    QPainter p(&canvas);
    style.drawControl(QStyle::CE_MenuItem, &opt, &p, nullptr);
    return canvas;
  };
  // What a region holds: the darkest pixel, how many are the text colour, which colours.
  struct Ink {
    int darkest = 255 * 3, black = 0;
    QSet<QRgb> colours;
  };
  auto ink = [](const QImage& img, int x0, int x1) {
    Ink out;
    for (int y = 0; y < img.height(); ++y)
      for (int x = x0; x < x1; ++x) {
        QRgb p = img.pixel(x, y);
        out.darkest = std::min(out.darkest, qRed(p) + qGreen(p) + qBlue(p));
        out.black += p == qRgb(0, 0, 0);
        out.colours.insert(p);
      }
    return out;
  };
  QImage normal = draw(QStyleOptionMenuItem::Normal), bold = draw(QStyleOptionMenuItem::DefaultItem);
  normal.save("xp_bar_menu_item.png");
  bold.save("xp_bar_menu_default_item.png");
  const TColor under = LightenColor(style.IconBackColor, 86);
  const Ink plainText = ink(normal, 29, 110), boldText = ink(bold, 29, 110);
  EXPECT_GT(boldText.black, plainText.black * 5 / 4);  // bold strokes
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(boldText.colours.contains(Rgb(DefaultItemShadow(under, pass))));
    EXPECT_FALSE(plainText.colours.contains(Rgb(DefaultItemShadow(under, pass))));
  }
  // The shortcut never reaches the text colour; its full strokes are 40 lighter.
  const Ink shortcut = ink(normal, 130, 200);
  EXPECT_EQ(shortcut.darkest, 3 * 40);
  EXPECT_EQ(ShortcutTextColor(0x00F0E010), 0x00FFFF38);

  // A menu's default item is measured bold: its text fits.
  QMenu menu;
  QAction* open = menu.addAction("Open the whole newspaper");
  menu.setDefaultAction(open);
  style.Attach(&menu);
  menu.popup(QPoint(0, 0));
  QFont boldFont = menu.font();
  boldFont.setBold(true);
  EXPECT_GE(menu.actionGeometry(open).width(),
            QFontMetrics(boldFont).horizontalAdvance(" " + open->text()) + style.Metrics.IconWidth + 5);
  menu.hide();

  QFont rtl = TXPBarMenu::RightToLeftMenuFont(QFont("Noto Sans CJK SC"));
  EXPECT_EQ(rtl.families().first(), "Noto Sans CJK SC");
  const QStringList arabic = QFontDatabase::families(QFontDatabase::Arabic);
  if (!arabic.isEmpty()) {
    EXPECT_TRUE(rtl.families().contains(arabic.first()));
  }
}

// A form's menus take the look where they stand among its widgets, with the look's font; with
// AutoDetect a menu the form is given later takes it too, without it that menu stays plain.
TEST(XPBarMenuTest, FormMenusNowAndLater) {
  for (bool autoDetect : {true, false}) {
    SCOPED_TRACE(autoDetect ? "auto detect" : "no auto detect");
    TXPBarMenu style;
    style.AutoDetect = autoDetect;
    QFont font(QString::fromUtf8("宋体"));
    font.setPixelSize(12);
    style.Font = font;
    QWidget form;
    auto* panel = new QWidget(&form);
    auto* own = new QMenu(&form);
    auto* nested = new QMenu(panel);
    QMenu* sub = own->addMenu("More");
    style.ActivateMenus(&form);
    for (QMenu* m : {own, nested, sub}) {
      EXPECT_EQ(m->style(), &style);
      EXPECT_EQ(m->font().family(), QString::fromUtf8("宋体"));
      EXPECT_EQ(m->font().pixelSize(), 12);
    }
    auto* later = new QMenu(&form);
    QCoreApplication::processEvents();
    EXPECT_EQ(later->style() == &style, autoDetect);
    // A child that is no menu is left as it is.
    auto* button = new QWidget(&form);
    QCoreApplication::processEvents();
    EXPECT_NE(button->style(), &style);
  }
}

}  // namespace
