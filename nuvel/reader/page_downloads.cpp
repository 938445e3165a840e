/*
 * Runs page downloads from the GUI side: it starts and ends the worker threads, turns their
 * notices into the state of one progress dialog, and handles cancelling and shutdown. Workers and
 * transfer callbacks send a notice to the main window, which passes it to OnDownIngMsg and on to
 * OnNotifyDowing. The slots, shared with the workers, hold page, byte counts and cancel flag; the
 * shown page and its state decide which notices may touch the dialog. Many steps here answer
 * messages while they wait, so handlers can run in the middle of them and members may change.
 * Shutdown goes through BeginShutdown, AbortTransfers and AwaitThreads, in that order.
 */
#include "nuvel/reader/page_downloads.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/download_texts.h"
#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/page_download_threads.h"
#include "nuvel/reader/page_file_name.h"
#include "nuvel/reader/thread_end.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "platform/window_object.h"

using namespace page_download;

namespace {

constexpr const char* kWindowClass = "TPageDownloads";
// Lies in the WM_APP range, which Windows leaves to applications, so no system message can be
// taken for it.
constexpr plat::UINT kRunOnGui = plat::WM_APP + 0x91;

}  // namespace

// The table is indexed by the TDownState value, so its order must follow the enum: 5 gives
// "e_HttpSaved", while -1 or 9 leaves the text untouched. Callers can therefore put a fallback in
// it first.
void DownStateToString(int kind, std::string* text) {
  static const char* const kNames[] = {"e_HttpDownInit",   "e_HttpReadyDown",    "e_HttpStartDown",
                                       "e_HttpDowning",    "e_HttpDowned",       "e_HttpSaved",
                                       "e_HttpDownFailed", "e_HttpDownCanceled", "e_HttpReConnect"};
  if (kind >= 0 && kind < static_cast<int>(std::size(kNames))) *text = kNames[kind];
}

TPageDownloads::TPageDownloads(TPageDownloadsSetup setup, TNavigationHooks hooks)
    : s_(std::move(setup)), nav_(std::move(hooks)) {
  // A function-local static registers the class once per process, however many objects are made; a
  // second registration of the same name would fail.
  static const bool registered = [] {
    plat::WNDCLASS wc;
    wc.lpfnWndProc = &TPageDownloads::Proc;
    wc.lpszClassName = kWindowClass;
    return plat::RegisterClass(&wc) != 0;
  }();
  (void)registered;
  // A message-only window: it is never shown and exists to receive RunOnGui calls on the thread
  // that constructs this object, which therefore has to be the GUI thread.
  window_ = plat::CreateWindowEx(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr,
                                 nullptr, this);
  if (s_.background) {
    // The callbacks capture this object, so the destructor has to detach them. The first argument
    // is ignored, since each transfer is tied to its slot here.
    s_.background->SetOnProgress(
        [this](int, int64_t done, int64_t total) { OnSlotProgress(TDownSlots::kBackground, done, total); });
  }
  if (s_.immediate) {
    s_.immediate->SetOnProgress(
        [this](int, int64_t done, int64_t total) { OnSlotProgress(TDownSlots::kImmediate, done, total); });
  }
}

TPageDownloads::~TPageDownloads() {
  // Skipped if the owner has already begun the shutdown; the owner then calls AbortTransfers
  // itself. After an earlier AwaitThreads there is nothing left to wait for below.
  if (!ending_) {
    BeginShutdown();
    AbortTransfers();
  }
  // The owner keeps this object instead when AwaitThreads left a thread running.
  AwaitThreads(kImmediateEndMs);
  // A thread left running still holds this object: it is kept rather than freed under it.
  if (s_.background) s_.background->SetOnProgress(nullptr);
  if (s_.immediate) s_.immediate->SetOnProgress(nullptr);
  plat::DestroyWindow(window_);
}

