#include "nuvel/widgets/chat_pictures.h"

#include <QPainter>
#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace {
std::mutex gImagesLock;
std::map<const TPictureFrames*, std::weak_ptr<const TPictureImages>> gImages;
// The pictures made last stay a while after their boxes go: a chat window opened again shows
// the same emoticons without decoding them again. Bounded by the bytes they hold.
std::deque<std::shared_ptr<const TPictureImages>> gRecent;
size_t gRecentBytes = 0;
constexpr size_t kRecentBytes = 4 << 20;

size_t BytesOf(const TPictureImages& p) {
  size_t bytes = 0;
  for (const auto& f : p.frames->frames) bytes += f.rgba.size();
  for (const auto& i : p.images) bytes += static_cast<size_t>(i.sizeInBytes());
  return bytes;
}

void KeepRecent(const std::shared_ptr<const TPictureImages>& made) {
  size_t bytes = BytesOf(*made);
  if (bytes > kRecentBytes / 8) return;
  gRecent.push_back(made);
  gRecentBytes += bytes;
  while (gRecentBytes > kRecentBytes) {
    gRecentBytes -= BytesOf(*gRecent.front());
    gRecent.pop_front();
  }
}
// Under the virtual clock due times move without real time passing: look every 10 ms.
constexpr int kVirtualClockPollMs = 10;
constexpr uint64_t kPhaseMs = 100;
}  // namespace

std::shared_ptr<const TPictureImages> PictureImagesFor(const std::shared_ptr<const TPictureFrames>& frames) {
  std::lock_guard<std::mutex> lock(gImagesLock);
  for (auto it = gImages.begin(); it != gImages.end();)
    it = it->second.expired() ? gImages.erase(it) : std::next(it);
  if (auto found = gImages[frames.get()].lock()) return found;
  auto made = std::make_shared<TPictureImages>();
  made->frames = frames;
  for (const auto& f : frames->frames) {
    QImage view(f.rgba.data(), frames->width, frames->height, frames->width * 4, QImage::Format_RGBA8888);
    made->images.push_back(view.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  gImages[frames.get()] = made;
  KeepRecent(made);
  return made;
}

TPictureAnimator& TPictureAnimator::Instance() {
  static TPictureAnimator* instance = new TPictureAnimator;
  return *instance;
}

TPictureAnimator::TPictureAnimator() {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
}

void TPictureAnimator::Watch(TAnimatedView* view, QObject* lifetime) {
  for (const auto& e : views_)
    if (e.view == view && e.lifetime) return;
  views_.push_back({view, lifetime});
  if (!timer_.isActive()) Arm(plat::GetTickCount64());
}

void TPictureAnimator::Tick() {
  uint64_t now = plat::GetTickCount64();
  uint64_t due = UINT64_MAX;
  // A box may be destroyed by what a repaint sets off: walk a copy, check each.
  auto views = views_;
  views_.clear();
  for (auto& e : views) {
    if (!e.lifetime) continue;
    uint64_t next = e.view->Animate(now);
    if (next == UINT64_MAX) continue;
    due = std::min(due, next);
    views_.push_back(e);
  }
  if (due != UINT64_MAX) Arm(due);
}

void TPictureAnimator::Arm(uint64_t due) {
  if (plat::VirtualClock::Installed()) {
    timer_.start(kVirtualClockPollMs);
    return;
  }
  uint64_t now = plat::GetTickCount64();
  timer_.start(static_cast<int>(std::min<uint64_t>(due > now ? due - now : 0, 1000)));
}

int TPictureTable::Add(const std::shared_ptr<const TPictureFrames>& frames, uint64_t now) {
  auto [it, added] = keys_.emplace(frames.get(), static_cast<int>(pictures_.size()));
  // Pictures that arrive together keep step (one repaint per frame change, not one per
  // file): their time starts at the last tenth of a second.
  if (added) pictures_.push_back({PictureImagesFor(frames), now - now % kPhaseMs});
  return it->second;
}

const TPictureTable::Picture* TPictureTable::Find(int key) const {
  return key >= 0 && key < static_cast<int>(pictures_.size()) ? &pictures_[key] : nullptr;
}

QSizeF TPictureObjectHandler::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
  const auto* p = table_.Find(format.intProperty(kKeyProperty));
  if (!p) return QSizeF(0, 0);
  return QSizeF(p->images->frames->width, p->images->frames->height);
}

void TPictureObjectHandler::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                       const QTextFormat& format) {
  int key = format.intProperty(kKeyProperty);
  const auto* p = table_.Find(key);
  if (!p || p->images->images.empty()) return;
  ++drawCount_;
  uint64_t now = plat::GetTickCount64();
  size_t frame = p->images->frames->FrameAt(now - std::min(now, p->startTick));
  painter->drawImage(rect.topLeft(), p->images->images[std::min(frame, p->images->images.size() - 1)]);
  if (p->images->frames->Animated()) drawn_.push_back({key, rect, frame});
}
