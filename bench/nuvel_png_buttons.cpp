// Repainting 200 PNG buttons against drawing their pictures with QPainter::drawImage.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <vector>

#include "nuvel/widgets/png_button.h"

namespace {

// Many short alternating runs, the best of each side kept: other load on the machine hits
// both sides alike and the minimum stays steady.
constexpr int kButtons = 200, kRuns = 20, kRounds = 200, kSide = 23;

// The bytes follow only from the seed, so runs draw the same pictures: pixel 0 of seed 0 is 0, 50,
// 100, 150. The fourth channel varies as well, which makes the pixels partly transparent and
// leaves both sides blending to do.
TPngImage Picture(int seed) {
  TPngImage img;
  img.width = img.height = kSide;
  img.hasAlpha = true;
  for (int i = 0; i < kSide * kSide; ++i)
    for (int c = 0; c < 4; ++c) img.rgba.push_back(static_cast<uint8_t>((i * 7 + seed * 13 + c * 50) & 0xFF));
  return img;
}

double Micros(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QWidget parent;
  // Twenty columns by ten rows of 23 px, 460x230 in all, hold the 200 buttons exactly; button 199
  // lands in column 19, row 9.
  parent.resize(20 * kSide, 10 * kSide);
  std::vector<QImage> pictures;
  for (int i = 0; i < kButtons; ++i) {
    auto* b = new TPNGButton(&parent);
    b->SetButtonStyle(pbsNoFrame);
    b->SetButtonLayout(pbsImageCenter);
    TPngImage p = Picture(i);
    b->SetImageNormal(p);
    b->setGeometry((i % 20) * kSide, (i / 20) * kSide, kSide, kSide);
    // The inner QImage only borrows p.rgba, which is gone at the end of this pass. The conversion
    // to another format makes a copy with its own pixels, in the layout of the canvas.
    pictures.emplace_back(QImage(p.rgba.data(), kSide, kSide, kSide * 4, QImage::Format_RGBA8888)
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  parent.show();
  QImage canvas(parent.size(), QImage::Format_ARGB32_Premultiplied);
  double best = 1e18, bestPeer = 1e18;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) parent.render(&canvas);
    double a = Micros(t0) / kRounds;
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      QPainter p(&canvas);
      // parent.render paints the window background under the buttons, so the peer has to pay for a
      // background too.
      p.fillRect(canvas.rect(), parent.palette().window());
      for (int i = 0; i < kButtons; ++i) p.drawImage((i % 20) * kSide, (i / 20) * kSide, pictures[i]);
    }
    double b = Micros(t0) / kRounds;
    best = std::min(best, a);
    bestPeer = std::min(bestPeer, b);
  }
  std::printf("best: 200 buttons %.1f us, 200 drawImage %.1f us per repaint\n", best, bestPeer);
  std::printf("200 PNG buttons repainted vs drawImage of their pictures: %.2f\n", best / bestPeer);
  return 0;
}
