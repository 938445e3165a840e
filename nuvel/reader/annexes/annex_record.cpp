/*
 * Converts an annex between its fields and a packed little-endian record, and works out where its
 * rectangle lies on the page view. RecordFromBytes fills the fields and starts both rectangles
 * equal; FitToView then derives currentRect from referenceRect_ through ZoomFactor and ScaleRect,
 * and RecordToBytes writes the reference rectangle back. The view is created and destroyed apart
 * from the data, so records and geometry work without one. Log lines go through one shared sink
 * guarded by a mutex.
 */
#include "nuvel/reader/annexes/annex_record.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace {

std::mutex logMutex;
std::function<void(const std::string&)> logSink;

// Bytes are combined one at a time, low byte first, so a field may sit at an odd address and the
// host's byte order does not matter: 34 12 in hex reads as 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void SetAnnexLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(logMutex);
  logSink = std::move(sink);
}

void AnnexLog(const std::string& line) {
  // The sink is copied under the lock and called after its release. Called inside, a sink that
  // logs or replaces the sink would lock the non-recursive mutex twice on one thread.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    sink = logSink;
  }
  if (sink) sink(line);
}

TAdverisment::~TAdverisment() {
  AnnexLog("TAdverisment.Destroy");
  view_.reset();
}

size_t TAdverisment::RecordToBytes(uint8_t* buffer, size_t capacity) const {
  return RecordToBytesWithText(text, buffer, capacity);
}

size_t TAdverisment::RecordToBytesWithText(const std::string& url, uint8_t* buffer, size_t capacity) const {
  const size_t n = url.size(), m = ownerName.size();
  if (n > kAnnexTextMax || m > kAnnexTextMax) return 0;
  // The 4 is the reference zoom at the end, written even when it is 0. A 20-byte URL and a 6-byte
  // name give 53 + 20 + 6 + 4 = 83. Two texts within their own limits can still be too long
  // together: 53 + 511 + 511 + 4 = 1079, over 1024.
  const size_t total = kAnnexRecordFixed + n + m + 4;
  if (total > kAnnexRecordMax || total > capacity) return 0;
  uint8_t* p = buffer;
  Put16(p, static_cast<uint32_t>(total));
  Put32(p + 2, static_cast<uint32_t>(id));
  p[6] = kind;
  Put32(p + 7, static_cast<uint32_t>(paperId));
  Put32(p + 11, static_cast<uint32_t>(partId));
  Put16(p + 15, static_cast<uint32_t>(n));
  std::copy(url.begin(), url.end(), p + 17);
  // Moving p on by the URL length keeps the offsets below constant: after a 20-byte URL, p[17] is
  // byte 37 of the record.
  p += n;
  p[17] = FIsRemote;
  Put32(p + 18, carried1);
  Put32(p + 22, static_cast<uint32_t>(referenceRect_.left));
  Put32(p + 26, static_cast<uint32_t>(referenceRect_.top));
  Put32(p + 30, static_cast<uint32_t>(referenceRect_.right));
  Put32(p + 34, static_cast<uint32_t>(referenceRect_.bottom));
  p[38] = FHidden;
  Put32(p + 39, static_cast<uint32_t>(ownerId));
  Put32(p + 43, carried2);
  Put32(p + 47, static_cast<uint32_t>(score));
  Put16(p + 51, static_cast<uint32_t>(m));
  std::copy(ownerName.begin(), ownerName.end(), p + 53);
  Put32(p + 53 + m, static_cast<uint32_t>(referenceZoom));
  return total;
}

