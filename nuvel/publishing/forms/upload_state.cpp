/*
 * Shows the pages and annex files of one publish as rows, follows their uploads through notices
 * sent to a message window, and lets the user cancel, retry or publish. RefreshList fills rows_
 * and the tree in the same order, so one index serves both, and IndexTasks maps a task number to
 * that index. OnNotice looks up a notice's task there, updates the row's text and moves one of
 * three progress slots. Whatever gives rows new tasks has to run IndexTasks afterwards, or their
 * notices find no row.
 */
#include "nuvel/publishing/forms/upload_state.h"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <algorithm>

#include "nuvel/publishing/publish_paths.h"

using publishing::TPublishAnnex;
using publishing::TPublishItem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A state for which PublishItemStateText has no text becomes an empty string, so the status cell
// goes blank and callers need not test an optional.
std::string StateText(uint8_t state) {
  return publishing::PublishItemStateText(state).value_or(std::string());
}

// Retry takes a row that is idle or failed; cancel one that runs.
bool CanRetry(uint8_t state) {
  return state == publishing::kItemIdle || state == publishing::kItemUploadFailed;
}
// A row in kItemQueued passes neither this test nor CanRetry, so both single-row commands stay off
// until its state changes.
bool CanCancel(uint8_t state) { return state == publishing::kItemUploading; }

}  // namespace

