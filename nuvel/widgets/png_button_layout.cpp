/*
 * Centres picture and caption in the button on both axes, then lets the layout overwrite the axis
 * along which they stand next to each other; a separate function picks the picture for a state.
 */
#include "nuvel/widgets/png_button_layout.h"

TPngButtonPlacement PlacePngButton(int W, int H, int iw, int ih, int cx, int cy, TPNGButtonLayout layout,
                                   bool pressed) {
  const int p = pressed ? 1 : 0;
  TPngButtonPlacement r;
  r.pictureX = (W - iw) / 2;
  r.pictureY = (H - ih) / 2;
  // A press shifts the caption only on an axis the switch leaves alone: with pbsImageAbove
  // captionX moves by 1 and captionY does not.
  r.captionX = (W - cx) / 2 + p;
  r.captionY = (H - cy) / 2 + p;
  switch (layout) {
    case pbsImageAbove:
      r.pictureY = (H - ih - cy) / 2;
      r.captionY = r.pictureY + ih;
      break;
    case pbsImageBellow:
      r.captionY = (H - ih - cy) / 2;
      r.pictureY = r.captionY + cy;
      break;
    case pbsImageLeft:
      r.pictureX = (W - iw - cx) / 2;
      r.captionX = r.pictureX + iw + 5;
      break;
    case pbsImageRight:
      r.captionX = (W - iw - cx) / 2;
      r.pictureX = r.captionX + cx + 5;
      break;
    case pbsImageCenter:
      break;
  }
  return r;
}

TPngButtonPicture ChoosePngButtonPicture(int state, bool mouseOver, bool enabled, bool haveDown,
                                         bool haveOver, bool haveDisabled) {
  bool pressed = state == 1 && mouseOver;
  if (pressed && haveDown) return TPngButtonPicture::Down;
  // A press without a down picture gets here too and then shows the over picture.
  if (mouseOver && haveOver && enabled) return TPngButtonPicture::Over;
  if (state == 2 && haveDisabled) return TPngButtonPicture::Disabled;
  return TPngButtonPicture::Normal;
}
