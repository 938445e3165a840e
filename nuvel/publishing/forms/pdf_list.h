#pragma once
// The pages of the current publish in the main window's left panel: the description,
// the page count and one row per page.
#include <QLabel>
#include <QPlainTextEdit>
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

  TMorvexListView* ListView1() const { return list_; }
  QLabel* CountLabel() const { return count_; }
  QPlainTextEdit* Description() const { return description_; }
  // The caption of a row by the numbering rule ("第01版").
  QString RowCaption(const publishing::TPublishItem& item, int rows) const;

 private:
  TContentWindow& window_;
  publishing::TContentPublish* publish_ = nullptr;
  TMorvexListView* list_;
  QLabel* count_;
  QPlainTextEdit* description_;
};
