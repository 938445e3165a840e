#pragma once
// Pictures inside chat boxes: one text-object handler draws every picture of a document,
// and one timer for the whole program repaints the animated pictures that are on screen
// when their frame changes. Frame times follow the platform clock, so a test moves them
// with the virtual clock.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTextObjectInterface>
#include <QTimer>
#include <map>
#include <memory>
#include <vector>

#include "outside/picture/picture_object.h"

// A decoded picture's frames as the painter takes them (premultiplied), made once per
// decoded file and shared while any box shows it.
struct TPictureImages {
  std::shared_ptr<const TPictureFrames> frames;
  std::vector<QImage> images;
};
std::shared_ptr<const TPictureImages> PictureImagesFor(const std::shared_ptr<const TPictureFrames>& frames);

// What a box gives the timer: repaint the pictures whose frame changed by `now` and say
// when the next change is due (UINT64_MAX: none on screen).
class TAnimatedView {
 public:
  virtual ~TAnimatedView() = default;
  virtual uint64_t Animate(uint64_t now) = 0;
};

class TPictureAnimator : public QObject {
 public:
  static TPictureAnimator& Instance();
  // A box with animated pictures drawn lately; forgotten once it reports nothing due.
  void Watch(TAnimatedView* view, QObject* lifetime);
  // One round over the watched boxes (what the timer does; tests call it directly).
  void Tick();
  size_t Watched() const { return views_.size(); }

 private:
  TPictureAnimator();
  void Arm(uint64_t due);

  struct Entry {
    TAnimatedView* view;
    QPointer<QObject> lifetime;
  };
  std::vector<Entry> views_;
  QTimer timer_;
};

// The pictures of one document, by the key their character format carries.
class TPictureTable {
 public:
  struct Picture {
    std::shared_ptr<const TPictureImages> images;
    uint64_t startTick = 0;  // animations of one file in one box run together
  };
  // Key of a picture (the same file decoded once gives the same key).
  int Add(const std::shared_ptr<const TPictureFrames>& frames, uint64_t now);
  const Picture* Find(int key) const;

 private:
  std::map<const TPictureFrames*, int> keys_;
  std::vector<Picture> pictures_;
};

// A drawn picture: where (document coordinates) and which frame.
struct TDrawnPicture {
  int key;
  QRectF rect;
  size_t frame;
};

class TPictureObjectHandler : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)

 public:
  static constexpr int kObjectType = QTextFormat::UserObject + 1;
  static constexpr int kKeyProperty = QTextFormat::UserProperty + 1;

  TPictureObjectHandler(const TPictureTable& table, std::vector<TDrawnPicture>& drawn, QObject* parent)
      : QObject(parent), table_(table), drawn_(drawn) {}

  QSizeF intrinsicSize(QTextDocument* doc, int posInDocument, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int posInDocument,
                  const QTextFormat& format) override;

  uint64_t drawCount() const { return drawCount_; }

 private:
  const TPictureTable& table_;
  std::vector<TDrawnPicture>& drawn_;
  uint64_t drawCount_ = 0;
};
