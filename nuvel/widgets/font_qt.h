#pragma once
// Font texts and Qt fonts: the face names the peers send, shown with the fonts this
// machine has.
#include <QColor>
#include <QFont>

#include "nuvel/widgets/font_text.h"

// Registers the display substitutes of the faces the reader's texts name (宋体 and others
// to the Noto CJK faces). Once per program.
void InstallFontSubstitutions();
QFont ToQFont(const TFontSpec& spec);
TFontSpec FromQFont(const QFont& font, const QColor& color, int ppi = 96);
// A colour value (0x00BBGGRR, or a negative system colour) as a Qt colour.
QColor ToQColor(int32_t color);
int32_t FromQColor(const QColor& color);
