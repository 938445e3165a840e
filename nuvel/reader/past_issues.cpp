/*
 * Builds two skinned dialogs for choosing a past issue: one yields a calendar date, the other a
 * paper id reached through a list of years and a list of issues. In the second, SetPaper and
 * SetStartYear come first, then LoadYears, which lists the years, selects the latest and loads its
 * issues; clicking another year reloads them. Year rows carry their number and issue rows their
 * paper id as user data, so captions are never parsed back. The choice stays in the widgets until
 * a getter reads it.
 */
#include "nuvel/reader/past_issues.h"

#include <QCalendarWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QTableView>
#include <QTreeWidgetItem>
#include <charconv>

#include "nuvel/reader/main_form.h"
#include "nuvel/reader/paper_source.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "platform/clock.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

void LightBlue(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

TMorvexListView* ReportList(QWidget* parent, QRect at, const QString& header, int width) {
  auto* list = new TMorvexListView(parent);
  list->setGeometry(at);
  list->setColumnCount(1);
  list->setHeaderLabels({header});
  list->setColumnWidth(0, width);
  list->setRootIsDecorated(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return list;
}

// Makes the last row current as well as selected, because GetSelectedIssue demands both. An empty
// list is left alone.
void SelectLast(TMorvexListView* list) {
  const int n = list->topLevelItemCount();
  if (n == 0) return;
  QTreeWidgetItem* last = list->topLevelItem(n - 1);
  list->setCurrentItem(last);
  last->setSelected(true);
  list->scrollToItem(last);
}

}  // namespace

int CurrentYear() {
  plat::SYSTEMTIME t;
  plat::GetLocalTime(&t);
  return t.wYear;
}

// ---- the calendar

TfrmHisPaper::TfrmHisPaper(QWidget* parent) : QDialog(parent) {
  SetUpSkinnedWindow(this, Q("往期报纸"), 276, 189);
  LightBlue(this);
  auto* frame = new TCaptionStripFrame(this, Q("往期报纸"), TDragRuleKind::CloseButton);
  btnClose = frame->btnClose;
  MonthCalendar1 = new QCalendarWidget(this);
  MonthCalendar1->setGeometry(4, 26, 268, 154);
  MonthCalendar1->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  MonthCalendar1->setLocale(QLocale(QLocale::Chinese, QLocale::China));
  // Qt keeps a day column no narrower than the font's widest glyph plus margins: 40 pixels for
  // the CJK serif face that 宋体 maps to, so seven of them overran the 268 pixels and cut off the
  // last column. The days share the calendar's width instead, as do the weeks its height.
  if (auto* days = MonthCalendar1->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"))) {
    days->horizontalHeader()->setMinimumSectionSize(0);
    days->verticalHeader()->setMinimumSectionSize(0);
  }
  // The start date comes from the same platform clock as CurrentYear, not from Qt's own, so both
  // dialogs agree on today.
  plat::SYSTEMTIME t;
  plat::GetLocalTime(&t);
  MonthCalendar1->setSelectedDate(QDate(t.wYear, t.wMonth, t.wDay));
  // Activation is a double click or Enter on a day; a single click only moves the selection and
  // leaves the dialog open.
  connect(MonthCalendar1, &QCalendarWidget::activated, this, &QDialog::accept);
}

std::string TfrmHisPaper::SelectedDate() const {
  // Capital MM is the month in Qt's format; lower-case mm would mean minutes.
  return MonthCalendar1->selectedDate().toString("yyyy-MM-dd").toStdString();
}

void TfrmHisPaper::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return reject();
  QDialog::keyPressEvent(e);
}

// ---- years and issues

Tfrmhis::Tfrmhis(TPaperSource& source, QWidget* parent) : QDialog(parent), source_(source) {
  SetUpSkinnedWindow(this, Q("历史期刊"), 471, 312);
  LightBlue(this);
  new TCaptionStripFrame(this, Q("历史期刊"), TDragRuleKind::CloseButton);
  auto* years = new QLabel(Q("年份"), this);
  years->setGeometry(14, 30, 100, 18);
  auto* issues = new QLabel(Q("期数"), this);
  issues->setGeometry(150, 30, 100, 18);
  lstYear = ReportList(this, QRect(14, 50, 126, 214), Q("年份"), 100);
  lstHisItem = ReportList(this, QRect(150, 50, 306, 214), Q("期数"), 280);
  // The label above already names this column, so the header row is hidden.
  lstHisItem->setHeaderHidden(true);
  btnOk = SkinDialogButton(this, Q("确定"), 64, 27);
  btnOk->move(392, 272);
  connect(btnOk, &QAbstractButton::clicked, this, [this] { btnOkClick(); });
  // Reloading selects the last issue, and the focus moves along so that the arrow keys then walk
  // the issues.
  connect(lstYear, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    LoadIssues(item->data(0, Qt::UserRole).toInt());
    lstHisItem->setFocus();
  });
  connect(lstYear, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { LoadIssues(item->data(0, Qt::UserRole).toInt()); });
  connect(lstHisItem, &QTreeWidget::itemDoubleClicked, this, [this] { btnOkClick(); });
}

