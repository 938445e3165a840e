#pragma once
// Page files on their way to disk: the background thread that takes pages from the core's
// queue, the one-shot thread for the page the user asked for, the download slots they fill,
// and the notices (message 9913) that become the progress dialog. Made and driven on the GUI
// thread; the threads reach the GUI only by sent messages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvel/reader/download_slots.h"
#include "platform/message.h"
#include "platform/sync.h"

class TCoreProxy;
class TFastDown;
class TfmMessage;

// Notice kinds of message 9913 (lParam's low byte).
enum TDownState : int {
  e_HttpDownInit = 0,
  e_HttpReadyDown = 1,
  e_HttpStartDown = 2,
  e_HttpDowning = 3,
  e_HttpDowned = 4,
  e_HttpSaved = 5,
  e_HttpDownFailed = 6,
  e_HttpDownCanceled = 7,
  e_HttpReConnect = 8,
};
// The kind's name; other values leave `text` as it was.
void DownStateToString(int kind, std::string* text);

// A 9913 notice's lParam: the part id above the kind.
inline plat::LPARAM DownNoticeParam(int partId, int kind) {
  return (static_cast<plat::LPARAM>(partId) << 16) + (kind & 0xFF);
}

// What the downloads need of the page navigation. Called on the GUI thread only; an unset
// one does nothing (or answers 0, -1).
struct TNavigationHooks {
  std::function<int()> CurSubState;  // 1: waiting for the page the user asked for
  std::function<void(int)> SetCurSubState;
  std::function<void(int paperId, int partId)> GoToPartByPartID;
  std::function<void(int* paperId, int* partId)> CurrentPart;
  std::function<int()> Mode;
  std::function<void(int)> SetMode;
  std::function<void(const std::string& file, int paperId, int partId)> SetBackgroundPart;
  // The main window brought to the foreground.
  std::function<void()> ForceForeground;
};

struct TPageDownloadsSetup {
  TCoreProxy* core = nullptr;
  // The main window's message window: 9913 is sent and 9916 posted to it.
  plat::HWND mainWnd;
  std::string pageFolder;  // ends in '\'
  bool english = false;
  TfmMessage* dialog = nullptr;
  // Set by start-up once the stored pages are registered; the first background page waits.
  plat::HANDLE startupEvent;
  TFastDown* background = nullptr;  // control 3, slot 0
  TFastDown* immediate = nullptr;   // control 4, slot 2
  std::function<void()> processMessages;
  std::function<void(const std::string&)> writeLog;
  // The hand-shake download the background thread starts with.
  std::function<void()> shakeHand;
};

class TPageDownloads {
 public:
  static constexpr plat::DWORD kStartupWaitMs = 60000;
  static constexpr plat::DWORD kCancelWaitMs = 3000;
  static constexpr plat::DWORD kImmediateEndMs = 5000;
  static constexpr plat::DWORD kEmptyQueuePauseMs = 200;

  explicit TPageDownloads(TPageDownloadsSetup setup, TNavigationHooks hooks = {});
  ~TPageDownloads();
  TPageDownloads(const TPageDownloads&) = delete;
  TPageDownloads& operator=(const TPageDownloads&) = delete;

  // Starts the background thread (once).
  void StartBackground();
  // The immediate download of the page the user asked for; false when none started.
  bool DownFileInMainThread(const std::string& url, int paperId, int partId);
  void OnNotifyDowing(int paperId, int partId, int kind);
  // The main window's handlers of 9913 and 9916.
  plat::LRESULT OnDownIngMsg(plat::WPARAM w, plat::LPARAM l);
  plat::LRESULT OnIMThreadQuit(plat::WPARAM w, plat::LPARAM l);
  void CancelDownload(int slot, int32_t flag);
  int32_t IsSlotCancelled(int slot) const { return slots_.IsSlotCancelled(slot); }
  void ClearSlot(int paperId, int partId) { slots_.ClearSlot(paperId, partId); }
  TDownSlots& Slots() { return slots_; }
  // The first page fetched while the navigation window is open brings the reader forward.
  void RequestBringToFront() { bringToFront_ = true; }

  // Shutdown, in its order: no notices any more; both slots cancelled; the background thread
  // asked to end (the core's queue is told separately); transfers aborted; then the threads
  // are awaited within `ms` each. Returns how many were left running.
  void BeginShutdown();
  void AbortTransfers();
  int AwaitThreads(plat::DWORD ms);

  int ShownPaperId() const { return shownPaperId_; }
  int ShownPartId() const { return shownPartId_; }
  int ShownState() const { return shownState_; }

 private:
  class TMyThread;
  class TImadiateDownThread;
  friend class TMyThread;
  friend class TImadiateDownThread;

  static plat::LRESULT Proc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
  // Runs `fn` on the GUI thread, the caller waiting.
  void RunOnGui(const std::function<void()>& fn);
  // A 9913 notice sent from a download thread (nothing once shutdown began).
  void Notify(int paperId, int partId, int kind);
  void WriteLog(const std::string& text);
  void Pump();
  bool Ending() const { return ending_.load(); }
  // The target of a page, its folder created; false for an unusable URL.
  bool TargetFile(const std::string& url, int paperId, int partId, std::string* file);
  void OnSlotProgress(int slot, int64_t done, int64_t total);
  // Aborts the immediate transfer still running and waits for its thread.
  bool EndRunningImmediate();
  void ShowReady(int paperId, int partId);

  TPageDownloadsSetup s_;
  TNavigationHooks nav_;
  plat::HWND window_;
  TDownSlots slots_;
  std::atomic<bool> ending_{false};
  bool bringToFront_ = false;

  int shownPaperId_ = -1;
  int shownPartId_ = -1;
  int shownState_ = e_HttpDownInit;

  std::mutex firstPageLock_;
  int firstPaperId_ = -1;
  int firstPartId_ = -1;

  std::unique_ptr<TMyThread> background_;
  std::vector<std::unique_ptr<TImadiateDownThread>> immediate_;
  uint32_t lastImmediateId_ = 0;
  // Expires with this object: a wait that answered messages finds out whether it still exists.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};
