#pragma once
// The paper list of the content navigation window: a page of 15 entries of one kind (1
// newspapers, 2 magazines, 3 the subscribed ones) with paging and subscribing. The page's
// arithmetic and rows are a plain class; the frame shows them.
#include <QSize>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "nuvel/reader/paper_source.h"

class QLabel;
class QMenu;
class QTreeWidgetItem;
class TMorvexListView;
class TPaperListItem;
class TPNGButton;

struct TPaperListRow {
  std::string number, name, provider, date, status;
  bool marked = false;
  int paperId = -1;
};

class TPaperListLogic {
 public:
  static constexpr int kPageSize = 15;

  TPaperListLogic(TPaperSource& source, std::string subscribesFile)
      : source_(source), subscribesFile_(std::move(subscribesFile)) {}

  std::function<bool()> LoggedIn;
  std::function<int()> CurrentPaper;  // -1 when none
  bool english = false;

  void LoadSubscriptions();
  void ShowList(int kind);
  // False when the page is out of range and the rows were left as they were.
  bool FillPage(int page, int kind);
  int PageCount() const;

  int Kind() const { return kind_; }
  int Page() const { return page_; }
  int PaperCount() const { return paperCount_; }
  int TotalCount() const { return totalCount_; }
  int MagazineCount() const { return magazineCount_; }
  const std::vector<std::string>& Subscriptions() const { return subscriptions_; }
  const std::vector<TPaperListRow>& Rows() const { return rows_; }
  int Selected() const { return selected_; }
  void Select(int row) { selected_ = row >= 0 && row < static_cast<int>(rows_.size()) ? row : -1; }
  const std::string& PageLabel() const { return pageLabel_; }
  bool FirstEnabled() const { return first_; }
  bool PreviousEnabled() const { return first_; }
  bool NextEnabled() const { return next_; }
  bool LastEnabled() const { return next_; }
  // The last fill found nothing readable in a range that was not empty.
  bool ReadFailed() const { return readFailed_; }
  // Marks the row's entry without a refill.
  void Mark(int row) {
    if (row >= 0 && row < static_cast<int>(rows_.size())) rows_[row].marked = true;
  }

 private:
  void UpdatePageLabel();
  bool Subscribed(int paperId) const;

  TPaperSource& source_;
  std::string subscribesFile_;
  int kind_ = 1, page_ = 0, paperCount_ = 0, totalCount_ = 0, magazineCount_ = 0;
  std::vector<std::string> subscriptions_;
  std::vector<int> subscribedIds_;  // the lines that are numbers, parsed once per load
  std::vector<int> pageIndexes_;
  std::vector<TPaperListRow> rows_;
  int selected_ = -1;
  std::string pageLabel_;
  bool first_ = false, next_ = false, readFailed_ = false;
};

class TfrmePaperLst : public QWidget {
 public:
  TfrmePaperLst(TPaperSource& source, std::string subscribesFile, QWidget* parent = nullptr);

  TPaperListLogic& Logic() { return logic_; }
  void ShowList(int kind);
  void FillPage(int page, int kind);
  // Subscribes to or unsubscribes from the selected entry, with its message box.
  void BookSelected();
  // Opens the selected paper through OnOpenPaper (false while a page is awaited).
  void OpenSelected();
  void btnFirstPageClick();
  void btnPreviousPageClick();
  void btnNextPageClick();
  void btnLastPageClick();
  // The subscription dialog (modal); on OK the subscribed view again.
  void btnSetClick();

  // Asked before an entry opens: true while a page the user asked for is awaited.
  std::function<bool()> Waiting;
  std::function<void(int paperId)> OnOpenPaper;
  // The subscription dialog run modally; true on OK. Unset: the real dialog.
  std::function<bool()> RunSubscriptionDialog;

  TMorvexListView* LstPaperName;
  QLabel* lblPageIndex;
  TPNGButton *btnFirstPage, *btnPreviousPage, *btnNextPage, *btnLastPage, *btnBook, *btnSet;
  QMenu* pmList;

 protected:
  void changeEvent(QEvent* e) override;

 private:
  static constexpr int kSelectFirst = 0, kSelectLast = 1;
  void FillPage(int page, int kind, int select);
  void Show();
  void Selected();
  TPaperSource& source_;
  std::string subscribesFile_;
  TPaperListLogic logic_;
  bool showing_ = false;
  QSize rowSize_;                       // of one row, invalid until measured
  std::vector<TPaperListItem*> items_;  // the list's items, one per row shown
  int viewSelected_ = -1;               // the row the list shows selected
};

inline constexpr char kPaperListReadFailedText[] = "从网络获取报刊列表失败,请稍候再试";
