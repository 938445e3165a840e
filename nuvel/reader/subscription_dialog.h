#pragma once
// The subscription dialog "订阅管理": the papers or the magazines of the catalogue, 20 a page,
// and the subscription list (at most 10) to arrange; OK writes "Subscribes.dat".
#include <QDialog>
#include <string>

#include "nuvel/keydeal/KeyDealU.h"

class QLabel;
class QTreeWidgetItem;
class TMorvexListView;
class TPNGButton;
class TPaperSource;

class TfrmProgram : public QDialog {
 public:
  static constexpr int kListPage = 20;

  // `hotKeys`: the reader's table for the dialog's keys (none: Esc only).
  TfrmProgram(TPaperSource& source, std::string subscribesFile,
              const KeyDealU::THotKeyTable* hotKeys = nullptr, QWidget* parent = nullptr);

  void FillList(int page, int kind);
  void UpdatePager(int page, int kind);
  void ViewMagazines(bool on);
  void AddProgram();
  void DeleteProgram();
  void MoveUp();
  void MoveDown();
  void btnFirstPageClick();
  void btnPreviousPageClick();
  void btnNextPageClick();
  void btnLastPageClick();
  void btnOkClick();
  // The ids of the subscription list, in its order.
  std::vector<int> ProgramIds() const;
  bool ViewingMagazines() const { return viewMagazines_; }
  int PaperPage() const { return paperPage_; }
  int MagazinePage() const { return magazinePage_; }

  TMorvexListView *lsvPaper, *lsvMagazine, *lsvProgram;
  TPNGButton *btnAddProgram, *btnDeleteProgram, *btnUp, *btnDown, *btnOk, *btnCancel;
  TPNGButton *btnViewPaper, *btnViewMagazine;
  TPNGButton *btnFirstPage, *btnPreviousPage, *btnNextPage, *btnLastPage;
  QLabel* lblPageIndex;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  TMorvexListView* Visible() const { return viewMagazines_ ? lsvMagazine : lsvPaper; }
  int& VisiblePage() { return viewMagazines_ ? magazinePage_ : paperPage_; }
  int VisibleKind() const { return viewMagazines_ ? 2 : 1; }
  int PageCountOf(int kind);
  void ReadSubscriptions();

  TPaperSource& source_;
  std::string subscribesFile_;
  const KeyDealU::THotKeyTable* hotKeys_;
  bool viewMagazines_ = false;
  int paperPage_ = 1, magazinePage_ = 1;
};

inline constexpr char kProgramFullText[] = "订阅箱中的报刊最多只能为10份。";
