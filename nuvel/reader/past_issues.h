#pragma once
// The two pickers of past issues: the calendar "往期报纸" for newspapers and the list of years
// and issues "历史期刊" for the other kinds.
#include <QDialog>
#include <functional>
#include <string>

class QCalendarWidget;
class TMorvexListView;
class TPNGButton;
class TPaperSource;

class TfrmHisPaper : public QDialog {
 public:
  explicit TfrmHisPaper(QWidget* parent = nullptr);
  // "yyyy-mm-dd" of the calendar's date.
  std::string SelectedDate() const;

  QCalendarWidget* MonthCalendar1;
  TPNGButton* btnClose;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class Tfrmhis : public QDialog {
 public:
  explicit Tfrmhis(TPaperSource& source, QWidget* parent = nullptr);

  void SetPaper(int paperId, int kind);
  // The first year listed: the number in the text, this year when it is empty. A text that is
  // no number, or a year before 1900 or after this one, gives this year and a log line; false
  // for a text that is no number.
  bool SetStartYear(const std::string& yearText);
  int StartYear() const { return startYear_; }
  void LoadYears();
  void LoadIssues(int year);
  // The paper id of the selected issue, -1 when none.
  int GetSelectedIssue() const;
  void btnOkClick();

  std::function<void(const std::string&)> OnLog;

  TMorvexListView* lstYear;
  TMorvexListView* lstHisItem;
  TPNGButton* btnOk;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  TPaperSource& source_;
  int paperId_ = -1;
  int startYear_ = 0;
};

inline constexpr char kNoIssueChosenText[] = "你还未选择任何一期的历史期刊";
// This year by the platform's local time.
int CurrentYear();
