#pragma once
// What content publishing switches in the reader's main window: its left panel, its save,
// upload and publish buttons and its page view. The main window implements it.
#include <QWidget>
#include <string>

class TContentWindow {
 public:
  virtual ~TContentWindow() = default;
  virtual QWidget* LeftPanel() = 0;
  virtual void SetLeftPanelWidth(int width) = 0;
  virtual void ShowContentButtons(bool shown) = 0;
  // The page view: fit width (1), fit height (2), free (3).
  virtual void SetViewMode(int mode) = 0;
  // Opens page 1 of a PDF file (native path); false when it cannot be opened.
  virtual bool OpenPdfFile(const std::string& nativePath) = 0;
  virtual void SetCurrentPart(int32_t paper, int32_t part) = 0;
  virtual void FitToWidth(bool rescale) = 0;
};

// The page canvas's paper id for a content document.
inline constexpr int32_t kContentDocumentPaper = 0xFFFFFD;
