#pragma once
// The page index "版面导航": the parts of the paper being read, 30 to an index page in two
// columns of 15. One label record per part; label widgets exist only for the 30 shown, so a
// paper of ten thousand parts costs ten thousand short texts.
#include <QDialog>
#include <QPoint>
#include <array>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class TPNGButton;

struct TPartLabel {
  std::string text;
  int tag = 0;  // the part number
  unsigned colour = 0;
};

// Where label i (0-based) of the index stands on its page.
QPoint PartLabelPosition(int i);
// A label's text: in reading mode the part's title when it names the part ("第…版"), else the
// number and the title; in the other modes the page number.
std::string PartLabelText(bool readingMode, int part, const std::string& title);

class TfrmPaperIndex : public QDialog {
 public:
  static constexpr int kPerPage = 30;
  static constexpr unsigned kNormal = 0x0A64B6, kHover = 0xFF6600, kCurrent = 0xFF0000;

  explicit TfrmPaperIndex(QWidget* parent = nullptr);

  // Frees the labels held; `count` empty records follow, filled with SetLabel.
  void SetPartCount(int count);
  void SetLabel(int i, std::string text);
  // True when the labels were built for this paper and part count (then only SelectPart).
  bool BuiltFor(int paperId, int count) const { return builtPaper_ == paperId && partCount_ == count; }
  void SetBuiltFor(int paperId) { builtPaper_ = paperId; }
  void ShowIndexPage(int page);
  void SelectPart(int part);
  void LabelEnter(int i);
  void LabelLeave(int i);
  void OpenPart(int i);

  int PartCount() const { return partCount_; }
  int PageCount() const { return pageCount_; }
  int Page() const { return page_; }
  int CurrentPart() const { return currentPart_; }
  const std::vector<TPartLabel>& Labels() const { return labels_; }
  // The label widget showing record i, null when that record is not on the page shown.
  QLabel* LabelWidget(int i) const;

  std::function<void(int part)> OnOpenPart;

  QLabel* lblPaperName;
  QLabel* lblPageIndex;
  TPNGButton *btnFirstPage, *btnPreviousPage, *btnNextPage, *btnLastPage;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Paint(int i);

  std::vector<TPartLabel> labels_;
  std::array<QLabel*, kPerPage> shown_{};
  // What each label widget shows now: paging sets only what changed (a style sheet or a
  // hide and show per label cost more than the texts).
  std::array<int, kPerPage> shownRecord_{};
  std::array<unsigned, kPerPage> shownColour_{};
  int partCount_ = 0, pageCount_ = 0, page_ = 0, currentPart_ = 0;
  int builtPaper_ = -1;
};
