/*
 * Puts an annex on screen: pictures in an overlay widget, movies in the Flash control, and
 * selection handles XORed into the page image. The views share these through one TAnnexViewPlace,
 * so a view has to expect that another has used them since. LoadContent fills the widget,
 * PlaceView positions and shows it, HideView takes it away again. Remote files may arrive after
 * PlaceView, so placed_ and movieMissing_ carry what was decided until then. Handles are erased by
 * drawing them a second time, which works only at the same place on the same image.
 */
#include "nuvel/reader/annex_view.h"

#include <QPainter>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "nuvel/reader/annex_fetch.h"
#include "nuvel/reader/flash_control.h"
#include "nuvel/widgets/png_image.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

// Colours are given as 0xBBGGRR.
QColor FromBgr(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// An annex rectangle excludes its right and bottom edge, while this QRect constructor takes both
// corners as included: left 10 and right 20 give a width of 10.
QRect ToQRect(const TAnnexRect& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }

}  // namespace

TImgOverlay::TImgOverlay(QWidget* parent) : QWidget(parent) { setObjectName("ImgOverlay"); }

void TImgOverlay::Clear() {
  still_ = QImage();
  images_.reset();
  frameDrawn_ = 0;
  scaled_ = QImage();
  // SIZE_MAX matches no frame number, so the next paint has to scale anew.
  scaledFrame_ = SIZE_MAX;
  update();
}

bool TImgOverlay::LoadFile(const std::string& path) {
  Clear();
  // Zeroed, so a missing or short file fails the signature tests instead of comparing leftover
  // bytes.
  uint8_t head[8] = {};
  {
    std::ifstream f(plat::OsPath(path), std::ios::binary);
    f.read(reinterpret_cast<char*>(head), sizeof head);
  }
  std::string error;
  if (std::memcmp(head, "\x89PNG\r\n\x1A\n", 8) == 0) {
    TPngImage png;
    if (LoadPngFile(path, &png, &error)) {
      // This QImage merely borrows the pixels of png, which dies with the block; the conversion
      // makes the copy that still_ keeps.
      still_ = QImage(png.rgba.data(), png.width, png.height, png.width * 4, QImage::Format_RGBA8888)
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
      update();
      return true;
    }
  } else if (std::memcmp(head, "GIF8", 4) == 0 || (head[0] == 0xFF && head[1] == 0xD8)) {
    CPictureObject picture;
    if (picture.Load(plat::OsPath(path), kAnnexPictureLimits)) {
      images_ = PictureImagesFor(picture.Frames());
      // Frames are timed from here, so an animation starts at its first frame with each load.
      startTick_ = plat::GetTickCount64();
      update();
      return true;
    }
    error = picture.Error();
  } else {
    error = "neither PNG, JPEG nor GIF";
  }
  AnnexLog("错误 :annex picture not shown: " + error);
  return false;
}

size_t TImgOverlay::FrameShown() const {
  if (!images_) return 0;
  const uint64_t now = plat::GetTickCount64();
  // Taking the smaller of now and startTick_ keeps the unsigned difference from wrapping if the
  // clock reads earlier than the start. With start 1000 and now 1250 the frame at 250 is asked
  // for, held to the last image there is.
  return std::min(images_->frames->FrameAt(now - std::min(now, startTick_)), images_->images.size() - 1);
}

// Returns the tick at which the next frame is due, on the same clock as now: start 1000 and a
// change at 300 give 1300. UINT64_MAX means no change is due and is passed on unadded, as the sum
// would wrap to a small tick.
uint64_t TImgOverlay::Animate(uint64_t now) {
  if (!images_ || !isVisible()) return UINT64_MAX;
  const size_t frame = FrameShown();
  if (frame != frameDrawn_) update();
  const uint64_t next = images_->frames->NextChangeAfter(now - std::min(now, startTick_));
  return next == UINT64_MAX ? UINT64_MAX : startTick_ + next;
}

void TImgOverlay::paintEvent(QPaintEvent*) {
  if (!HasPicture()) return;
  frameDrawn_ = FrameShown();
  if (scaled_.size() != size() || scaledFrame_ != frameDrawn_) {
    const QImage& source = images_ ? images_->images[frameDrawn_] : still_;
    scaled_ = source.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    scaledFrame_ = frameDrawn_;
  }
  QPainter p(this);
  p.drawImage(QPoint(0, 0), scaled_);
  // Asked for again with each paint, so an overlay that was hidden is watched once more as soon as
  // it is drawn.
  if (Animated()) TPictureAnimator::Instance().Watch(this, this);
}

void TQtAnnexView::LoadContent() {
  const std::string text = plat::GbkToUtf8Lossy(annex_.text);
  const bool remote = TAnnexFetcher::IsRemote(text);
  if (annex_.IsFlash()) {
    TShockwaveFlashEx* flash = place_.flash;
    if (!flash) return;
    flash->EmbedMovie = false;
    flash->Movie = text;
    flash->EmbedMovie = true;
    // The poster is loaded by the GBK path, whereas Movie takes the UTF-8 text. A remote movie has
    // no local file yet, so it starts with an empty path.
    flash->LoadPosterFrom(remote ? "" : annex_.text);
    flash->Play();
    // A movie that is not there (or is no movie) has nothing to show: the page stays bare
    // where it would be. One on its way shows the stand-in until it arrives.
    movieMissing_ = !remote && !flash->HasPoster();
    if (movieMissing_) flash->hide();
    if (remote && place_.fetcher) {
      // This may run inside Fetch itself when the file is cached or has failed before. With alive_
      // as receiver, a destroyed view is not called.
      place_.fetcher->Fetch(text, alive_.get(), [this, text](const std::string& path) {
        TShockwaveFlashEx* flash = place_.flash;
        if (flash->Movie != text) return;  // another movie by now
        if (!path.empty()) flash->LoadPosterFrom(path);
        movieMissing_ = !flash->HasPoster();
        if (movieMissing_) flash->hide();
      });
    }
    return;
  }
  if (!place_.overlay) return;
  if (!remote) return LoadPicture(annex_.text);
  // The overlay is shared and may still hold an earlier picture, which must not stand in this
  // annex's place during the transfer.
  place_.overlay->Clear();
  place_.overlay->hide();
  if (!place_.fetcher) {
    AnnexLog("错误 :annex picture not shown: " + text);
    return;
  }
  place_.fetcher->Fetch(text, alive_.get(), [this](const std::string& path) {
    if (path.empty()) {
      place_.overlay->hide();
      return;
    }
    LoadPicture(path);
  });
}

