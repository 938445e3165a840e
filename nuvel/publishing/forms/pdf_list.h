#pragma once
// The pages of the current publish in the main window's left panel: the description,
// the page count and one row per page.
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/widgets/morvex_list_view.h"

class TContentWindow;

class TfrmPdfList : public QWidget {
 public:
  TfrmPdfList(TContentWindow& window, QWidget* parent = nullptr);

  // The publish the list shows; none empties it.
  void LoadFromPublish(publishing::TContentPublish* publish);
  void RefreshCaption();
  // Opens the selected row's page in the page view.
  void miOpenClick();
  // Opens the page of a row; false when its file is not there.
  bool OpenRow(int row);
  void miDeleteClick();
  void miMoveUpClick() { MoveSelected(-1); }
  void miMoveDownClick() { MoveSelected(+1); }
  // Starts editing the selected row's title.
  void miChangeClick();
  // The edited text of a row becomes its page's title; false (the old title kept, a message
  // said) when it is too long for the file or has characters the file cannot hold.
  bool ListView1Edited(QTreeWidgetItem* row, const QString& text);
  // Sorts the rows by caption once, Chinese order, equal captions keeping their order.
  void btnSortClick();
  QMenu* PopupMenu1() const { return popup_; }
  // Enables the menu's commands as a selected row allows.
  void PopupMenu1Popup();
  QPushButton* SortButton() const { return sort_; }

  TMorvexListView* ListView1() const { return list_; }
  QLabel* CountLabel() const { return count_; }
  QPlainTextEdit* Description() const { return description_; }
  // The caption of a row by the numbering rule ("第01版").
  QString RowCaption(const publishing::TPublishItem& item, int rows) const;
  // Shown when a title cannot be kept.
  std::function<void(const QString&)> ShowMessage;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static publishing::TPublishItem* ItemOf(const QTreeWidgetItem* row);
  void MoveSelected(int step);
  // The publish's items follow the rows, numbered 1..n; captions and count renewed.
  void ApplyRowOrder();
  void RefreshCount();
  void FitColumns();

  TContentWindow& window_;
  publishing::TContentPublish* publish_ = nullptr;
  TMorvexListView* list_;
  QLabel* count_;
  QPlainTextEdit* description_;
  QPushButton* sort_;
  QMenu* popup_;
  bool editing_ = false;
};
