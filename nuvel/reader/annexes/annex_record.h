#pragma once
// One annex (an advert on a page) in memory, with its binary record form and the geometry of
// its rectangle on the page view. No display here: the view is an interface the GUI fills in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

constexpr size_t kAnnexRecordMax = 1024;  // every buffer that holds one record
constexpr size_t kAnnexTextMax = 511;     // URL text and advertiser name, GBK bytes each
constexpr size_t kAnnexRecordFixed = 53;  // a record without texts and without zoom
constexpr int32_t kLocalDocumentPaper = 16777213;

struct TAnnexRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const TAnnexRect&) const = default;
  bool Contains(int32_t x, int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// What the page view knows of its zooms, in thousandths.
struct TFitZooms {
  int32_t fitWidthZoom = 1000;
  int32_t fitHeightZoom = 1000;
  int32_t fitHeightLeft = 0;
};

enum class THandleCode : int {
  Top = 0,
  Right = 1,
  Bottom = 2,
  Left = 3,
  TopRight = 4,
  BottomRight = 5,
  BottomLeft = 6,
  TopLeft = 7,
  Inside = 8
};

// The shown form of an annex; made by the GUI.
class TAnnexView {
 public:
  virtual ~TAnnexView() = default;
  virtual void LoadContent() = 0;
  virtual void PlaceView() = 0;
  virtual void HideView() = 0;
  virtual void DrawHandles() = 0;
};

// The advertising client as the annexes see it.
class TAdverService {
 public:
  virtual ~TAdverService() = default;
  virtual void QueryAdvers(int paperId, int partId) = 0;
  virtual int UpdateAdver(const uint8_t* record, size_t length) = 0;
  virtual int DelAdver(int annexId) = 0;
};

// Where the annexes' log lines go (the reader's log once it is set).
void SetAnnexLogSink(std::function<void(const std::string&)> sink);
void AnnexLog(const std::string& line);

class TAdverisment;
using TAnnexViewFactory = std::unique_ptr<TAnnexView> (*)(TAdverisment& annex, void* context);

class TAdverisment {
 public:
  TAdverisment() = default;
  ~TAdverisment();
  TAdverisment(const TAdverisment&) = delete;
  TAdverisment& operator=(const TAdverisment&) = delete;

  // Writes the record (the reference rectangle) into `buffer`, which holds `capacity` bytes;
  // 0 when it does not fit or a text is over its limit.
  size_t RecordToBytes(uint8_t* buffer, size_t capacity) const;
  // Same, with `text` in place of the URL (a local path goes out as its uploaded address).
  size_t RecordToBytesWithText(const std::string& text, uint8_t* buffer, size_t capacity) const;
  // Reads a record of `length` bytes; 0 when it is refused (nothing is changed then), else
  // the bytes consumed. The reference zoom is read only when 4 bytes are left for it.
  size_t RecordFromBytes(const uint8_t* buffer, size_t length);

  void SetReferenceRect(const TAnnexRect& rect) { referenceRect_ = rect; }
  void MarkRegistered() { FRegistered = 1; }
  std::string GetDescription() const;

  // A registered annex is deleted at the advertising client first; allowed when it said 1.
  void OnBeforeDelete(TAdverService& service, bool& allowed);
  void ClearSelectionFrame();

  bool HitTestHandles(int32_t x, int32_t y, THandleCode& code) const;
  void OffsetRectBy(int32_t dx, int32_t dy, TAnnexRect& rect) const;
  // Factors in thousandths; the rectangle's origin moves from old to new.
  void ScaleRect(int32_t fx, int32_t fy, TAnnexRect& rect, int32_t newTop, int32_t newLeft, int32_t oldTop,
                 int32_t oldLeft) const;
  void FitToView(bool fitWidth, const TFitZooms& zooms);

  void CreateView(TAnnexViewFactory factory, void* context);
  void DestroyView();
  TAnnexView* View() const { return view_.get(); }

  bool IsFlash() const { return kind == 0; }

  uint8_t FRegistered = 0;
  uint8_t FIsNew = 0;
  int32_t selectionState = 0;
  uint8_t chosen = 0;
  TAnnexRect currentRect;
  int32_t FUploadTaskID = 0;
  uint8_t FUploadState = 0;
  std::string FRemoteURL;

  int32_t id = 0;
  uint8_t kind = 0;
  int32_t paperId = 0;
  int32_t partId = 0;
  std::string text;  // GBK
  uint8_t FIsRemote = 0;
  uint32_t carried1 = 0;
  TAnnexRect referenceRect_;
  uint8_t FHidden = 0;
  int32_t ownerId = -1;
  uint32_t carried2 = 0;
  int32_t score = 0;
  std::string ownerName;  // GBK
  int32_t referenceZoom = 0;

 private:
  std::unique_ptr<TAnnexView> view_;
};

// Normalised (left <= right, top <= bottom) and at least 1 px wide and high.
TAnnexRect NormalisedRect(const TAnnexRect& rect);
// A scaling factor in thousandths: trunc(to / from * 1000), 1000 when `from` is not positive.
int32_t ZoomFactor(int32_t to, int32_t from);
