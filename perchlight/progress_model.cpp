#include "perchlight/progress_model.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "perchlight/engine_link.h"
#include "perchlight/progress_texts.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

namespace st = hawser::status;

// The dialog's fixed texts in the system code page, converted once each.
#define GBK(utf8)                                                    \
  ([]() -> const std::string& {                                      \
    static const std::string converted = plat::Utf8ToGbkLossy(utf8); \
    return converted;                                                \
  }())

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Position just behind the last separator of a GBK path (trail bytes are never separators).
size_t AfterLastSeparator(std::string_view path) {
  size_t after = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i])) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    if (IsSeparator(path[i])) after = i + 1;
  }
  return after;
}

// The text of a fixed slot without copying it.
std::string_view FieldView(const uint8_t* r, size_t at, size_t size) {
  const uint8_t* slot = r + at;
  const void* nul = std::memchr(slot, 0, size);
  return {reinterpret_cast<const char*>(slot),
          nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - slot) : size};
}

std::string Field(const uint8_t* r, size_t at, size_t size) { return std::string(FieldView(r, at, size)); }

// "a.b.c.d" into `out` (16 bytes); its length.
size_t DottedAddress(const uint8_t* e, char* out) {
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) out[n++] = '.';
    unsigned b = e[i];
    if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
    out[n++] = static_cast<char>('0' + b % 10);
  }
  return n;
}

std::vector<uint8_t> TaskCommand(uint32_t command, uint32_t task) { return TaskControlRecord(command, task); }

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<uint8_t>(text[i])) != std::tolower(static_cast<uint8_t>(prefix[i])))
      return false;
  return true;
}

struct FolderLook {
  size_t entries = 0;    // 0, 1, or 2 for more
  std::string onlyFile;  // the one entry when it is a file
};

// What `folder` holds: nothing, one file (by name) or more. The report of a finished download
// comes just before its files leave their partial names: a partial name counts as the name it is
// about to take.
FolderLook OnlyFileIn(const std::string& folder) {
  FolderLook look;
  plat::WIN32_FIND_DATA data;
  plat::HFIND find = plat::FindFirstFile(folder + "*", data);
  if (!find) return look;
  do {
    if (data.cFileName == "." || data.cFileName == "..") continue;
    if (++look.entries > 1 || (data.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
      look.onlyFile.clear();
      break;
    }
    look.onlyFile = data.cFileName;
  } while (plat::FindNextFile(find, data));
  plat::FindClose(find);
  std::string& only = look.onlyFile;
  const std::string_view partial = hawser::kPartialSuffix;
  if (only.size() > partial.size() && std::string_view(only).substr(only.size() - partial.size()) == partial)
    only.resize(only.size() - partial.size());
  return look;
}

}  // namespace

ProgressLook InitialLook() {
  ProgressLook l;
  l.title = GBK("文件下载");
  l.stateLabel = GBK("正在保存:");
  l.fileLine = GBK("文件名:         来自: Internet");
  l.timeLine = GBK("估计剩余时间:    未知(已复制 0 字节，文件大小未知)");
  l.targetLine = GBK("下载到：         正在获取...");
  l.rateLine = GBK("传输速度：       未知");
  l.actionButton = GBK("暂停(&P)");
  l.folderButton = GBK("隐藏此窗口(&H)");
  l.cancelButton = GBK("取消");
  return l;
}

bool IsOwnUpdateDownload(std::string_view path, std::string_view ownFolder) {
  size_t after = AfterLastSeparator(path);
  std::string_view name = path.substr(after), folder = path.substr(0, after);
  if (name.size() <= 14 || !StartsNoCase(name, "rivloupdate")) return false;
  std::string_view rest = name.substr(11);
  if (!rest.empty() && rest[0] == '(') {
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return false;
    rest = rest.substr(close + 1);
  }
  if (rest.size() < 4) return false;
  if (!StartsNoCase(rest, ".exe") && !StartsNoCase(rest, ".riv") && !StartsNoCase(rest, ".get")) return false;
  // Both folders end in a separator; '/' and '\' are one.
  if (folder.size() != ownFolder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    char a = folder[i], b = ownFolder[i];
    if (IsSeparator(a) && IsSeparator(b)) continue;
    if (std::tolower(static_cast<uint8_t>(a)) != std::tolower(static_cast<uint8_t>(b))) return false;
  }
  return true;
}

