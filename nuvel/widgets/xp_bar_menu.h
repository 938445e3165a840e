#pragma once
// The flat menu look on Qt menus: a proxy style that measures and draws items with
// TXPBarMenuMetrics and paints the side bar (a gradient with a turned caption, or a picture).
#include <QFont>
#include <QImage>
#include <QProxyStyle>
#include <QString>

#include "nuvel/widgets/menu_metrics.h"

class QMenu;

class TXPBarMenu : public QProxyStyle {
 public:
  TXPBarMenu();

  TXPBarMenuMetrics Metrics;
  QString BarCaption;
  QFont BarFont;
  QImage BarBitmap;
  bool BarStretch = true;
  bool Gradient = true;
  bool DrawSelect = true;
  TColor IconBackColor = 0xF0F0F0;
  TColor SelectColor = 0xEFD3C6;
  TColor SelectBorderColor = 0xC56A31;
  TColor SeparatorColor = 8421504;
  TColor DisabledColor = 8421504;

  void SetBarCaption(const QString& caption);
  void SetBarBitmap(const QImage& bitmap);
  // Gives the menu (and its sub-menus, now and later) this look.
  void Attach(QMenu* menu);

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;

 private:
  void DrawBar(QPainter* painter, const QRect& bar) const;
};