plat::LRESULT TPageDownloads::Proc(plat::HWND h, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (plat::KeepWindowObject(h, msg, l)) return TRUE;
  if (msg == kRunOnGui) {
    (*reinterpret_cast<const std::function<void()>*>(static_cast<uintptr_t>(w)))();
    return 0;
  }
  return plat::DefWindowProc(h, msg, w, l);
}

// The window procedure gets only the address of the function. That works because SendMessage
// returns after the call has finished, so the caller's object outlives its use; a posted message
// would leave a dangling pointer.
void TPageDownloads::RunOnGui(const std::function<void()>& fn) {
  plat::SendMessage(window_, kRunOnGui, reinterpret_cast<uintptr_t>(&fn), 0);
}

// Blocks until the main window has handled the notice, so a worker's next step sees the handler's
// effects. Once shutdown has begun nothing is sent, and a worker does not wait on a GUI thread
// that is busy ending it.
void TPageDownloads::Notify(int paperId, int partId, int kind) {
  if (Ending()) return;
  plat::SendMessage(s_.mainWnd, WM_DOWN_NOTICE, static_cast<plat::WPARAM>(static_cast<uint32_t>(paperId)),
                    DownNoticeParam(partId, kind));
}

// Also called from the worker threads, so the hook must cope with calls from several threads.
void TPageDownloads::WriteLog(const std::string& text) {
  if (s_.writeLog) s_.writeLog(text);
}

// Other handlers can run inside this call. Callers take their copy of the slot after it, not
// before, so as to work with current counts.
void TPageDownloads::Pump() {
  if (s_.processMessages) s_.processMessages();
}

// Each paper has its own folder: paper 12 goes to pageFolder followed by "12\". The GUI thread and
// the background thread both come through here.
bool TPageDownloads::TargetFile(const std::string& url, int paperId, int partId, std::string* file) {
  const std::string folder = s_.pageFolder + N(paperId) + "\\";
  if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
  std::string changeName;
  if (s_.core) s_.core->GetCetChangeFileName(paperId, partId, &changeName);
  return PageFileName(folder, partId, url, changeName, file);
}

void TPageDownloads::StartBackground() {
  // A second call finds the thread and does nothing. Once ending_ is set no thread is started, not
  // even after AwaitThreads has emptied the pointer.
  if (!background_ && !ending_) background_ = std::make_unique<TMyThread>(*this);
}

// ---- the page the user asked for

bool TPageDownloads::DownFileInMainThread(const std::string& url, int paperId, int partId) {
  const std::string where = "PaperID :" + N(paperId) + "PartID :" + N(partId);
  // Sub-state 1 means the navigation is waiting for this page. Each failure has to end that wait,
  // since no thread will; other sub-states are left alone.
  auto fail = [this] {
    if (nav_.CurSubState && nav_.CurSubState() == 1 && nav_.SetCurSubState) nav_.SetCurSubState(0);
    return false;
  };
  // One transfer per channel: a page asked for before the last one arrived replaces it.
  if (!EndRunningImmediate()) return fail();
  slots_.Take(TDownSlots::kImmediate, paperId, partId);
  // EndRunningImmediate may have set this flag to -1 to stop the previous thread. Unless it is
  // cleared, the new transfer would count as cancelled.
  CancelDownload(TDownSlots::kImmediate, 0);
  if (url.empty()) {
    WriteLog("DownFileInMainThread strURL == NULL, FunctionReturnd " + where);
    return fail();
  }
  std::string file;
  if (!TargetFile(url, paperId, partId, &file)) {
    plat::Sleep(kEmptyQueuePauseMs);
    WriteLog("DownFileInMainThread strURL  invalid FunctionReturnd " + where + "url:" + url);
    return fail();
  }
  auto thread = std::make_unique<TImadiateDownThread>(*this, ++lastImmediateId_, url, file, paperId, partId);
  TImadiateDownThread* t = thread.get();
  immediate_.push_back(std::move(thread));
  // The thread was created suspended and is in the list before it runs, so its quit notice can
  // find it however soon it ends.
  t->Resume();
  return true;
}

