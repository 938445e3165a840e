#pragma once
// The page view's canvas controller: the current page, its visible annex, and the routing of
// the page's input to the current tool.
#include <array>
#include <cstdint>
#include <memory>

#include "nuvel/reader/annexes/annex_manager.h"
#include "nuvel/reader/annexes/canvas_tools.h"

class TPaperCanvasControl {
 public:
  TPaperCanvasControl(TCanvasHost& host, TAdverService& service);
  ~TPaperCanvasControl();
  TPaperCanvasControl(const TPaperCanvasControl&) = delete;
  TPaperCanvasControl& operator=(const TPaperCanvasControl&) = delete;

  void SetCurrentPart(int32_t paper, int32_t part);
  // The page view shows no part of a paper (the error page): the part before goes with its
  // title and annex, and the tools act on no part.
  void ClearCurrentPart();
  void ActivateTool(uint8_t kind, uint8_t startMode);
  void SetEditMode(uint8_t mode);
  void SelectAnnex(const TAnnexPtr& annex);
  TAbsOper* ToolForAnnex(const TAdverisment& annex) const;
  void OnDelSelectingObj(const TAnnexPtr& annex);
  // Event 2500: an annex for the page on screen is shown at once.
  void OnPlatformEvent(int eventCode, intptr_t data);

  void MouseDown(TMouseButton button, int32_t x, int32_t y);
  void MouseMove(int32_t x, int32_t y);
  void MouseUp(TMouseButton button, int32_t x, int32_t y);
  void Click();
  void KeyDown(int key);

  void MoveAnnexes(int32_t dx, int32_t dy);
  void ScaleAnnexes(int32_t fx, int32_t fy, int32_t newTop, int32_t newLeft, int32_t oldTop, int32_t oldLeft);
  void ResetAnnexes();
  // The page view moved or zoomed: the visible annex follows its page (zoom in thousandths,
  // the page's top left corner on the panel).
  void PlaceOnPage(int32_t zoom, int32_t pageLeft, int32_t pageTop);
  // False (and a log line) when the annex has no view.
  bool DrawSelectionHandles(TAdverisment& annex);

  TAnnexManager& GetAnnexManager() { return manager_; }
  TCanvasHost& Host() { return host_; }
  TAbsOper* CurrentTool() const { return current_; }
  uint8_t EditMode() const { return editMode_; }
  int32_t CurrentPaper() const { return paper_; }
  int32_t CurrentPart() const { return part_; }
  TAnnexPtr Selected() const { return selected_; }
  void SetSelected(const TAnnexPtr& annex) { selected_ = annex; }

 private:
  void ShowSelected();

  TCanvasHost& host_;
  int32_t paper_ = -1;
  int32_t part_ = -1;
  std::array<std::unique_ptr<TAbsOper>, 11> tools_;
  TAbsOper* current_ = nullptr;
  uint8_t editMode_ = 0;
  TAnnexManager manager_;
  TAnnexPtr selected_;
};
