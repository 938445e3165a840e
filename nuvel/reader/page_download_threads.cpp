/*
 * Carries pages from a URL to a file on disk with two kinds of worker thread. One loops over the
 * core's queue, page after page; the other fetches a single page given at its construction and
 * then posts that it has ended. Both work on the state of TPageDownloads, each with its own slot,
 * whose cancel flag tells a cancelled transfer from a failed one. A page's outcome goes to the
 * core as a part state and normally to the GUI thread as a notice, which the worker waits on until
 * it is handled.
 */
#include "nuvel/reader/page_download_threads.h"

#include <exception>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/fast_down.h"
#include "platform/clock.h"

using namespace page_download;

namespace {
constexpr plat::DWORD kStartupSliceMs = 100;
}  // namespace

plat::DWORD TPageDownloads::TMyThread::Execute() {
  TPageDownloads& o = owner_;
  if (o.s_.shakeHand) o.s_.shakeHand();
  while (!plat::ThreadStopRequested()) {
    std::string url;
    int paperId = 0, partId = 0;
    o.s_.core->GetDownFile(&url, &paperId, &partId);
    // A stop requested during the queue call ends the loop here, before the page is marked as
    // downloading or takes the slot.
    if (plat::ThreadStopRequested()) break;
    if (url.empty()) {
      plat::Sleep(kEmptyQueuePauseMs);
      continue;
    }
    if (url == "READ_QUIT") break;
    o.s_.core->SetPartState(paperId, partId, kPartDownloading, "");
    o.slots_.Take(TDownSlots::kBackground, paperId, partId);
    // The flag belongs to the slot, not to the page: left set from an earlier page, it would make
    // this one count as cancelled after its transfer.
    o.CancelDownload(TDownSlots::kBackground, 0);
    WaitForStartup(paperId, partId);
    Download(url, paperId, partId);
  }
  return 0;
}

// Only the first page is held back, for at most 60000 ms; later ones pass straight through. The
// recorded pair names the page Download may hand to the navigation, and a lower part of the same
// paper takes it over: after paper 12 part 5, part 3 changes the pair to 12/3, while part 8 or
// another paper leaves it alone.
void TPageDownloads::TMyThread::WaitForStartup(int paperId, int partId) {
  TPageDownloads& o = owner_;
  std::lock_guard<std::mutex> g(o.firstPageLock_);
  if (o.firstPaperId_ == -1 && o.firstPartId_ == -1) {
    o.firstPaperId_ = paperId;
    o.firstPartId_ = partId;
    // In slices, so that shutdown does not wait for the whole minute.
    const uint64_t start = plat::GetTickCount64();
    while (!plat::ThreadStopRequested() && !o.Ending() && plat::GetTickCount64() - start < kStartupWaitMs) {
      if (plat::WaitForSingleObject(o.s_.startupEvent, kStartupSliceMs) == plat::WAIT_OBJECT_0) break;
    }
  } else if (paperId == o.firstPaperId_ && partId < o.firstPartId_) {
    o.firstPartId_ = partId;
  }
}

// Each way out ends with ClearSlot, after any notice: the handler runs while Notify waits and
// looks the page up in the slots.
void TPageDownloads::TMyThread::Download(const std::string& url, int paperId, int partId) {
  TPageDownloads& o = owner_;
  TCoreProxy& core = *o.s_.core;
  const int slot = TDownSlots::kBackground;
  const std::string where = "PaperID" + N(paperId) + "PartID:" + N(partId);
  std::string file;
  if (!o.TargetFile(url, paperId, partId, &file)) {
    plat::Sleep(kEmptyQueuePauseMs);
    o.WriteLog("TMyThread.execute URL无效 " + where + "continue");
    core.SetPartState(paperId, partId, kPartUnsaved, "");
    o.ClearSlot(paperId, partId);
    return;
  }
  bool ok = false;
  try {
    o.WriteLog("TMyThread.execute begin " + url + " PaperID" + N(paperId) + "PartID:" + N(partId));
    o.s_.background->SetDownloadURL(url);
    o.s_.background->SetTargetFile(file);
    ok = o.s_.background->StartDownload();
    if (!ok) {
      // A false result covers both cases, so the flag decides: a cancelled page closes the dialog,
      // a failed one leaves a message in it.
      if (o.IsSlotCancelled(slot)) {
        o.CancelDownload(slot, -1);
        core.SetPartState(paperId, partId, kPartUnsaved, "");
        o.Notify(paperId, partId, e_HttpDownCanceled);
      } else {
        core.SetPartState(paperId, partId, kPartUnsaved, "");
        o.Notify(paperId, partId, e_HttpDownFailed);
        o.WriteLog("TMyThread.execute 下载失败 " + where + "continue");
      }
      o.ClearSlot(paperId, partId);
      return;
    }
  } catch (const std::exception&) {
    // A cancelled page that ends in an exception goes back to unsaved without a notice.
    if (!o.IsSlotCancelled(slot)) {
      o.Notify(paperId, partId, e_HttpDownFailed);
      o.WriteLog("TMyThread.execute 下载失败 " + where + "continue");
    }
    core.SetPartState(paperId, partId, kPartUnsaved, "");
    o.ClearSlot(paperId, partId);
    return;
  }
  // A cancel may arrive while the transfer completes; the page then counts as unsaved although
  // StartDownload succeeded.
  if (o.IsSlotCancelled(slot)) {
    o.WriteLog("IdHTTP1Aborted OnAborted调用了!");
    core.SetPartState(paperId, partId, kPartUnsaved, "");
    o.Notify(paperId, partId, e_HttpDownCanceled);
    // The slot would otherwise still hold the page, cancelled, for the next request of it.
    o.ClearSlot(paperId, partId);
    return;
  }
  // Recorded before the saved notice, because its handler may go to the page at once.
  core.SetPartState(paperId, partId, kPartSaved, file);
  {
    std::lock_guard<std::mutex> g(o.firstPageLock_);
    if (paperId == o.firstPaperId_ && partId == o.firstPartId_) {
      // RunOnGui waits for the lambda, so the captured locals stay valid. It must precede the
      // saved notice, whose handler uses up the bring-to-front request.
      o.RunOnGui([&] {
        if (o.nav_.Mode && o.nav_.Mode() == 0) {
          if (o.nav_.SetBackgroundPart) o.nav_.SetBackgroundPart(file, paperId, partId);
          if (o.nav_.SetMode) o.nav_.SetMode(2);
          // The first screen still shows: once this page shows, the reader comes forward.
          o.RequestBringToFront();
        }
      });
    }
  }
  o.Notify(paperId, partId, e_HttpSaved);
  o.ClearSlot(paperId, partId);
}