TaskProgress::TaskProgress(uint32_t task, bool autoClose)
    : task_(task), autoClose_(autoClose), look_(InitialLook()) {}

bool TaskProgress::AutoClose() const { return view_ ? view_->AutoCloseTicked() : autoClose_; }

void TaskProgress::Redraw() {
  if (!view_) return;
  SettleLook();
  view_->Update(look_);
}

// Runs for every report of a task with a window. The state, names and buttons follow at once;
// what only the path decides is made again only when the path changes; the lines made from the
// report's numbers wait for SettleLook, which the widgets call at once and a hidden dialog only
// when it is looked at or shown.
void TaskProgress::Refresh(const uint8_t* r, size_t size, std::mt19937& random, int64_t pausedSeconds) {
  if (!hasWindow_ || size < st::kSize) return;
  std::string_view kind = FieldView(r, st::kKind, st::kKindSize);
  auto rate = static_cast<int32_t>(hawser::GetLE32(r + st::kRecvRate));
  uint32_t peers = hawser::GetLE32(r + st::kPeerCount);
  // A paused task is offered a start: its last second's bytes are no reason to offer a pause.
  const bool paused = hawser::GetLE32(r + st::kRunState) == st::kShowPaused;
  if (kind == "finished" || kind == "upload")
    state_ = ProgressState::Finished;
  else if (rate > 0 && !paused)
    state_ = ProgressState::Saving;
  else if (paused || peers > 0 || kind != "http")
    state_ = ProgressState::Start;
  else
    state_ = ProgressState::Retry;

  fileName_.assign(FieldView(r, st::kFileName, st::kSlotSize));
  // Only the entries the bytes in hand hold: a kept copy has room for one.
  uint32_t held = static_cast<uint32_t>((size - st::kPeers) / st::kPeerEntrySize);
  uint32_t usable = std::min(peers, held);
  figures_.addressLength = 0;
  if (usable > 0) {
    const uint8_t* e = r + st::kPeers + st::kPeerEntrySize * (random() % usable);
    figures_.addressLength = static_cast<uint8_t>(DottedAddress(e, figures_.address));
  }

  std::string_view path = FieldView(r, st::kFolder, st::kSlotSize);
  if (!pathKnown_ || path != path_) {
    path_.assign(path);
    pathKnown_ = true;
    // The records may keep the Windows form (a task re-created after a restart does); the user
    // reads the path as the platform writes it, and so do the balloons made from the folder.
    const std::string shown = PathAsShown(path);
    look_.targetLine.assign(GBK("下载到:        ")).append(shown);
    folder_.assign(shown, 0, AfterLastSeparator(shown));
    pathIsFolder_ = !shown.empty() && IsSeparator(shown.back());
    // A task without a path has no folder; a lone separator would be all its balloons say.
    if (!shown.empty() && (folder_.empty() || !IsSeparator(folder_.back()))) folder_ += '/';
  }

  switch (state_) {
    case ProgressState::Saving:
      look_.stateLabel = GBK("正在保存:");
      look_.actionButton = GBK("暂停(&P)");
      break;
    case ProgressState::Retry:
      look_.actionButton = GBK("重试(&R)");
      break;
    case ProgressState::Start:
      look_.actionButton = GBK("开始(&S)");
      break;
    case ProgressState::Finished:
      look_.stateLabel = GBK("已保存:");
      look_.actionButton = GBK("打开(&O)");
      look_.folderButton = GBK("打开文件夹(&F)");
      look_.cancelButton = GBK("关闭(&C)");
      look_.animating = false;
      look_.finished = true;
      break;
  }
  auto percent = static_cast<int32_t>(hawser::GetLE32(r + st::kPercent));
  look_.percent = state_ == ProgressState::Finished ? 100 : std::clamp(percent, 0, 100);
  figures_.percent = percent;
  figures_.rate = rate;
  figures_.eta = static_cast<int32_t>(hawser::GetLE32(r + st::kEta));
  // The engine counts the time since the task began; the time it stood paused is no part of
  // how long the download took.
  const auto elapsed = static_cast<int32_t>(hawser::GetLE32(r + st::kElapsed));
  figures_.elapsed = elapsed < 0 ? elapsed : std::max<int64_t>(0, int64_t{elapsed} - pausedSeconds);
  figures_.done = hawser::GetLE32(r + st::kBytesReceived);
  figures_.missing = hawser::GetLE32(r + st::kMissing);
  figures_.finished = state_ == ProgressState::Finished;
  // A time left means something only while bytes arrive: not for a task paused (its last
  // estimate stays in the record for a while), nor for one whose source never answered.
  figures_.timeKnown = rate > 0 && !paused;
  // A source that never answered leaves the record's figures at zero: no size is known then.
  // A file known to be empty is done (100 %).
  figures_.sizeKnown = !(figures_.done == 0 && figures_.missing == 0 && percent != 100);
  lookPending_ = true;
  Redraw();
}

