#pragma once
// What the page view shows against pdftoppm's picture of the same page at the same size.
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "testing/command.h"

struct PageDifference {
  double mean = 0;  // mean difference per channel, 0..255
  int64_t off = 0;  // pixels off by more than 16 in some channel
  int64_t pixels = 0;
};

// The top left w × h of both pictures.
inline PageDifference ComparePages(const QImage& shown, const QImage& ref, int w, int h) {
  PageDifference d;
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const QRgb p = shown.pixel(x, y), q = ref.pixel(x, y);
      const int dr = std::abs(qRed(p) - qRed(q)), dg = std::abs(qGreen(p) - qGreen(q)),
                db = std::abs(qBlue(p) - qBlue(q));
      sum += dr + dg + db;
      d.off += std::max({dr, dg, db}) > 16;
    }
  d.pixels = int64_t(w) * h;
  d.mean = d.pixels ? sum / (3.0 * d.pixels) : 0;
  return d;
}

// pdftoppm's picture of the file's first page scaled to w × h (null when it failed).
inline QImage PdftoppmPicture(const std::string& pdf, int w, int h, const std::string& outBase) {
  const auto run = morvex::test::RunCommand({"pdftoppm", "-scale-to-x", std::to_string(w), "-scale-to-y",
                                             std::to_string(h), "-singlefile", pdf, outBase});
  if (run.exitCode != 0) return {};
  return QImage(QString::fromStdString(outBase + ".ppm"));
}
