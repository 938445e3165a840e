#pragma once
// The shown form of an annex: the main window's single Flash control for movies, its overlay
// picture for pictures, and the selection handles drawn by XOR on the page view's image.
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvel/reader/annexes/annex_record.h"
#include "nuvel/widgets/chat_pictures.h"

class TShockwaveFlashEx;
class TQtAnnexView;
class TAnnexFetcher;

// The overlay picture: a PNG, JPEG or GIF (animated on the platform clock) stretched to its
// rectangle.
class TImgOverlay : public QWidget, public TAnimatedView {
 public:
  explicit TImgOverlay(QWidget* parent);
  // By the file's signature; false (picture cleared) for anything not a usable picture. The path
  // is a GBK text, as annexes and the program folder name files.
  bool LoadFile(const std::string& path);
  void Clear();
  bool HasPicture() const { return !still_.isNull() || images_; }
  bool Animated() const { return images_ && images_->frames->Animated(); }
  // The frame shown now (0 for a still picture).
  size_t FrameShown() const;
  uint64_t Animate(uint64_t now) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage still_;                                  // a PNG
  std::shared_ptr<const TPictureImages> images_;  // a JPEG or GIF
  uint64_t startTick_ = 0;
  size_t frameDrawn_ = 0;
  // The frame last drawn, scaled to the widget: repaints of an unchanged picture only copy.
  QImage scaled_;
  size_t scaledFrame_ = SIZE_MAX;
};

// Where the views live: the panel's window image and the main window's two controls.
struct TAnnexViewPlace {
  QImage* canvas = nullptr;  // the page view's window image
  // How often that image was drawn anew; handles XORed before that are gone from it.
  std::function<uint64_t()> canvasDraws;
  std::function<void()> canvasChanged;  // the panel shows the image again
  TShockwaveFlashEx* flash = nullptr;
  TImgOverlay* overlay = nullptr;
  std::string placeholderMovie;      // shown while no annex movie is
  TAnnexFetcher* fetcher = nullptr;  // remote files; none: they are not shown
  std::vector<TQtAnnexView*> handlesShown;
};

class TQtAnnexView : public TAnnexView {
 public:
  TQtAnnexView(TAdverisment& annex, TAnnexViewPlace& place)
      : annex_(annex), place_(place), alive_(std::make_unique<QObject>()) {}
  ~TQtAnnexView() override;
  void LoadContent() override;
  void PlaceView() override;
  void HideView() override;
  // Draws the handles, or erases them when they are on the image (XOR, so twice erases).
  void DrawHandles() override;
  // After the image was drawn anew while the handles should stay: they are drawn again, at
  // the annex's rectangle now.
  void RestoreHandles();
  bool HandlesShown() const { return handlesShown_; }

  static std::unique_ptr<TAnnexView> Make(TAdverisment& annex, void* place);

 private:
  uint64_t CanvasDraws() const { return place_.canvasDraws ? place_.canvasDraws() : 0; }
  void XorHandles(const TAnnexRect& rect);
  void ForgetHandles();

  void LoadPicture(const std::string& path);

  TAdverisment& annex_;
  TAnnexViewPlace& place_;
  std::unique_ptr<QObject> alive_;  // files arriving after the view went are dropped
  bool placed_ = false;
  bool movieMissing_ = false;
  bool handlesShown_ = false;
  TAnnexRect handlesRect_;
  uint64_t handlesDrawnAt_ = 0;
};

// XOR drawing on an image: twice restores every pixel.
void DrawXorRect(QImage& image, const TAnnexRect& rect);
void DrawXorHandles(QImage& image, const TAnnexRect& rect);
