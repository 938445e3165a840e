/*
 * Paints the side-bar picture and fills a menu look with it, the fixed bar measures, the fonts and
 * colours taken from a palette. The colours are computed once, when the look is created, so a
 * later palette change does not reach a look already made.
 */
#include "nuvel/reader/reader_menu_look.h"

#include <QFont>
#include <QPainter>

#include "nuvel/widgets/xp_bar_menu.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Packs red into the lowest byte and blue into the third, the reverse of the usual RGB order: red
// D8, green EC, blue FF becomes hex FFECD8.
TColor ToColor(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }

QFont SongTi12() {
  QFont font(Q("宋体"));
  font.setPixelSize(12);
  return font;
}

constexpr int kBarWidth = 22, kBarBitmapHeight = 400;
constexpr TColor kBarColor = 16761718;  // the window's light blue

}  // namespace

QImage ReaderMenuBarBitmap() {
  QImage bitmap(kBarWidth, kBarBitmapHeight, QImage::Format_RGB32);
  QPainter p(&bitmap);
  QLinearGradient fade(0, 0, 0, kBarBitmapHeight);
  fade.setColorAt(0, QColor(0xD8, 0xEC, 0xFF));
  // The constant is unpacked low byte first, giving red 118, green 195 and blue 255, before it is
  // darkened for the lower end.
  fade.setColorAt(1, QColor(kBarColor & 0xFF, (kBarColor >> 8) & 0xFF, (kBarColor >> 16) & 0xFF).darker(160));
  p.fillRect(bitmap.rect(), fade);
  p.setFont(SongTi12());
  p.setPen(Qt::white);
  // After the turn, x runs up the strip and y runs to the right. The text therefore starts 6
  // pixels above the bottom, and a baseline at the font's ascent puts the top of the letters 3
  // pixels from the left edge.
  p.translate(3, kBarBitmapHeight - 6);
  p.rotate(-90);  // reading upwards
  p.drawText(QPoint(0, QFontMetrics(p.font()).ascent()), Q("晨星阅览 Nuvel"));
  return bitmap;
}

TXPBarMenu* CreateReaderMenuLook(QObject* owner, const QPalette& system) {
  auto* look = new TXPBarMenu;
  look->setParent(owner);
  look->Metrics.BarStyle = bsBitmap;
  look->Metrics.BarWidth = kBarWidth;
  look->Metrics.IconWidth = 24;
  look->Metrics.BarColorStart = look->Metrics.BarColorEnd = kBarColor;
  look->SetBarBitmap(ReaderMenuBarBitmap());
  look->BarStretch = false;
  look->BarFont = SongTi12();
  look->Font = SongTi12();
  look->DrawSelect = look->FlatMenu = look->AutoDetect = true;
  // The system's colours, as a menu of the system's high-colour displays derives them.
  const TColor face = ToColor(system.color(QPalette::Button)),
               highlight = ToColor(system.color(QPalette::Highlight)),
               shadow = ToColor(system.color(QPalette::Dark));
  look->ButtonFace = face;
  look->IconBackColor = LightenColor(face, 16);
  look->SelectColor = LightenColor(highlight, 68);
  look->SelectBorderColor = look->CheckedColor = highlight;
  look->MenuBarColor = ToColor(system.color(QPalette::Window));
  look->DisabledColor = LightenColor(shadow, 10);
  look->SeparatorColor = LightenColor(shadow, 25);
  look->FontColor = ToColor(system.color(QPalette::WindowText));
  return look;
}
