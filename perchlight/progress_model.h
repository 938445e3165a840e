#pragma once
// The progress dialogs of the download tasks as plain data: which task has a dialog, the last
// status of each, what each dialog shows and what its buttons do. It lives on the tray's UI
// thread alone; reports reach it from the delivery thread in batches. A dialog's widgets are made
// only when it is first shown, so the hidden dialogs of remembered tasks cost no windows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "perchlight/tray_menu.h"
#include "perchlight/tray_requests.h"

namespace perchlight {

enum class ProgressState { Saving = 2, Finished = 3, Retry = 4, Start = 5 };

inline constexpr int kButtonAction = 1000, kButtonCancel = 1001, kButtonFolder = 1002;

// What a dialog shows, texts in the system code page.
struct ProgressLook {
  std::string title, stateLabel, fileLine, timeLine, targetLine, rateLine;
  std::string actionButton, folderButton, cancelButton;
  int percent = 0;
  bool finished = false;  // the animation gives way to the "done" label and icon
  bool animating = true;
};
ProgressLook InitialLook();

class TaskProgress;

// The widgets of one dialog.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Shows the dialog: restored, on top, centred.
  virtual void Show() = 0;
  virtual void Update(const ProgressLook& look) = 0;
  virtual bool AutoCloseTicked() const = 0;
};

// What the dialogs need of the tray around them.
class ProgressHost {
 public:
  virtual ~ProgressHost() = default;
  // A task command (4/x) through SendCommand2; its result.
  virtual int SendCommand(const std::vector<uint8_t>& record) = 0;
  virtual void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) = 0;
  virtual void ShellOpen(const char* verb, const std::string& path) = 0;
  virtual bool ReadAutoClose() = 0;
  virtual void SaveAutoClose(bool ticked) = 0;
  // download\closeoncomplete.
  virtual bool CloseOnComplete() = 0;
  // The folder of the tray's own file, where its self-update downloads land.
  virtual std::string OwnFolder() = 0;
  // Widgets for a dialog that is shown for the first time; null leaves it without.
  virtual std::unique_ptr<ProgressView> MakeView(TaskProgress& dialog) = 0;
};

// One task's dialog.
class TaskProgress {
 public:
  TaskProgress(uint32_t task, bool autoClose);
  uint32_t Task() const { return task_; }
  ProgressState State() const { return state_; }
  const ProgressLook& Look() const {
    SettleLook();
    return look_;
  }
  const std::string& FileName() const { return fileName_; }
  const std::string& Folder() const { return folder_; }
  // The report's path names a folder (a torrent's), which holds the task's files.
  bool PathIsFolder() const { return pathIsFolder_; }
  // The dialog's window in the sense of its owner: it exists until the dialog is hidden away or
  // closed, whether or not its widgets were made.
  bool HasWindow() const { return hasWindow_; }
  bool Shown() const { return view_ != nullptr; }
  bool AutoClose() const;
  void SetAutoCloseForTest(bool ticked) { autoClose_ = ticked; }

 private:
  friend class ProgressRegistry;
  // `pausedSeconds`: how long the task stood paused, which its figures leave out.
  void Refresh(const uint8_t* record, size_t size, std::mt19937& random, int64_t pausedSeconds);
  // Makes the texts the last report left pending.
  void SettleLook() const;
  void Redraw();

  uint32_t task_;
  ProgressState state_ = ProgressState::Saving;
  std::string fileName_, folder_;
  // The path the target line and folder were last made from; a report with the same path
  // leaves both as they are.
  std::string path_;
  bool pathKnown_ = false, pathIsFolder_ = false;
  bool autoClose_ = false, hasWindow_ = true;
  // The numbers of the last report behind the lines that change with every report. A dialog
  // without widgets makes those lines only when they are looked at, not for each report.
  struct Figures {
    char address[16] = {};  // the peer shown, or empty for none
    uint8_t addressLength = 0;
    int32_t percent = 0, rate = 0, eta = 0, elapsed = 0;
    uint32_t done = 0, missing = 0;
    bool finished = false, timeKnown = false, sizeKnown = false;
  };
  Figures figures_;
  mutable bool lookPending_ = false;
  mutable ProgressLook look_;
  std::unique_ptr<ProgressView> view_;
};

// The self-update download test: "rivloupdate", one optional "(...)", then ".exe", ".riv" or
// ".get", a name over 14 characters, in the tray's own folder.
bool IsOwnUpdateDownload(std::string_view path, std::string_view ownFolder);

class ProgressRegistry {
 public:
  explicit ProgressRegistry(ProgressHost& host);
  ~ProgressRegistry();

  // Requests 14 (shown) and 20 (hidden): a dialog only for a task that has none.
  void Open(uint32_t task, bool shown);
  // A task of the tray menu: restores, re-creates or creates a shown dialog.
  void OpenFromMenu(uint32_t task);
  // A status report (at least 641 bytes; peer entries behind it).
  void Update(const uint8_t* record, size_t size);
  // A removal report.
  void Close(const uint8_t* record, size_t size);
  // The dialog's buttons and its system close.
  void Button(uint32_t task, int id);
  void SystemClose(uint32_t task);

  // The tasks the tray menu lists; finished ones are dropped while close-on-complete is on.
  std::vector<TaskEntry> MenuTasks();

  // For tests and the benchmark.
  bool HasEntry(uint32_t task) const { return entries_.count(task) != 0; }
  TaskProgress* Dialog(uint32_t task) const;
  bool HasCopy(uint32_t task) const;
  bool Announced(uint32_t task) const { return announced_.count(task) != 0; }
  bool Closed(uint32_t task) const { return closed_.count(task) != 0; }
  size_t ShownDialogs() const;

 private:
  std::unique_ptr<TaskProgress> Create(uint32_t task, bool shown);
  void ShowDialog(TaskProgress& d);
  void Finish(TaskProgress& d);
  // Ends the dialog and clears its entry's object; the entry stays.
  void Free(uint32_t task);
  void Cancel(TaskProgress& d);
  void DestroyWindow(TaskProgress& d);
  // Where the task's files are: what its balloons name and its open button opens.
  std::string PlaceOfFiles(const TaskProgress& d) const;

  // A task's dialog (null once freed) and the first 641 bytes of its last report (empty for none),
  // together so a report costs one look-up.
  struct Entry {
    std::unique_ptr<TaskProgress> dialog;
    std::vector<uint8_t> copy;
    // The time the task stood paused as its reports said, in clock ticks.
    uint64_t pausedMs = 0;
    uint32_t pausedSince = 0;  // 0 while it runs
    void NotePause(bool paused, uint32_t now);
    int64_t PausedSeconds(uint32_t now) const;
  };
  // A completion balloon that waits for the files of its folder.
  struct DueBalloon {
    std::string folder;
    uint32_t since;
  };
  static constexpr uint32_t kFilesWaitMs = 10000;
  void ShowDueBalloons(uint32_t now);

  ProgressHost& host_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::set<uint32_t> announced_, closed_;
  std::vector<DueBalloon> dueBalloons_;
  std::mt19937 random_;
};

}  // namespace perchlight
