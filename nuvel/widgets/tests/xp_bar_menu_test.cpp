#include "nuvel/widgets/xp_bar_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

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

}  // namespace