// The lines of the last report: file and peer, title, time and sizes, rate.
void TaskProgress::SettleLook() const {
  if (!lookPending_) return;
  lookPending_ = false;
  const Figures& f = figures_;
  std::string_view address =
      f.addressLength ? std::string_view(f.address, f.addressLength) : std::string_view(GBK("未知地址"));
  look_.fileLine.assign(fileName_).append(GBK(" 来自: http://")).append(address).append("/..");

  bool finished = f.finished;
  if (finished) {
    look_.title = GBK("下载完毕");
  } else {
    char t[16];
    char* end = std::to_chars(t, t + sizeof t, f.percent).ptr;
    look_.title.assign(GBK("已完成")).append(t, end).append("% (").append(fileName_).append(")");
  }

  uint32_t done = f.done, missing = f.missing;
  bool unknown = missing == 0xFFFFFFFFu || done == 0xFFFFFFFFu;
  std::string totalText = unknown || !f.sizeKnown ? GBK("未知") : FormatSize(uint64_t{done} + missing);
  if (finished) {
    look_.timeLine.assign(GBK("下载:          "))
        .append(totalText)
        .append(GBK("(总共"))
        .append(FormatDuration(f.elapsed))
        .append(")");
  } else {
    look_.timeLine.assign(GBK("估计剩余时间:  "))
        .append(FormatDuration(f.timeKnown ? f.eta : -1))
        .append(GBK("(已复制 "))
        .append(unknown ? GBK("未知") : FormatSize(done))
        .append(GBK(", 共 "))
        .append(totalText)
        .append(")");
  }
  look_.rateLine.assign(GBK("传输速度:      ")).append(FormatRate(f.rate));
}

ProgressRegistry::ProgressRegistry(ProgressHost& host) : host_(host), random_(std::random_device{}()) {}

ProgressRegistry::~ProgressRegistry() = default;

TaskProgress* ProgressRegistry::Dialog(uint32_t task) const {
  auto it = entries_.find(task);
  return it == entries_.end() ? nullptr : it->second.dialog.get();
}

bool ProgressRegistry::HasCopy(uint32_t task) const {
  auto it = entries_.find(task);
  return it != entries_.end() && !it->second.copy.empty();
}

size_t ProgressRegistry::ShownDialogs() const {
  size_t n = 0;
  for (const auto& [task, e] : entries_) n += e.dialog && e.dialog->Shown();
  return n;
}

std::unique_ptr<TaskProgress> ProgressRegistry::Create(uint32_t task, bool shown) {
  auto d = std::make_unique<TaskProgress>(task, host_.ReadAutoClose());
  if (shown) ShowDialog(*d);
  return d;
}

void ProgressRegistry::ShowDialog(TaskProgress& d) {
  if (!d.view_) {
    d.view_ = host_.MakeView(d);
    if (d.view_) d.view_->Update(d.Look());
  }
  if (d.view_) d.view_->Show();
}

void ProgressRegistry::Open(uint32_t task, bool shown) {
  if (task == 0) return;
  auto& slot = entries_[task].dialog;
  if (slot) return;
  slot = Create(task, shown);
}

