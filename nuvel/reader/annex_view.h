#pragma once
// The shown form of an annex: the main window's single Flash control for movies, its overlay
// picture for pictures, and the selection handles drawn by XOR on the page view's image.
#include <QImage>
#include <QWidget>
#include <string>

#include "nuvel/reader/annexes/annex_record.h"

class TShockwaveFlashEx;

// The overlay picture: a PNG stretched to its rectangle.
class TImgOverlay : public QWidget {
 public:
  explicit TImgOverlay(QWidget* parent);
  // By the file's signature; false (picture cleared) for anything not a usable picture.
  bool LoadFile(const std::string& path);
  bool HasPicture() const { return !picture_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
};

// Where the views live: the panel's window image and the main window's two controls.
struct TAnnexViewPlace {
  QImage* canvas = nullptr;  // the page view's window image
  TShockwaveFlashEx* flash = nullptr;
  TImgOverlay* overlay = nullptr;
  std::string placeholderMovie;  // shown while no annex movie is
};

class TQtAnnexView : public TAnnexView {
 public:
  TQtAnnexView(TAdverisment& annex, TAnnexViewPlace& place) : annex_(annex), place_(place) {}
  ~TQtAnnexView() override { HideView(); }
  void LoadContent() override;
  void PlaceView() override;
  void HideView() override;
  void DrawHandles() override;

  static std::unique_ptr<TAnnexView> Make(TAdverisment& annex, void* place);

 private:
  TAdverisment& annex_;
  TAnnexViewPlace& place_;
};

// XOR drawing on an image: twice restores every pixel.
void DrawXorRect(QImage& image, const TAnnexRect& rect);
void DrawXorHandles(QImage& image, const TAnnexRect& rect);
