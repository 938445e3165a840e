#pragma once
// The pictures of the skinned frames and their title buttons, drawn in code at the sizes
// the frames use (the windows carry no picture files).
#include <QImage>

#include "nuvel/widgets/png_image.h"

enum class TTitleGlyph { Close, Maximise, Minimise };

// Frame parts: a corner, an edge or line piece, the title strip's caps and middle, the
// background halves and the bottom panel.
QImage SkinCornerPicture(int size, Qt::Corner corner);
QImage SkinEdgePicture();
QImage SkinStripPicture(int width, int height);
QImage SkinBackgroundPicture(bool upper);
QImage SkinBottomPicture(int width);

// The three states of a title button (normal, pressed, mouse over) as button pictures.
struct TTitleButtonPictures {
  TPngImage normal, down, over;
};
TTitleButtonPictures SkinTitleButtonPictures(TTitleGlyph glyph, int width, int height);
// A dialog button of the given size (normal, pressed, over).
TTitleButtonPictures SkinDialogButtonPictures(int width, int height);

TPngImage ToPngImage(const QImage& image);
