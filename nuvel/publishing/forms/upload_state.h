#pragma once
// The upload state window: the pages and annex files of the current publish with their upload
// states, three transfers with progress bars, cancel and retry of single rows or of all, and
// the publish command once everything is up.
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/forms/publish_frame.h"
#include "nuvel/publishing/message_sink.h"
#include "nuvel/publishing/uploader.h"

class TFrmUploadState : public TPublishDialogFrame {
 public:
  TFrmUploadState(publishing::TUploader& uploader, publishing::TPublishHost& host,
                  publishing::TContentPublish* publish, QWidget* parent = nullptr);
  ~TFrmUploadState() override;

  // Rebuilds the rows from the publish and its annex files.
  void RefreshList();
  plat::HWND NoticeWindow() const { return sink_->Window(); }

  QTreeWidget* lstFiles;
  QPushButton* btnClose;
  QPushButton* btnCancelAll;
  QPushButton* btnPublish;
  QPushButton* btnCancelOne;
  QPushButton* btnRetryOne;
  QPushButton* btnRetryAll;
  QMenu* popup;
  QAction* miRetry;
  QAction* miCancel;
  struct Slot {
    QLabel* label;
    QProgressBar* bar;
    int32_t tag = 0;
  };
  std::array<Slot, 3> transfers;

  void CancelSelected();
  void RetrySelected();
  void CancelAll();
  void RetryAll();
  void Publish();
  // How many times the all-uploaded message was said.
  int AllUploadedSaid() const { return allUploadedSaid_; }
  void done(int result) override;

 private:
  // A row refers to its page, or to the host's record of its annex file, never to a copy: an
  // annex's state and task are read through the host each time.
  struct Row {
    publishing::TPublishItem* item = nullptr;
    std::shared_ptr<const void> annex;
    std::string annexFile;
  };
  uint8_t State(const Row& r);
  int32_t Task(const Row& r);
  plat::LRESULT OnNotice(plat::WPARAM w, plat::LPARAM l);
  void SetStatus(int row, uint8_t state, const std::string* reason = nullptr);
  void UpdateButtons();
  int SelectedRow() const;
  void IndexTasks();
  void FreeSlot(int32_t task);
  void ReleaseNotices();

  publishing::TUploader& uploader_;
  publishing::TPublishHost& host_;
  publishing::TContentPublish* publish_;
  std::unique_ptr<publishing::TMessageSink> sink_;
  std::vector<Row> rows_;
  std::unordered_map<int32_t, int> rowOfTask_;
  bool allUploaded_ = false;
  int allUploadedSaid_ = 0;
};