// Stops the immediate threads still running and returns false if one outlasts its wait. Finished
// threads stay in the list for their quit notices to free.
bool TPageDownloads::EndRunningImmediate() {
  bool ended = true;
  // Taken out of the list before the waits: messages answered there may change it.
  std::vector<std::unique_ptr<TImadiateDownThread>> running;
  for (auto it = immediate_.begin(); it != immediate_.end();) {
    if ((*it)->Running()) {
      running.push_back(std::move(*it));
      it = immediate_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : running) {
    // The cancel notice handled during the wait turns sub-state 1 into 0. If the navigation is
    // already waiting for the new page, that 1 is put back afterwards.
    const int32_t before = nav_.CurSubState ? nav_.CurSubState() : 0;
    // Set before the abort, so that the thread finds the flag when its transfer returns and
    // reports a cancel, not a failure.
    slots_.SetCancel(TDownSlots::kImmediate, -1);
    if (s_.immediate) s_.immediate->AbortDownload();
    // Its last notices reach this thread while it waits; they must not end the new wait.
    if (!EndThreadWithin(t->Handle(), kImmediateEndMs)) {
      WriteLog("imDownThread 非正常退出");
      ended = false;
      (void)t.release();  // it still runs and uses its object
      continue;
    }
    if (nav_.SetCurSubState) nav_.SetCurSubState(before);
    // Its quit notice is still on its way and frees it.
    immediate_.push_back(std::move(t));
  }
  return ended;
}

plat::LRESULT TPageDownloads::OnIMThreadQuit(plat::WPARAM w, plat::LPARAM) {
  const uint32_t id = static_cast<uint32_t>(w);
  auto it = std::find_if(immediate_.begin(), immediate_.end(), [id](auto& t) { return t->Id() == id; });
  // An unknown id is normal: EndRunningImmediate or AwaitThreads may have taken the thread out
  // before its posted notice arrived.
  if (it == immediate_.end()) return 0;
  // Only the newest thread may end the waiting: with 8 started last, a late notice from 7 frees
  // thread 7 but leaves the wait for 8 in place.
  if (id == lastImmediateId_ && nav_.CurSubState && nav_.CurSubState() == 1 && nav_.SetCurSubState)
    nav_.SetCurSubState(0);
  // Taken out before the wait: the wait answers messages, and another thread's notice or the
  // shutdown handled there changes the list (or ends this object). The thread posted its
  // notice last and touches nothing of this object any more.
  std::unique_ptr<TImadiateDownThread> thread = std::move(*it);
  immediate_.erase(it);
  // The wait below may answer a message that destroys this object, so from there on members may be
  // used only if this has not expired.
  const std::weak_ptr<char> alive = alive_;
  if (EndThreadWithin(thread->Handle(), kImmediateEndMs)) return 0;
  (void)thread.release();
  if (!alive.expired()) WriteLog("imDownThread 非正常退出");
  return 0;
}

// ---- progress and notices on the GUI thread

void TPageDownloads::OnSlotProgress(int slot, int64_t done, int64_t total) {
  // Progress answers whether this is the first report. The start notice then goes ahead of the
  // progress one, so the dialog has its maximum before it gets a position.
  const bool first = slots_.Progress(slot, done, total);
  const TDownSlot s = slots_.Get(slot);
  // Through the main window, as every notice goes (a direct call on this thread).
  if (first) Notify(s.paperId, s.partId, e_HttpStartDown);
  Notify(s.paperId, s.partId, e_HttpDowning);
}

plat::LRESULT TPageDownloads::OnDownIngMsg(plat::WPARAM w, plat::LPARAM l) {
  // Undoes DownNoticeParam: part 3 with kind 5 travels as 3 * 65536 + 5 = 196613, and the shift
  // and the mask give 3 and 5 back. The cast to int32_t restores a negative paper id, which was
  // sent as unsigned.
  OnNotifyDowing(static_cast<int32_t>(w), static_cast<int32_t>(l >> 16), static_cast<int>(l & 0xFF));
  return 0;
}

void TPageDownloads::ShowReady(int paperId, int partId) {
  TfmMessage& d = *s_.dialog;
  std::string name, issue;
  s_.core->GetPaperProperty(paperId, 3, &name);
  s_.core->GetPaperProperty(paperId, 4, &issue);
  // The core's texts are GBK; the dialog's are UTF-8.
  name = plat::GbkToUtf8Lossy(name);
  issue = plat::GbkToUtf8Lossy(issue);
  // From here on notices for this page pass the shown test in OnNotifyDowing, and those of the
  // page shown before no longer do.
  shownPaperId_ = paperId;
  shownPartId_ = partId;
  const int count = s_.core->GetPaperPartCount(paperId);
  if (s_.english) d.SetSpeed("");
  d.SetPaper(
      PaperLabelText(s_.english, ModualManager().GetContentKind(), name, issue, paperId, partId, count));
  d.Show();
  // Set before Pump, so that another ready notice handled there is turned away instead of taking
  // over the dialog halfway.
  shownState_ = e_HttpReadyDown;
  const int slot = slots_.Find(paperId, partId);
  if (slot < 0) return;
  Pump();
  const TDownSlot s = slots_.Get(slot);
  if (s.total > 0) d.SetProgressMax(s.total);
  WriteLog("MaxCount: " + N(s.total));
  d.SetStatus(ReadyStatusText(s_.english, s.total, s.done));
  // With no size known yet the dialog shows that it is connecting, until a start, failure or
  // cancel notice stops it.
  if (s.total <= 0) d.StartConnecting();
}

// Works as a small state machine over shownState_. A ready notice is accepted only in
// e_HttpDownInit; start and progress move the state on; saved, failed and cancelled bring it back
// to e_HttpDownInit, which frees the dialog for the next page. Without a dialog or a core, notices
// are dropped.
void TPageDownloads::OnNotifyDowing(int paperId, int partId, int kind) {
  if (!s_.dialog || !s_.core) return;
  TfmMessage& d = *s_.dialog;
  const std::string page = "nPaperID: " + N(paperId) + "nPartID:" + N(partId);
  const bool shown = paperId == shownPaperId_ && partId == shownPartId_;
  auto endWaiting = [this] {
    if (nav_.CurSubState && nav_.CurSubState() == 1 && nav_.SetCurSubState) nav_.SetCurSubState(0);
  };
  switch (kind) {
    case e_HttpReadyDown: {
      WriteLog(page + "state e_HttpReadyDown");
      // The dialog still belongs to another download, so this page does not become the shown one.
      // It can still be fetched and saved; its progress is just not displayed.
      if (shownState_ != e_HttpDownInit) {
        std::string state = N(shownState_);
        DownStateToString(shownState_, &state);
        WriteLog("OnNotifyDowing curShowIngDowingState <> e_HttpDownInit Exit " + page +
                 "state e_HttpReadyDown curShowIngDowingState " + state);
        return;
      }
      ShowReady(paperId, partId);
      return;
    }
    case e_HttpStartDown: {
      WriteLog(page + "state e_HttpStartDown");
      if (!shown) return;
      d.StopConnecting();
      d.SetSpeed("");
      d.SetStatus(s_.english ? "Begining download..." : "开始下载..");
      const int slot = slots_.Find(paperId, partId);
      if (slot < 0) return;
      Pump();
      const TDownSlot s = slots_.Get(slot);
      d.SetProgressMax(s.total);
      WriteLog("MaxCount: " + N(s.total));
      shownState_ = e_HttpStartDown;
      d.SetStatus(StartStatusText(s_.english, s.total));
      return;
    }
    case e_HttpDowning: {
      if (!shown) return;
      const int slot = slots_.Find(paperId, partId);
      if (slot < 0) return;
      Pump();
      const TDownSlot s = slots_.Get(slot);
      const TDowningTexts t = DowningTexts(s_.english, s.total, s.done, slots_.ElapsedMs(slot));
      d.SetProgress(s.done);
      d.SetSpeed(t.speed);
      // Pump may have handled the end of this download. Putting e_HttpDowning over e_HttpDownInit
      // then would keep the next ready notice out.
      if (shownState_ != e_HttpDownInit) shownState_ = e_HttpDowning;
      if (!t.status.empty()) d.SetStatus(t.status);
      return;
    }
    case e_HttpSaved: {
      WriteLog(page + "state e_HttpSaved");
      if (!shown) return;
      shownState_ = e_HttpDownInit;
      d.SetSpeed("");
      d.SetStatus("");
      d.SetProgress(0);
      d.Close();
      d.SendToBack();
      WriteLog(page + " saved and Close fmMessage Dialog");
      slots_.ForgetTotal(paperId, partId);
      // The request is used once, by the next saved notice for the shown page.
      if (bringToFront_) {
        if (nav_.ForceForeground) nav_.ForceForeground();
        bringToFront_ = false;
      }
      // Moves to the page only if the navigation is still waiting for it; a page saved in any
      // other sub-state leaves the reader where it is. The sub-state is cleared after the move.
      if (nav_.CurSubState && nav_.CurSubState() == 1) {
        if (nav_.GoToPartByPartID) nav_.GoToPartByPartID(paperId, partId);
        int curPaper = -1, curPart = -1;
        if (nav_.CurrentPart) nav_.CurrentPart(&curPaper, &curPart);
        WriteLog("Set CurSubState  to csNonoe in e_HttpSaved PaperID : " + N(curPaper) + N(curPart));
        if (nav_.SetCurSubState) nav_.SetCurSubState(0);
      }
      return;
    }
    case e_HttpDownFailed: {
      if (d.IsConnecting()) d.StopConnecting();
      if (!shown) return;
      endWaiting();
      s_.core->SetPartState(paperId, partId, kPartUnsaved, "");
      Pump();
      d.SetStatus(s_.english ? "Server is busy, Please try another paper！"
                             : "服务器忙，下载超时 ,请阅读其它报纸！");
      // Left up with the failure until its auto-close: the page shown does not change, and
      // this is what tells the user that the one asked for could not be fetched.
      d.SetSpeed("");
      d.StartAutoClose();
      // Frees the dialog at once, so a new ready notice can replace the failure text before the
      // auto-close.
      shownState_ = e_HttpDownInit;
      return;
    }
    case e_HttpDownCanceled: {
      WriteLog(page + "state e_HttpDownCanceled curShowIngDowingPaperID :" + N(shownPaperId_) + ":" +
               N(shownPartId_));
      if (d.IsConnecting()) d.StopConnecting();
      if (!shown) return;
      s_.core->SetPartState(paperId, partId, kPartUnsaved, "");
      shownState_ = e_HttpDownInit;
      d.SetStatus("");
      d.SetSpeed("");
      d.Close();
      endWaiting();
      return;
    }
    default:
      return;
  }
}

// Has two uses. With a slot number it only stores the flag, which is how the threads reset their
// own slot. With -1 it cancels the page in the dialog: it finds the slot, aborts the transfer and
// waits for the dialog to close.
void TPageDownloads::CancelDownload(int slot, int32_t flag) {
  if (slot != -1) {
    slots_.SetCancel(slot, flag);
    return;
  }
  // The progress dialog's cancel, on the GUI thread. No lock is held across the abort or the
  // wait: the thread being cancelled asks for its slot's flag on its way out.
  const int paper = shownPaperId_, part = shownPartId_;
  WriteLog("i :" + N(slot) + "curShowIngDowingPaperID : " + N(paper) +
           "thd0 paperid :" + N(slots_.Get(TDownSlots::kBackground).paperId) +
           "thd2 paperid :" + N(slots_.Get(TDownSlots::kImmediate).paperId));
  const int held = slots_.Find(paper, part);
  if (held >= 0) {
    slots_.SetCancel(held, flag);
    if (flag != 0) {
      bool aborted = false;
      if (held == TDownSlots::kBackground) {
        WriteLog("IdHTTP1 Abort开始取消调用了!");
        aborted = s_.background && s_.background->AbortDownload();
      } else if (held == TDownSlots::kImmediate) {
        WriteLog("HttpMainThread Abort开始取消调用了!");
        aborted = s_.immediate && s_.immediate->AbortDownload();
      }
      // After a successful abort the worker reports the cancel itself. If nothing was aborted, no
      // such report can be counted on, so it is sent from here.
      if (!aborted) {
        s_.core->SetPartState(paper, part, kPartUnsaved, "");
        if (!Ending())
          plat::SendMessage(s_.mainWnd, WM_DOWN_NOTICE, plat::WPARAM(uint32_t(paper)),
                            DownNoticeParam(part, e_HttpDownCanceled));
      }
    }
  } else if (paper != 0 && part != 0) {
    s_.core->SetPartState(paper, part, kPartUnsaved, "");
    plat::PostMessage(s_.mainWnd, WM_DOWN_NOTICE, plat::WPARAM(uint32_t(paper)),
                      DownNoticeParam(part, e_HttpDownCanceled));
  }
  const uint64_t start = plat::GetTickCount64();
  // Pumping lets the worker's sent notice be handled, which is what closes the dialog; a plain
  // sleep would hold up both sides. The loop gives up after 3000 ms.
  while (s_.dialog && s_.dialog->Visible() && plat::GetTickCount64() - start < kCancelWaitMs) {
    plat::Sleep(5);
    Pump();
  }
  // The last resort after the time limit: a notice of its own, handled once this call has returned
  // to the message loop.
  if (s_.dialog && s_.dialog->Visible()) {
    s_.core->SetPartState(paper, part, kPartUnsaved, "");
    plat::PostMessage(s_.mainWnd, WM_DOWN_NOTICE, plat::WPARAM(uint32_t(paper)),
                      DownNoticeParam(part, e_HttpDownCanceled));
  }
}

// ---- shutdown

void TPageDownloads::BeginShutdown() {
  // Comes first, so that threads woken by the flags or the stop request no longer send notices.
  ending_ = true;
  slots_.SetCancel(TDownSlots::kBackground, -1);
  slots_.SetCancel(TDownSlots::kImmediate, -1);
  if (background_) plat::RequestThreadStop(background_->Handle());
}

// Belongs after BeginShutdown: with the cancel flags already set, the threads take the aborted
// transfers as cancelled.
void TPageDownloads::AbortTransfers() {
  if (s_.background) s_.background->AbortDownload();
  if (s_.immediate) s_.immediate->AbortDownload();
}

// The limit holds for each thread, not for the whole call: with 5000 ms, the background thread and
// two immediate ones can take 15 seconds. Objects of threads that outlast it are released, not
// freed, because their code still uses them. The others are freed here, and a quit notice arriving
// later finds no entry.
int TPageDownloads::AwaitThreads(plat::DWORD ms) {
  int left = 0;
  if (background_) {
    if (!EndThreadWithin(background_->Handle(), ms)) {
      ++left;
      (void)background_.release();
    }
    background_.reset();
  }
  // Taken out first: a thread's notice answered during a wait must not change the list walked.
  std::vector<std::unique_ptr<TImadiateDownThread>> threads = std::move(immediate_);
  immediate_.clear();
  for (auto& t : threads) {
    if (!EndThreadWithin(t->Handle(), ms)) {
      ++left;
      (void)t.release();
    }
  }
  return left;
}