void ProgressRegistry::OpenFromMenu(uint32_t task) {
  if (task == 0) return;
  Entry& entry = entries_[task];
  auto& slot = entry.dialog;
  if (slot && slot->HasWindow())
    ShowDialog(*slot);
  else
    slot = Create(task, true);
  if (entry.copy.empty()) return;
  const uint8_t* r = entry.copy.data();
  TaskProgress& d = *slot;
  d.SettleLook();  // the pending lines belong to the report, not to the name set here
  d.fileName_ = Field(r, st::kFileName, st::kSlotSize);
  std::string path = PathAsShown(FieldView(r, st::kFolder, st::kSlotSize));
  d.folder_ = path.substr(0, AfterLastSeparator(path));
  d.pathIsFolder_ = !path.empty() && IsSeparator(path.back());
  d.pathKnown_ = false;  // the folder was set here, not from the path
  if (static_cast<int32_t>(hawser::GetLE32(r + st::kPercent)) == 100) {
    // Refresh may finish and free the dialog; work on a copy of the bytes.
    std::vector<uint8_t> bytes = entry.copy;
    d.Refresh(bytes.data(), bytes.size(), random_, entry.PausedSeconds(plat::GetTickCount()));
    if (d.State() == ProgressState::Finished) Finish(d);
  }
}

void ProgressRegistry::Update(const uint8_t* r, size_t size) {
  if (size < st::kSize) return;
  uint32_t task = hawser::GetLE32(r + st::kTaskNumber);
  auto it = entries_.find(task);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  entry.copy.assign(r, r + st::kSize);
  const uint32_t now = plat::GetTickCount();
  entry.NotePause(hawser::GetLE32(r + st::kRunState) == st::kShowPaused, now);
  ShowDueBalloons(now);
  TaskProgress* d = entry.dialog.get();
  if (!d) return;
  if (d->HasWindow()) {
    d->Refresh(r, size, random_, entry.PausedSeconds(now));
    if (d->State() == ProgressState::Finished) Finish(*d);
  } else if (FieldView(r, st::kKind, st::kKindSize) == "finished") {
    d->state_ = ProgressState::Finished;
  }
}

void ProgressRegistry::Finish(TaskProgress& d) {
  uint32_t task = d.Task();
  if (announced_.insert(task).second) {
    // The files of a download into a folder may come a moment after its last report (a second
    // download of what is here already): until something is there, the balloon waits for it.
    if (d.PathIsFolder() && OnlyFileIn(d.Folder()).entries == 0)
      dueBalloons_.push_back({d.Folder(), plat::GetTickCount()});
    else
      host_.ShowBalloon(GBK("下载任务完成。\n") + PlaceOfFiles(d), GBK("下载完成"), BalloonInformation);
  }
  if (d.AutoClose()) {
    host_.SaveAutoClose(true);
    entries_.erase(task);  // ends the dialog with its object, and the copy
    return;
  }
  auto it = entries_.find(task);
  if (it != entries_.end()) it->second.copy.clear();
}

// A download into a folder (a torrent's) has its files there under the torrent's own names; the
// task's name, that of its metainfo copy, need be none of them. A finished one whose folder holds
// one file alone, a torrent of one file, is named by that file.
std::string ProgressRegistry::PlaceOfFiles(const TaskProgress& d) const {
  if (!d.PathIsFolder()) return d.Folder() + d.FileName();
  if (d.State() == ProgressState::Finished) {
    std::string only = OnlyFileIn(d.Folder()).onlyFile;
    if (!only.empty()) return d.Folder() + only;
  }
  return d.Folder();
}

void ProgressRegistry::ShowDueBalloons(uint32_t now) {
  for (auto it = dueBalloons_.begin(); it != dueBalloons_.end();) {
    const FolderLook look = OnlyFileIn(it->folder);
    if (look.entries == 0 && now - it->since < kFilesWaitMs) {
      ++it;
      continue;
    }
    host_.ShowBalloon(GBK("下载任务完成。\n") + it->folder + look.onlyFile, GBK("下载完成"),
                      BalloonInformation);
    it = dueBalloons_.erase(it);
  }
}

void ProgressRegistry::Entry::NotePause(bool paused, uint32_t now) {
  if (paused && !pausedSince) {
    pausedSince = now ? now : 1;
  } else if (!paused && pausedSince) {
    pausedMs += now - pausedSince;
    pausedSince = 0;
  }
}

int64_t ProgressRegistry::Entry::PausedSeconds(uint32_t now) const {
  return static_cast<int64_t>((pausedMs + (pausedSince ? now - pausedSince : 0)) / 1000);
}

