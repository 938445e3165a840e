#include "nuvel/reader/annex_view.h"

#include <QPainter>

#include "nuvel/reader/flash_control.h"
#include "nuvel/widgets/png_image.h"
#include "platform/codepage.h"

namespace {

// Colours are given as 0xBBGGRR.
QColor FromBgr(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

QRect ToQRect(const TAnnexRect& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }

}  // namespace

TImgOverlay::TImgOverlay(QWidget* parent) : QWidget(parent) { setObjectName("ImgOverlay"); }

bool TImgOverlay::LoadFile(const std::string& path) {
  picture_ = QImage();
  TPngImage png;
  std::string error;
  if (!LoadPngFile(path, &png, &error)) {
    AnnexLog("错误 :annex picture not shown: " + error);
    update();
    return false;
  }
  picture_ = QImage(png.rgba.data(), png.width, png.height, png.width * 4, QImage::Format_RGBA8888).copy();
  update();
  return true;
}

void TImgOverlay::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(rect(), picture_);
}

void TQtAnnexView::LoadContent() {
  if (annex_.IsFlash()) {
    TShockwaveFlashEx* flash = place_.flash;
    if (!flash) return;
    flash->EmbedMovie = false;
    flash->Movie = plat::GbkToUtf8Lossy(annex_.text);
    flash->EmbedMovie = true;
    flash->LoadPoster();
    flash->Play();
    flash->update();
    return;
  }
  if (place_.overlay) place_.overlay->LoadFile(plat::GbkToUtf8Lossy(annex_.text));
}

void TQtAnnexView::PlaceView() {
  annex_.FHidden = 0;
  const TAnnexRect& r = annex_.currentRect;
  QWidget* w = annex_.IsFlash() ? static_cast<QWidget*>(place_.flash) : place_.overlay;
  if (!w) return;
  w->setGeometry(r.left, r.top, std::max(1, r.right - r.left), std::max(1, r.bottom - r.top));
  w->show();
  w->raise();
  w->update();
}

void TQtAnnexView::HideView() {
  if (annex_.IsFlash() && place_.flash) {
    TShockwaveFlashEx* flash = place_.flash;
    flash->StopPlay();
    flash->Stop();
    flash->EmbedMovie = false;
    flash->Movie = place_.placeholderMovie;
    flash->EmbedMovie = true;
    flash->hide();
    return;
  }
  if (place_.overlay) place_.overlay->hide();
}

void TQtAnnexView::DrawHandles() {
  if (place_.canvas) DrawXorHandles(*place_.canvas, annex_.currentRect);
}

std::unique_ptr<TAnnexView> TQtAnnexView::Make(TAdverisment& annex, void* place) {
  return std::make_unique<TQtAnnexView>(annex, *static_cast<TAnnexViewPlace*>(place));
}

void DrawXorRect(QImage& image, const TAnnexRect& rect) {
  QPainter p(&image);
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  QPen pen(FromBgr(0xC0C0C0));
  pen.setWidth(1);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const TAnnexRect r = rect;
  if (r.right - r.left <= 1 || r.bottom - r.top <= 1) {
    p.drawLine(r.left, r.top, std::max(r.left, r.right - 1), std::max(r.top, r.bottom - 1));
    return;
  }
  p.drawRect(ToQRect(r));
}

void DrawXorHandles(QImage& image, const TAnnexRect& rect) {
  QPainter p(&image);
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  // Five-pixel squares, each pixel XORed once, so that a second drawing erases them exactly.
  auto dot = [&](int32_t x, int32_t y, uint32_t bgr) { p.fillRect(QRect(x - 2, y - 2, 5, 5), FromBgr(bgr)); };
  const TAnnexRect& r = rect;
  const bool area = r.right != r.left && r.bottom != r.top;
  const int32_t midX = static_cast<int32_t>((static_cast<int64_t>(r.left) + r.right) / 2);
  const int32_t midY = static_cast<int32_t>((static_cast<int64_t>(r.top) + r.bottom) / 2);
  dot(r.left, r.top, 0xFFFFFF);
  if (area) {
    dot(r.right, r.top, 0xFFFFFF);
    dot(r.left, r.bottom, 0xFFFFFF);
  }
  dot(r.right, r.bottom, 0x808000);
  if (area) {
    dot(midX, r.top, 0xFFFFFF);
    dot(midX, r.bottom, 0xFFFFFF);
    dot(r.left, midY, 0xFFFFFF);
    dot(r.right, midY, 0xFFFFFF);
  }
}