plat::DWORD TPageDownloads::TImadiateDownThread::Execute() {
  TPageDownloads& o = owner_;
  TCoreProxy& core = *o.s_.core;
  const int slot = TDownSlots::kImmediate;
  const std::string where = url_ + " PaperID" + N(paperId_) + "PartID" + N(partId_);
  // Sent before the transfer, because its handler makes this the shown page if the dialog is free;
  // progress of a page not shown is ignored.
  o.Notify(paperId_, partId_, e_HttpReadyDown);
  o.WriteLog("Form1.HttpMainThreadBegin Down + " + url_ + N(paperId_) + "PartID" + N(partId_));
  bool failedWhileEnding = false;
  try {
    o.s_.immediate->SetDownloadURL(url_);
    o.s_.immediate->SetTargetFile(file_);
    if (o.s_.immediate->StartDownload()) {
      o.WriteLog("TImadiateDownThread saved " + where);
      if (o.IsSlotCancelled(slot)) {
        Cancelled();
      } else {
        core.SetPartState(paperId_, partId_, kPartSaved, file_);
        o.Notify(paperId_, partId_, e_HttpSaved);
        o.ClearSlot(paperId_, partId_);
      }
    } else {
      o.WriteLog("  TImadiateDownThread read faile");
      core.SetPartState(paperId_, partId_, kPartUnsaved, "");
      if (o.Ending()) {
        // In this case the slot stays as it is and no quit message is posted; AwaitThreads takes
        // the thread out of the list itself.
        failedWhileEnding = true;
      } else if (o.IsSlotCancelled(slot)) {
        Cancelled();
      } else {
        // The page shown stays the current one: the next page key asks for this page again
        // instead of stepping past it.
        o.Notify(paperId_, partId_, e_HttpDownFailed);
        o.WriteLog("TImadiateDownThread failed " + where);
      }
      if (!failedWhileEnding) o.ClearSlot(paperId_, partId_);
    }
  } catch (const std::exception&) {
    core.SetPartState(paperId_, partId_, kPartUnsaved, "");
    if (!o.IsSlotCancelled(slot)) {
      o.Notify(paperId_, partId_, e_HttpDownFailed);
      o.WriteLog("TImadiateDownThread failed " + where);
    }
    o.ClearSlot(paperId_, partId_);
  }
  // The waiting state ends on the GUI thread, in the handler of this notice, which names the
  // thread so that only the newest one ends it.
  if (!failedWhileEnding) plat::PostMessage(o.s_.mainWnd, WM_IMMEDIATE_QUIT, id_, 0);
  return 0;
}

// Serves a cancelled transfer whether StartDownload reported success or failure. The part is
// unsaved again before the notice goes out, so the handler finds the core up to date.
void TPageDownloads::TImadiateDownThread::Cancelled() {
  TPageDownloads& o = owner_;
  // Only its own slot: the background page running meanwhile is not the one cancelled.
  o.CancelDownload(TDownSlots::kImmediate, 0);
  o.s_.core->SetPartState(paperId_, partId_, kPartUnsaved, "");
  o.Notify(paperId_, partId_, e_HttpDownCanceled);
  o.ClearSlot(paperId_, partId_);
}