void ProgressRegistry::Free(uint32_t task) {
  auto it = entries_.find(task);
  if (it != entries_.end()) it->second.dialog.reset();
}

void ProgressRegistry::DestroyWindow(TaskProgress& d) {
  d.hasWindow_ = false;
  d.view_.reset();
}

void ProgressRegistry::Cancel(TaskProgress& d) {
  d.look_.animating = false;
  d.look_.cancelButton = GBK("关闭(&C)");
  d.Redraw();
  int result = host_.SendCommand(TaskCommand(5, d.Task()));
  (void)result;  // no timer to stop
  announced_.insert(d.Task());
}

void ProgressRegistry::Button(uint32_t task, int id) {
  TaskProgress* d = Dialog(task);
  if (!d) return;
  bool finished = d->State() == ProgressState::Finished;
  switch (id) {
    case kButtonAction:
      if (finished)
        host_.ShellOpen("open", PlaceOfFiles(*d));
      else
        host_.SendCommand(TaskCommand(d->State() == ProgressState::Saving ? 6 : 7, task));
      break;
    case kButtonCancel: {
      bool autoClose = d->AutoClose();
      if (finished) {
        closed_.insert(task);
        host_.SaveAutoClose(autoClose);
        Free(task);
        break;
      }
      d->view_.reset();  // hidden; the window stays
      Cancel(*d);
      host_.ShowBalloon(PlaceOfFiles(*d), GBK("取消下载"), BalloonWarning);
      host_.SaveAutoClose(autoClose);
      break;
    }
    case kButtonFolder:
      if (finished) {
        std::string folder = d->Folder();
        if (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
        host_.ShellOpen("explore", folder);
        break;
      }
      host_.ShowBalloon(PlaceOfFiles(*d), GBK("文件下载"), BalloonInformation);
      host_.SaveAutoClose(d->AutoClose());
      DestroyWindow(*d);
      break;
    default:
      break;
  }
}

void ProgressRegistry::SystemClose(uint32_t task) {
  TaskProgress* d = Dialog(task);
  if (!d) return;
  host_.ShowBalloon(PlaceOfFiles(*d), GBK("文件下载"), BalloonInformation);
  if (d->State() == ProgressState::Finished) closed_.insert(task);
  host_.SaveAutoClose(d->AutoClose());
  DestroyWindow(*d);
}

void ProgressRegistry::Close(const uint8_t* r, size_t size) {
  if (size < hawser::removed::kSize) return;
  uint32_t task = hawser::GetLE32(r + hawser::removed::kTaskNumber);
  entries_.erase(task);
  std::string path = Field(r, hawser::removed::kPath, hawser::removed::kTaskNumber - hawser::removed::kPath);
  if (IsOwnUpdateDownload(path, host_.OwnFolder())) {
    host_.SendCommand(TaskCommand(5, task));
    plat::DeleteFile(path);
  }
}

std::vector<TaskEntry> ProgressRegistry::MenuTasks() {
  bool closeOnComplete = host_.CloseOnComplete();
  std::string own = host_.OwnFolder();
  // In task order, as the menu lists them.
  std::vector<std::pair<uint32_t, const uint8_t*>> copies;
  for (const auto& [task, e] : entries_)
    if (!e.copy.empty()) copies.emplace_back(task, e.copy.data());
  std::sort(copies.begin(), copies.end());
  std::vector<TaskEntry> out;
  for (const auto& [task, r] : copies) {
    TaskEntry t;
    t.taskNumber = task;
    t.kind = Field(r, st::kKind, st::kKindSize);
    t.name = Field(r, st::kFileName, st::kSlotSize);
    t.path = Field(r, st::kFolder, st::kSlotSize);
    t.percent = static_cast<int32_t>(hawser::GetLE32(r + st::kPercent));
    t.peers = hawser::GetLE32(r + st::kPeerCount);
    t.receiveRate = static_cast<int32_t>(hawser::GetLE32(r + st::kRecvRate));
    if (t.name.empty() || t.path.empty() || IsOwnUpdateDownload(t.path, own)) continue;
    if (t.kind != "http" && t.kind != "download" && t.kind != "finished") continue;
    if (closeOnComplete && t.percent == 100) closed_.insert(task);
    if (announced_.count(task) || closed_.count(task)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace perchlight