size_t TAdverisment::RecordFromBytes(const uint8_t* buffer, size_t length) {
  auto refuse = [](const char* why) {
    AnnexLog(std::string("错误 :annex record refused: ") + why);
    return size_t{0};
  };
  // All checks stand before the first assignment, so a refusal cannot leave a half-read annex.
  // Reads are bounded by `length`, not by the size stored in the first two bytes.
  if (buffer == nullptr || length < kAnnexRecordFixed || length > kAnnexRecordMax) return refuse("length");
  const uint8_t* p = buffer;
  const size_t n = Get16(p + 15);
  if (n > kAnnexTextMax || kAnnexRecordFixed + n > length) return refuse("URL length");
  // Readable because the check above demands 53 + n bytes, which covers both bytes at 51 + n.
  const size_t m = Get16(p + 51 + n);
  if (m > kAnnexTextMax || kAnnexRecordFixed + n + m > length) return refuse("name length");
  if (p[6] > 1) return refuse("kind");

  id = static_cast<int32_t>(Get32(p + 2));
  kind = p[6];
  paperId = static_cast<int32_t>(Get32(p + 7));
  partId = static_cast<int32_t>(Get32(p + 11));
  text.assign(reinterpret_cast<const char*>(p + 17), n);
  p += n;
  FIsRemote = p[17];
  carried1 = Get32(p + 18);
  referenceRect_ = {static_cast<int32_t>(Get32(p + 22)), static_cast<int32_t>(Get32(p + 26)),
                    static_cast<int32_t>(Get32(p + 30)), static_cast<int32_t>(Get32(p + 34))};
  currentRect = referenceRect_;
  FHidden = p[38];
  ownerId = static_cast<int32_t>(Get32(p + 39));
  carried2 = Get32(p + 43);
  score = static_cast<int32_t>(Get32(p + 47));
  ownerName.assign(reinterpret_cast<const char*>(p + 53), m);
  size_t consumed = kAnnexRecordFixed + n + m;
  referenceZoom = 0;
  // The subtraction cannot wrap, since consumed was checked against length. A missing or negative
  // zoom ends as 0, which FitToView replaces by the fit-width zoom.
  if (length - consumed >= 4) {
    referenceZoom = std::max<int32_t>(0, static_cast<int32_t>(Get32(p + 53 + m)));
    consumed += 4;
  }
  return consumed;
}

std::string TAdverisment::GetDescription() const {
  return "ID : " + std::to_string(paperId) + " " + std::to_string(partId) + " " + std::to_string(id) +
         " URL :" + text;
}

void TAdverisment::OnBeforeDelete(TAdverService& service, bool& allowed) {
  allowed = !FRegistered || service.DelAdver(id) == 1;
  if (!allowed) return;
  AnnexLog("TAdverisment.OnBeforeDelete");
  DestroyView();
}

void TAdverisment::ClearSelectionFrame() {
  // The frame is cleared by the same DrawHandles call that showed it. The test on selectionState
  // keeps that call from running when there is no frame, so clearing twice does nothing more.
  if (selectionState != 0 && view_) view_->DrawHandles();
  selectionState = 0;
}

// A handle reacts within 1 px of its point and goes before Inside. On a tiny rectangle the handles
// overlap: for {10, 10, 11, 11} the point (10, 10) hits all eight and the last, Bottom, wins. On
// false, `code` keeps its old value.
bool TAdverisment::HitTestHandles(int32_t x, int32_t y, THandleCode& code) const {
  const TAnnexRect& r = currentRect;
  const int32_t midX = static_cast<int32_t>((static_cast<int64_t>(r.left) + r.right) / 2);
  const int32_t midY = static_cast<int32_t>((static_cast<int64_t>(r.top) + r.bottom) / 2);
  struct Handle {
    int32_t hx, hy;
    THandleCode code;
  };
  // Tested in this order; a later hit replaces an earlier one.
  const Handle handles[] = {
      {r.left, r.top, THandleCode::TopLeft},   {r.left, r.bottom, THandleCode::BottomLeft},
      {r.right, r.top, THandleCode::TopRight}, {r.right, r.bottom, THandleCode::BottomRight},
      {r.left, midY, THandleCode::Left},       {r.right, midY, THandleCode::Right},
      {midX, r.top, THandleCode::Top},         {midX, r.bottom, THandleCode::Bottom}};
  bool hit = false;
  for (const Handle& h : handles) {
    const int64_t dx = static_cast<int64_t>(x) - h.hx, dy = static_cast<int64_t>(y) - h.hy;
    if (dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1) {
      code = h.code;
      hit = true;
    }
  }
  if (!hit && r.Contains(x, y)) {
    code = THandleCode::Inside;
    hit = true;
  }
  return hit;
}

