#pragma once
// The flat menu look on Qt menus: a proxy style that measures and draws items with
// TXPBarMenuMetrics and paints the side bar (a gradient with a turned caption, or a picture),
// the flat border with its shadow around drop-down menus, and the form's menu bar. Menus laid
// out right to left have their icon column, gradient and shortcuts mirrored.
#include <QFont>
#include <QImage>
#include <QProxyStyle>
#include <QString>
#include <optional>

#include "nuvel/widgets/menu_metrics.h"

class QMenu;
class QMenuBar;

class TXPBarMenu : public QProxyStyle {
 public:
  TXPBarMenu();

  TXPBarMenuMetrics Metrics;
  QString BarCaption;
  QFont BarFont;
  QImage BarBitmap;
  // The item text's font; unset, each menu keeps its own.
  std::optional<QFont> Font;
  bool BarStretch = true;
  bool Gradient = true;
  bool DrawSelect = true;
  TColor IconBackColor = 0xF0F0F0;
  TColor SelectColor = 0xEFD3C6;
  TColor SelectBorderColor = 0xC56A31;
  TColor CheckedColor = 0xC56A31;
  TColor SeparatorColor = 8421504;
  TColor DisabledColor = 8421504;
  TColor MenuBarColor = 0xF0F0F0;
  TColor ButtonFace = 0xF0F0F0;  // the shadows derive from it
  TColor FontColor = 0;
  bool FlatMenu = true;

  void SetBarCaption(const QString& caption);
  void SetBarBitmap(const QImage& bitmap);
  // Gives the menu (and its sub-menus) this look.
  void Attach(QMenu* menu);
  // The form's menu bar and its drop-down menus.
  void Attach(QMenuBar* bar);
  // Every menu the form owns; with AutoDetect, also those it is given later.
  void ActivateMenus(QWidget* form);
  bool AutoDetect = true;
  // The flat border's first and second shadow colours.
  TColor Shadow1() const { return DarkenColor(ButtonFace, 90); }
  TColor Shadow2() const { return DarkenColor(ButtonFace, 76); }
  // A right-to-left menu's font: its face, then one that holds the right-to-left script.
  static QFont RightToLeftMenuFont(const QFont& font);
  // Around the border's shadow: the space drop-down menus keep at right and bottom.
  static constexpr int kShadowWidth = 2;

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void DrawBar(QPainter* painter, const QRect& bar) const;
  void DrawFlatMenuBorder(QPainter* painter, const QRect& window) const;
  void DrawMenuBarItem(const QStyleOption* option, QPainter* painter) const;
};