// Only stores the id and ignores the kind; rows already listed stay until LoadYears or LoadIssues
// runs again.
void Tfrmhis::SetPaper(int paperId, int) { paperId_ = paperId; }

bool Tfrmhis::SetStartYear(const std::string& yearText) {
  const int thisYear = CurrentYear();
  size_t b = yearText.find_first_not_of(" \t"), e = yearText.find_last_not_of(" \t");
  const std::string text = b == std::string::npos ? "" : yearText.substr(b, e - b + 1);
  if (text.empty()) {
    startYear_ = thisYear;
    return true;
  }
  int year = 0;
  // The whole text must be consumed: "2005年" stops after four digits and is refused, and so is a
  // number too large for an int. A minus sign does parse, which leaves "-5" to the range check
  // below.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
  if (ec != std::errc() || end != text.data() + text.size()) {
    if (OnLog) OnLog("error year " + text);
    startYear_ = thisYear;
    return false;
  }
  // The server's start year names thousands of years at worst: this year only then.
  if (year < 1900 || year > thisYear) {
    if (OnLog) OnLog("start year out of range: " + text);
    year = thisYear;
  }
  startYear_ = year;
  return true;
}

// Needs SetStartYear beforehand, since the start year is 0 until then and the loop would add a row
// for every year from there. With a start of 2020 in 2023 it adds four rows, the latest at the
// bottom.
void Tfrmhis::LoadYears() {
  lstYear->clear();
  lstHisItem->clear();
  const int thisYear = CurrentYear();
  for (int y = startYear_; y <= thisYear; ++y) {
    auto* item = new QTreeWidgetItem({QString::number(y) + Q("年")});
    item->setData(0, Qt::UserRole, y);
    lstYear->addTopLevelItem(item);
  }
  if (lstYear->topLevelItemCount() == 0) return;
  SelectLast(lstYear);
  // Selecting a row in code does not emit itemClicked, so the issues of the preselected year are
  // loaded explicitly.
  LoadIssues(lstYear->currentItem()->data(0, Qt::UserRole).toInt());
}

void Tfrmhis::LoadIssues(int year) {
  lstHisItem->clear();
  std::vector<int> ids;
  // The list was cleared beforehand, so a failed call shows no issues rather than those of the
  // former year.
  if (!source_.HistoryPaperList(paperId_, year, &ids)) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string date;
    // The result is not checked because a failure leaves the date empty, and the caption then
    // falls back to the position counted from 0: the third issue becomes "第2期".
    source_.PaperProperty(ids[i], 4, &date);
    const std::string caption = "第" + (date.empty() ? std::to_string(i) : date) + "期";
    auto* item = new QTreeWidgetItem({QString::fromStdString(caption)});
    item->setData(0, Qt::UserRole, ids[i]);
    lstHisItem->addTopLevelItem(item);
  }
  SelectLast(lstHisItem);
}

int Tfrmhis::GetSelectedIssue() const {
  QTreeWidgetItem* item = lstHisItem->currentItem();
  // An item can stay current after it has been deselected, hence the second test; without it a row
  // not highlighted would count as chosen.
  return item && item->isSelected() ? item->data(0, Qt::UserRole).toInt() : -1;
}

void Tfrmhis::btnOkClick() {
  // The OK button and a double click on an issue both end here, so the dialog is accepted only
  // with an issue selected.
  if (GetSelectedIssue() == -1) {
    ShowMessageBox(this, Q(kNoIssueChosenText), Q(kApplicationTitle), MB_ICONINFORMATION);
    return;
  }
  accept();
}

void Tfrmhis::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return reject();
  QDialog::keyPressEvent(e);
}
