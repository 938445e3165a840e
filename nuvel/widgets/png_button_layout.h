#pragma once
// Where the three-picture button draws its picture and caption, and which picture it
// draws; plain arithmetic, every halving rounding towards zero.

enum TPNGButtonLayout { pbsImageAbove, pbsImageBellow, pbsImageLeft, pbsImageRight, pbsImageCenter };
enum TPNGButtonStyle { pbsDefault, pbsFlat, pbsNoFrame };

struct TPngButtonPlacement {
  int pictureX = 0, pictureY = 0;
  int captionX = 0, captionY = 0;
};

// W, H the button; iw, ih the picture; cx, cy the caption's extent (0 without caption).
TPngButtonPlacement PlacePngButton(int W, int H, int iw, int ih, int cx, int cy, TPNGButtonLayout layout,
                                   bool pressed);

enum class TPngButtonPicture { Normal, Down, Over, Disabled };
// state: 0 up, 1 down, 2 disabled.
TPngButtonPicture ChoosePngButtonPicture(int state, bool mouseOver, bool enabled, bool haveDown,
                                         bool haveOver, bool haveDisabled);