void TQtAnnexView::LoadPicture(const std::string& path) {
  // A picture that cannot be shown leaves its place empty.
  if (!place_.overlay->LoadFile(path)) {
    place_.overlay->hide();
    return;
  }
  // PlaceView may have come before the picture and then stopped short of showing it, so it is run
  // again. If the view is not placed, the picture waits, loaded, for PlaceView.
  if (placed_) PlaceView();
}

void TQtAnnexView::PlaceView() {
  annex_.FHidden = 0;
  // Set before the early returns below, so that a picture arriving later knows it should be shown.
  placed_ = true;
  const TAnnexRect& r = annex_.currentRect;
  QWidget* w = annex_.IsFlash() ? static_cast<QWidget*>(place_.flash) : place_.overlay;
  if (!w) return;
  // An empty rectangle still gets one pixel each way: left 50 and right 50 give width 1.
  w->setGeometry(r.left, r.top, std::max(1, r.right - r.left), std::max(1, r.bottom - r.top));
  // A picture still on its way is shown when it arrives; a movie that is not there never is.
  if (annex_.IsFlash() ? movieMissing_ : !place_.overlay->HasPicture()) return;
  w->show();
  w->raise();
  w->update();
}

void TQtAnnexView::HideView() {
  // Cleared first: a picture that arrives after this is loaded but not shown.
  placed_ = false;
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

TQtAnnexView::~TQtAnnexView() {
  // Handles left on the page image would stay there as marks.
  if (handlesShown_) DrawHandles();
  // DrawHandles returns early without a canvas, so this is called in either case: the shared
  // handlesShown list holds raw pointers and must not keep one to a dead view.
  ForgetHandles();
  HideView();
}

void TQtAnnexView::XorHandles(const TAnnexRect& rect) {
  DrawXorHandles(*place_.canvas, rect);
  if (place_.canvasChanged) place_.canvasChanged();
}

void TQtAnnexView::ForgetHandles() {
  handlesShown_ = false;
  auto& shown = place_.handlesShown;
  shown.erase(std::remove(shown.begin(), shown.end(), this), shown.end());
}

void TQtAnnexView::DrawHandles() {
  if (!place_.canvas) return;
  if (handlesShown_) {
    // Erased where they were drawn, and only while the image still holds them: XOR on a
    // repainted image would leave marks instead.
    if (handlesDrawnAt_ == CanvasDraws()) XorHandles(handlesRect_);
    ForgetHandles();
    return;
  }
  // The rectangle is remembered because the annex may move before the handles are erased. Drawn at
  // left 10 and then moved to 40, they must still be erased at 10.
  handlesRect_ = annex_.currentRect;
  handlesDrawnAt_ = CanvasDraws();
  XorHandles(handlesRect_);
  handlesShown_ = true;
  place_.handlesShown.push_back(this);
}

void TQtAnnexView::RestoreHandles() {
  // An unchanged draw count means the handles are still on the image, and drawing them now would
  // erase them. Without a canvasDraws function the count stays 0 and nothing is redrawn here.
  if (!handlesShown_ || !place_.canvas || handlesDrawnAt_ == CanvasDraws()) return;
  handlesRect_ = annex_.currentRect;
  handlesDrawnAt_ = CanvasDraws();
  DrawXorHandles(*place_.canvas, handlesRect_);
}

// place must point to a TAnnexViewPlace that outlives the view, which keeps a reference to it.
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
    // A rectangle at most one pixel wide or high becomes a single line. The max keeps its end from
    // falling before its start: left 10 and right 10 end at 10, not 9.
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
  // Without both width and height, corners coincide: with left equal to right, the top right dot
  // would fall on the top left one and XOR it away. Such a rectangle gets just its first and last
  // corner.
  const bool area = r.right != r.left && r.bottom != r.top;
  // Added in 64 bits, as the sum of two large coordinates can overflow 32.
  const int32_t midX = static_cast<int32_t>((static_cast<int64_t>(r.left) + r.right) / 2);
  const int32_t midY = static_cast<int32_t>((static_cast<int64_t>(r.top) + r.bottom) / 2);
  dot(r.left, r.top, 0xFFFFFF);
  if (area) {
    dot(r.right, r.top, 0xFFFFFF);
    dot(r.left, r.bottom, 0xFFFFFF);
  }
  // White inverts a pixel completely; this colour flips just the top bit of blue and green, which
  // sets the bottom right handle apart.
  dot(r.right, r.bottom, 0x808000);
  if (area) {
    dot(midX, r.top, 0xFFFFFF);
    dot(midX, r.bottom, 0xFFFFFF);
    dot(r.left, midY, 0xFFFFFF);
    dot(r.right, midY, 0xFFFFFF);
  }
}