// publish may be null: the list then stays empty, and the commands that need a publish or a row
// return at once.
TFrmUploadState::TFrmUploadState(publishing::TUploader& uploader, publishing::TPublishHost& host,
                                 publishing::TContentPublish* publish, QWidget* parent)
    : TPublishDialogFrame(parent), uploader_(uploader), host_(host), publish_(publish) {
  setWindowTitle("上传状态");
  setFixedSize(620, 392);
  AddTitleStrip("上传状态");
  lstFiles = new QTreeWidget(this);
  lstFiles->setGeometry(10, 28, 600, 240);
  lstFiles->setColumnCount(4);
  lstFiles->setHeaderLabels({"页号", "文件名", "URL", "状态"});
  lstFiles->setRootIsDecorated(false);
  lstFiles->setUniformRowHeights(true);
  lstFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lstFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lstFiles->header()->resizeSection(0, 40);
  lstFiles->header()->resizeSection(1, 150);
  lstFiles->header()->resizeSection(2, 300);
  lstFiles->header()->resizeSection(3, 100);
  lstFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  // The slots are 24 pixels apart: labels start at y 274, 298 and 322, and the last ends at 342,
  // above the buttons at 352.
  for (int i = 0; i < 3; ++i) {
    Slot& s = transfers[static_cast<size_t>(i)];
    s.label = new QLabel(this);
    s.label->setGeometry(10, 274 + i * 24, 200, 20);
    s.bar = new QProgressBar(this);
    s.bar->setGeometry(214, 274 + i * 24, 396, 18);
    s.bar->setRange(0, 100);
    s.bar->setValue(0);
  }
  auto button = [this](const char* text, int x) {
    auto* b = new QPushButton(text, this);
    b->setGeometry(x, 352, 88, 26);
    return b;
  };
  btnCancelOne = button("单页取消", 10);
  btnRetryOne = button("单页重传", 108);
  btnCancelAll = button("全部取消", 206);
  btnRetryAll = button("全部重传", 304);
  btnPublish = button("发布", 424);
  btnClose = button("关闭", 522);
  popup = new QMenu(this);
  miRetry = popup->addAction("重试");
  miCancel = popup->addAction("取消");
  connect(btnCancelOne, &QPushButton::clicked, this, [this] { CancelSelected(); });
  connect(miCancel, &QAction::triggered, this, [this] { CancelSelected(); });
  connect(btnRetryOne, &QPushButton::clicked, this, [this] { RetrySelected(); });
  connect(miRetry, &QAction::triggered, this, [this] { RetrySelected(); });
  connect(btnCancelAll, &QPushButton::clicked, this, [this] { CancelAll(); });
  connect(btnRetryAll, &QPushButton::clicked, this, [this] { RetryAll(); });
  connect(btnPublish, &QPushButton::clicked, this, [this] { Publish(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(lstFiles, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  // Qt gives the point of a scroll area's context menu in viewport coordinates, so the viewport
  // maps it; lstFiles itself would be off by the header's height.
  connect(lstFiles, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { popup->popup(lstFiles->viewport()->mapToGlobal(p)); });
  if (parent) move(parent->geometry().center() - rect().center());

  // The sink has to exist before its window goes to the uploader. Messages other than the progress
  // message return nullopt and so reach DefWindowProc.
  sink_ = std::make_unique<publishing::TMessageSink>(
      [this](plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
        if (msg != publishing::UploadProgressMessage) return std::nullopt;
        return OnNotice(w, l);
      });
  uploader_.SetNotifyWnd(sink_->Window());
  RefreshList();
  // Starting from the present state keeps a publish that is already complete from announcing
  // itself; only a change from incomplete to complete does.
  allUploaded_ = publish_ && publish_->AllUploaded();
}

TFrmUploadState::~TFrmUploadState() { ReleaseNotices(); }

// Runs from done and again from the destructor. Members are destroyed after the destructor's body,
// so sink_ still holds its window here and the handle is given back before that window goes.
void TFrmUploadState::ReleaseNotices() {
  if (sink_) uploader_.ClearNotifyWnd(sink_->Window());
}

// QDialog's accept and reject both end in done, so either way of closing gives the handle back
// even if the object lives on.
void TFrmUploadState::done(int result) {
  ReleaseNotices();
  TPublishDialogFrame::done(result);
}

// Items and rows are pushed in pairs, pages first and annex files after them; one pushed without
// the other would shift the indexes behind it.
void TFrmUploadState::RefreshList() {
  lstFiles->clear();
  rows_.clear();
  if (!publish_) {
    IndexTasks();
    return;
  }
  QList<QTreeWidgetItem*> items;
  for (auto& item : publish_->FItems) {
    // The address the page goes to, as the upload built it.
    const std::string url =
        item->FRemotePath.empty()
            ? publishing::RemotePagePath(publish_->FTemplate.PdfAddr, publish_->FURLDir, item->FFileName)
            : item->FRemotePath;
    items.push_back(new QTreeWidgetItem(
        {QString::number(item->FPartID), Q(item->FFileName), Q(url), Q(StateText(item->FState))}));
    // The row holds a plain pointer to the page, valid only while the publish keeps that item;
    // after a change to FItems the list has to be rebuilt.
    rows_.push_back(Row{item.get(), nullptr, {}});
  }
  int annexNo = 0;
  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    items.push_back(new QTreeWidgetItem(
        {QString("广告%1").arg(annexNo++), Q(a.localFile), Q(a.remoteURL), Q(StateText(a.uploadState))}));
    rows_.push_back(Row{nullptr, a.record, a.localFile});
  });
  lstFiles->addTopLevelItems(items);
  IndexTasks();
  // clear dropped the selection, so this finds no row and turns the single-row commands off.
  UpdateButtons();
}

uint8_t TFrmUploadState::State(const Row& r) {
  if (r.item) return r.item->FState;
  uint8_t state = 0xFF;  // gone: neither retried nor cancelled
  host_.VisitAnnex(r.annex, [&](TPublishAnnex& a) { state = a.uploadState; });
  return state;
}

// 0 stands for no task, and it is also the answer for an annex that VisitAnnex does not reach;
// IndexTasks leaves such rows out.
int32_t TFrmUploadState::Task(const Row& r) {
  if (r.item) return static_cast<int32_t>(r.item->FTaskID);
  int32_t task = 0;
  host_.VisitAnnex(r.annex, [&](TPublishAnnex& a) { task = a.uploadTaskID; });
  return task;
}

void TFrmUploadState::IndexTasks() {
  rowOfTask_.clear();
  // Walking backwards lets lower rows overwrite higher ones: if rows 2 and 5 share task 7, 5 is
  // stored first and then replaced by 2.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    const int32_t task = Task(rows_[static_cast<size_t>(i)]);
    if (task != 0) rowOfTask_[task] = i;  // the first row with the task wins
  }
}

// row must be a valid index, because topLevelItem returns null for any other. An empty but
// non-null reason still adds the "原因:" prefix.
void TFrmUploadState::SetStatus(int row, uint8_t state, const std::string* reason) {
  std::string text = StateText(state);
  if (reason) text += "原因:" + *reason;
  lstFiles->topLevelItem(row)->setText(3, Q(text));
}

// Qt can keep a current item that is not selected, so both are tested. The result -1 means no row
// and has to be ruled out before rows_ is indexed.
int TFrmUploadState::SelectedRow() const {
  QTreeWidgetItem* current = lstFiles->currentItem();
  if (!current || !current->isSelected()) return -1;
  return lstFiles->indexOfTopLevelItem(current);
}

void TFrmUploadState::UpdateButtons() {
  const int row = SelectedRow();
  const uint8_t state = row >= 0 ? State(rows_[static_cast<size_t>(row)]) : 0xFF;
  const bool cancel = row >= 0 && CanCancel(state);
  const bool retry = row >= 0 && CanRetry(state);
  btnCancelOne->setEnabled(cancel);
  miCancel->setEnabled(cancel);
  btnRetryOne->setEnabled(retry);
  miRetry->setEnabled(retry);
}

// Tag 0 marks a slot as free. A task that never got a slot matches none, so the call then changes
// nothing.
void TFrmUploadState::FreeSlot(int32_t task) {
  for (Slot& s : transfers) {
    if (s.tag != task) continue;
    s.label->clear();
    s.tag = 0;
    s.bar->setValue(0);
  }
}

// Each path returns 0 rather than nothing, so the sink counts the message as handled. A notice
// whose task has no row is dropped.
plat::LRESULT TFrmUploadState::OnNotice(plat::WPARAM w, plat::LPARAM l) {
  if (!publish_) return 0;
  const publishing::TUploadNotice n = publishing::TUploadNotice::Decode(w, l);
  // The wrapper has handed the notice to the publish already.
  const bool final = uploader_.LastFinal();
  const auto found = rowOfTask_.find(n.task);
  if (found == rowOfTask_.end()) return 0;
  const int row = found->second;
  const Row& r = rows_[static_cast<size_t>(row)];
  // The meaning of the notice's value depends on its state: an error code here, the progress in
  // the uploading case below.
  if (n.state == publishing::kItemUploadFailed) {
    const std::string reason =
        publishing::UploadErrorText(static_cast<uint8_t>(n.value)).value_or(std::string());
    SetStatus(row, n.state, &reason);
  } else {
    SetStatus(row, n.state);
  }
  // The buttons depend on the selected row alone, so notices for other rows leave them as they
  // are.
  if (row == SelectedRow()) UpdateButtons();

  switch (n.state) {
    case publishing::kItemIdle:
    case publishing::kItemUploaded: {
      FreeSlot(n.task);
      // Moves the list on by one step; QScrollBar holds the value at its maximum, so at the end
      // nothing moves.
      lstFiles->verticalScrollBar()->setValue(lstFiles->verticalScrollBar()->value() + 1);
      const bool all = publish_->AllUploaded();
      // Said when the last piece arrives, not again at every later notice.
      if (all && !allUploaded_) {
        ++allUploadedSaid_;
        host_.MessageBox("该报刊已经全部上传完毕，需要“发布”之后才能被读者浏览",
                         publishing::MessageIcon::Information);
      }
      // Storing false as well arms the message again: if the publish becomes incomplete, its next
      // completion is announced once more.
      allUploaded_ = all;
      break;
    }
    case publishing::kItemUploading: {
      // With three transfers shown, a fourth finds no slot and only its row text changes. Once a
      // slot is freed, its next progress notice takes it.
      Slot* slot = nullptr;
      for (Slot& s : transfers)
        if (s.tag == n.task) slot = &s;
      // A transfer without a place takes the first free one, also one that waited for it.
      if (!slot) {
        for (Slot& s : transfers) {
          if (s.tag == 0) {
            slot = &s;
            break;
          }
        }
        if (slot) {
          slot->tag = n.task;
          slot->label->setText(
              Q(r.item ? r.item->FFileName : std::string(publishing::FileNamePart(r.annexFile))));
        }
      }
      // Clamping in 64 bits before the cast keeps a large value from wrapping: 250 shows as 100
      // and -5 as 0.
      if (slot) slot->bar->setValue(static_cast<int>(std::clamp<int64_t>(n.value, 0, 100)));
      break;
    }
    case publishing::kItemUploadFailed:
      // A failure the uploader retries keeps its place; the last one lets it go.
      if (final) FreeSlot(n.task);
      break;
    default:
      break;
  }
  return 0;
}

void TFrmUploadState::CancelSelected() {
  const int row = SelectedRow();
  // The state is read again because it may have changed since the buttons were last set.
  if (row < 0 || !CanCancel(State(rows_[static_cast<size_t>(row)]))) return;
  const int32_t task = Task(rows_[static_cast<size_t>(row)]);
  uploader_.CancelTask(task);
  uploader_.DeleteTask(task);
}

void TFrmUploadState::RetrySelected() {
  const int row = SelectedRow();
  if (row < 0 || !publish_) return;
  // A copy keeps its own share of the annex record, so r stays valid even if rows_ is rebuilt
  // before the method ends.
  const Row r = rows_[static_cast<size_t>(row)];
  if (!CanRetry(State(r))) return;
  // The old task goes first: left in the uploader, a restart of it would upload the file twice.
  if (const int32_t old = Task(r); old != 0) {
    uploader_.CancelTask(old);
    uploader_.DeleteTask(old);
    FreeSlot(old);
  }
  if (r.item) {
    r.item->FState = publishing::kItemIdle;
    publish_->UploadItem(*r.item);
    // The page is marked queued only if the upload gave it a task; a queued row without one could
    // be neither retried nor cancelled.
    if (r.item->FTaskID != 0) r.item->FState = publishing::kItemQueued;
  } else {
    host_.VisitAnnex(r.annex, [&](TPublishAnnex& a) {
      a.uploadState = publishing::kItemIdle;
      publish_->UploadAnnex(a);
    });
  }
  SetStatus(row, State(r));
  // OnNotice must compare the next completion with the state after this retry, and without
  // IndexTasks the new task's notices would be dropped.
  allUploaded_ = publish_->AllUploaded();
  IndexTasks();
  UpdateButtons();
}

void TFrmUploadState::CancelAll() {
  if (!publish_) return;
  publish_->CancelAll();
}

// Uploading everything can give rows new tasks, so the list and the task index are rebuilt as a
// whole, which also drops the selection.
void TFrmUploadState::RetryAll() {
  if (!publish_) return;
  publish_->UploadAll();
  RefreshList();
  allUploaded_ = publish_->AllUploaded();
}

void TFrmUploadState::Publish() {
  if (!publish_) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  publish_->PublishToReaders();
  QApplication::restoreOverrideCursor();
  // Publishing can change the states, so each text is read afresh, replacing any failure reason
  // shown. The rows themselves stay, and with them the selection.
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) SetStatus(i, State(rows_[static_cast<size_t>(i)]));
  UpdateButtons();
}
