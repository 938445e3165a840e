/*
 * Converts between the font record of message texts and Qt's fonts and colours. ToQFont keeps the
 * face name it is given; the registered substitutions let Qt find another family when that face is
 * not installed.
 */
#include "nuvel/widgets/font_qt.h"

#include <QApplication>
#include <QPalette>

#include "platform/codepage.h"

void InstallFontSubstitutions() {
  // The static's initialiser runs on the first call only, so repeated calls are harmless.
  static const bool once = [] {
    const QString serif = "Noto Serif CJK SC", sans = "Noto Sans CJK SC";
    QFont::insertSubstitution(QString::fromUtf8("宋体"), serif);
    QFont::insertSubstitution(QString::fromUtf8("新宋体"), serif);
    QFont::insertSubstitution("SimSun", serif);
    QFont::insertSubstitution(QString::fromUtf8("黑体"), sans);
    QFont::insertSubstitution("SimHei", sans);
    QFont::insertSubstitution(QString::fromUtf8("微软雅黑"), sans);
    QFont::insertSubstitution("Tahoma", "DejaVu Sans");
    QFont::insertSubstitution("MS Sans Serif", "DejaVu Sans");
    return true;
  }();
  (void)once;
}

QFont ToQFont(const TFontSpec& spec) {
  QFont f(QString::fromStdString(plat::GbkToUtf8Lossy(spec.face)));
  f.setPointSize(spec.size);
  f.setBold(spec.bold);
  f.setItalic(spec.italic);
  f.setUnderline(spec.underline);
  f.setStrikeOut(spec.strikeOut);
  f.setFixedPitch(spec.pitch == 2);
  return f;
}

TFontSpec FromQFont(const QFont& font, const QColor& color, int ppi) {
  TFontSpec s;
  s.color = FromQColor(color);
  s.face = plat::Utf8ToGbkLossy(font.family().toStdString());
  // StringToFont refuses a text whose face is longer than this.
  if (s.face.size() > kMaxFaceBytes) s.face.resize(kMaxFaceBytes);
  // pointSize() is -1 for a font sized in pixels; such a font is recorded as 9 pt.
  s.size = font.pointSize() > 0 ? font.pointSize() : 9;
  s.ppi = ppi;
  // Adding 36, half of 72, rounds to the nearest pixel: 11 pt at 96 ppi gives 1092 / 72, so -15.
  // StringToFont uses the same formula.
  s.height = -static_cast<int32_t>((int64_t(s.size) * ppi + 36) / 72);
  s.pitch = font.fixedPitch() ? 2 : 0;
  s.bold = font.bold();
  s.italic = font.italic();
  s.underline = font.underline();
  s.strikeOut = font.strikeOut();
  return s;
}

QColor ToQColor(int32_t color) {
  if (color < 0) {
    // System colours: the few the reader's fonts carry.
    switch (color & 0xFF) {
      case 8:  // window text
      case 7:  // menu text
        return QApplication::palette().color(QPalette::WindowText);
      case 5:  // window
        return QApplication::palette().color(QPalette::Base);
      case 13:  // highlight
        return QApplication::palette().color(QPalette::Highlight);
      default:
        return Qt::black;
    }
  }
  // Red is in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// Alpha is dropped, and the top byte stays zero, so the result is never negative and cannot be
// taken for a system colour.
int32_t FromQColor(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }
