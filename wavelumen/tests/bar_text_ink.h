#pragma once
// What a viewer reads on the control bar's text row: the columns holding light ink on the black
// bar, of one of its two texts (status, time) with the other hidden meanwhile.
#include <QImage>
#include <QLabel>
#include <algorithm>
#include <vector>

namespace wavelumen::test {

// Left of the channel icon and right of the file-type icon.
inline std::vector<int> TextInk(QLabel* shown, QLabel* hidden) {
  QWidget* bar = shown->parentWidget();
  const bool wasShown = hidden->isVisible();
  hidden->hide();
  const QImage image = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
  hidden->setVisible(wasShown);
  std::vector<int> columns;
  for (int x = 24; x < std::min(bar->width() - 26, image.width()); ++x) {
    for (int y = 26; y < 46 && y < image.height(); ++y) {
      if (qGray(image.pixel(x, y)) > 128) {
        columns.push_back(x);
        break;
      }
    }
  }
  return columns;
}

}  // namespace wavelumen::test