// Positive deltas move the rectangle left and up: left 100 with dx 15 gives 85. The four values
// are complete before the assignment, so `rect` may be currentRect itself.
void TAdverisment::OffsetRectBy(int32_t dx, int32_t dy, TAnnexRect& rect) const {
  rect = {ClampToInt32(static_cast<int64_t>(currentRect.left) - dx),
          ClampToInt32(static_cast<int64_t>(currentRect.top) - dy),
          ClampToInt32(static_cast<int64_t>(currentRect.right) - dx),
          ClampToInt32(static_cast<int64_t>(currentRect.bottom) - dy)};
}

void TAdverisment::ScaleRect(int32_t fx, int32_t fy, TAnnexRect& rect, int32_t newTop, int32_t newLeft,
                             int32_t oldTop, int32_t oldLeft) const {
  const TAnnexRect& c = currentRect;
  // Signed and wide: a rectangle above or left of the old origin stays there.
  const int64_t top = newTop + static_cast<int64_t>(fy) * (static_cast<int64_t>(c.top) - oldTop) / 1000;
  // Position scales by the distance from the old origin, size by itself, so rounding of the width
  // does not depend on the position. With fx 1500, left 30, right 37, oldLeft 10 and newLeft 5,
  // left becomes 5 + 30 = 35, the width 7 becomes 10, and right is 45.
  const int64_t left = newLeft + static_cast<int64_t>(fx) * (static_cast<int64_t>(c.left) - oldLeft) / 1000;
  const int64_t right = left + (static_cast<int64_t>(c.right) - c.left) * fx / 1000;
  const int64_t bottom = top + (static_cast<int64_t>(c.bottom) - c.top) * fy / 1000;
  rect = {ClampToInt32(left), ClampToInt32(top), ClampToInt32(right), ClampToInt32(bottom)};
}

int32_t ZoomFactor(int32_t to, int32_t from) {
  if (from <= 0) return 1000;
  return ClampToInt32(static_cast<int64_t>(to) * 1000 / from);
}

void TAdverisment::FitToView(bool fitWidth, const TFitZooms& zooms) {
  const int32_t z = zooms.fitWidthZoom;
  if (referenceZoom <= 0) referenceZoom = z;
  // Starting from the reference rectangle keeps truncation from building up over zoom changes.
  // From a reference zoom of 800 to a fit-width zoom of 1200 the factor is 1500, and a left edge
  // at 100 lands at 150.
  currentRect = referenceRect_;
  if (fitWidth) {
    if (z != referenceZoom) {
      const int32_t f = ZoomFactor(z, referenceZoom);
      ScaleRect(f, f, currentRect, 0, 0, 0, 0);
    }
    return;
  }
  const int32_t f = ZoomFactor(zooms.fitHeightZoom, referenceZoom);
  ScaleRect(f, f, currentRect, 0, zooms.fitHeightLeft, 0, 0);
}

void TAdverisment::CreateView(TAnnexViewFactory factory, void* context) {
  AnnexLog("TAdverisment.CreateView");
  // An existing view is kept, and a null factory leaves the annex without one, so callers test
  // View() first.
  if (!view_ && factory) view_ = factory(*this, context);
}

void TAdverisment::DestroyView() {
  AnnexLog("TAdverisment.DestroyView");
  view_.reset();
}

// For example, {30, 40, 10, 40} becomes {10, 40, 30, 41}.
TAnnexRect NormalisedRect(const TAnnexRect& rect) {
  TAnnexRect r{std::min(rect.left, rect.right), std::min(rect.top, rect.bottom),
               std::max(rect.left, rect.right), std::max(rect.top, rect.bottom)};
  if (r.right == r.left) r.right = ClampToInt32(static_cast<int64_t>(r.left) + 1);
  if (r.bottom == r.top) r.bottom = ClampToInt32(static_cast<int64_t>(r.top) + 1);
  return r;
}
