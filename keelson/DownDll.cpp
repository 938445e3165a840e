// The exported functions of libKeelson.so: life cycle, papers, requests, queue, forwarders.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "IMCommon/Utility.h"
#include "IMCommon/des.h"
#include "keelson/Keelson.h"
#include "keelson/PaperHandler.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/RequestMgr.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "rosterly/NodeClient.h"
#include "rosterly/UIManager.h"
#include "scrivener/TraceManager.h"

using namespace keelson;

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

constexpr const char* kDefaultServer = "127.0.0.1";
constexpr unsigned short kServerPort = 16000;
constexpr size_t kMaxBasicQuery = 10;

// The process-wide objects between Initialize and FreeSource. The queue and the list are shared
// so that a thread blocked in GetDownFile keeps them while FreeSource runs.
struct Core {
  // The list is built with a raw pointer to the queue, and the queue is then given one to the
  // list. Neither shared_ptr keeps the other object alive, so a thread that works with both has to
  // hold both.
  std::shared_ptr<CURLQuene> queue;
  std::shared_ptr<CPaperList> list;
  std::shared_ptr<CNodeClient> node;
  std::shared_ptr<CPaperHandler> handler;
};

// Guards only the pointers in `core`, not the objects behind them. It is held just long enough to
// test, copy or swap them, so a call that waits for the server or for the queue does not block the
// others here.
std::mutex coreLock;
Core core;
// Held by WriteLog around each line.
plat::CRITICAL_SECTION& LogLock() {
  // Made on first use, which C++ does once even when several threads arrive together. The section
  // is not deleted, so a line logged while static objects are being destroyed still finds it.
  static plat::CRITICAL_SECTION* lock = [] {
    auto* made = new plat::CRITICAL_SECTION;
    plat::InitializeCriticalSection(made);
    return made;
  }();
  return *lock;
}

// A snapshot whose references keep the objects alive for the caller even if FreeSource empties
// `core` meanwhile. The four pointers are stored together and emptied together, so a non-null one
// implies the others.
Core Current() {
  std::lock_guard<std::mutex> guard(coreLock);
  return core;
}

std::shared_ptr<CPaperList> List() { return Current().list; }

// Runs `fn` with the paper list, or gives `fail` when the library is not running.
template <class F, class R>
R WithList(R fail, F&& fn) {
  // The local reference keeps the list alive while `fn` runs, but the list's own lock is not taken
  // here. The return type is deduced from `fail`, so its type decides what the caller gets.
  auto list = List();
  return list ? fn(*list) : fail;
}

// The two parts are joined without a separator, so the directory has to end in one.
std::string ProfilePath() { return plat::GetProgramDir() + "Morvex.ini"; }

// A null `out` means the caller does not want the text; a null `text` is copied as an empty
// string.
void CopyBounded(char* out, size_t size, const char* text) {
  if (out == nullptr) return;
  CopyOut(out, size, text != nullptr ? text : "");
}

// The basic-info query for up to ten papers from list position `from`.
paper_query_list QueryFrom(const CPaperList& list, size_t from) {
  // Reads the papers without locking, so the caller must hold the list's lock. With 23 papers,
  // `from` 3 gives positions 3 to 12, `from` 18 gives the last five, and `from` 23 gives an empty
  // query.
  paper_query_list items;
  const auto& papers = list.Papers();
  for (size_t i = from; i < papers.size() && items.size() < kMaxBasicQuery; ++i)
    items.push_back(paper_query_item{papers[i]->id, -1});
  return items;
}

// Takes upper-case digits only, the form Encrypt writes; 'a' to 'f' give -1, and Decrypt then
// rejects the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- life cycle ----

int Initialize(plat::HWND mainWnd, int useTcp) {
  {
    std::lock_guard<std::mutex> guard(coreLock);
    // Calling again while the library runs reports success and changes nothing: the new window and
    // `useTcp` are ignored until FreeSource has run.
    if (core.list) return 1;
  }
  const std::string profile = ProfilePath();
  char server[17] = {};
  plat::GetPrivateProfileString("IPConfig", "ServerIP", kDefaultServer, server, sizeof server,
                                profile.c_str());
  // The default passed above serves a missing entry; this line serves one that is present but
  // reads as empty.
  if (server[0] == 0) std::strcpy(server, kDefaultServer);

  CCommLayProxy* layer = CCommLayProxy::instance();
  if (mainWnd != plat::HWND{} && plat::IsWindow(mainWnd)) layer->RegisiterMsgDispatchHwnd(mainWnd);

  // Everything is assembled in this local and moved into `core` at the very end. Until then the
  // other exported functions behave as if the library were not running, instead of meeting a
  // half-built set.
  Core made;
  made.queue = std::make_shared<CURLQuene>();
  made.list = std::make_shared<CPaperList>(made.queue.get());
  made.queue->SetPaperList(made.list.get());

  layer->AddServer(server, kServerPort);
  layer->SetFirstConnServer(server, kServerPort);
  // Only the low byte of `useTcp` counts: 1 selects true, while 0x100 gives false.
  layer->StartUp((useTcp & 0xFF) != 0);

  const int proxyType = plat::GetPrivateProfileInt("IPConfig", "ProxyType", 0, profile.c_str());
  const std::string proxyServer =
      plat::GetPrivateProfileString("IPConfig", "ProxyServer", "", profile).substr(0, 255);
  const int proxyPort = plat::GetPrivateProfileInt("IPConfig", "ProxyPort", 0, profile.c_str());
  const std::string proxyUser =
      plat::GetPrivateProfileString("IPConfig", "ProxyUserName", "", profile).substr(0, 255);
  const std::string proxyPassword =
      plat::GetPrivateProfileString("IPConfig", "ProxyPsw", "", profile).substr(0, 255);
  // The port is tested after being cut to 16 bits, so 65536 becomes 0 and leaves the proxy off. An
  // empty user name or password is passed as null, not as an empty string.
  if (proxyType != 0 && !proxyServer.empty() && static_cast<uint16_t>(proxyPort) != 0)
    layer->SetProxy(proxyType, proxyServer.c_str(), static_cast<uint16_t>(proxyPort),
                    proxyUser.empty() ? nullptr : proxyUser.c_str(),
                    proxyPassword.empty() ? nullptr : proxyPassword.c_str());

  // The key is held by the cipher class, not by `core`. Encrypt and Decrypt return -1 until it has
  // been set here, and FreeSource does not take it back.
  CDesCipher::SetKey(kDesKeyString);
  CTraceManager* log = Log();
  log->Open((plat::GetProgramDir() + "traceclient.txt").c_str(), 0);
  log->SetTrace(1);
  log->SetTraceLevel(plat::GetPrivateProfileInt("CFGSYSTEM", "TRACELEVEL", 4, profile.c_str()));

  plat::Sleep(100);

  made.node = std::make_shared<CNodeClient>();
  // The handler works on a reference to the list and holds no share in it, so the list must
  // outlive it. FreeSource drops the two in that order.
  made.handler = std::make_shared<CPaperHandler>(*made.list);
  made.node->Init(layer);
  std::lock_guard<std::mutex> guard(coreLock);
  core = std::move(made);
  return 1;
}

// Empties `core` first, so that later calls find no library, and then takes the objects apart in a
// fixed order outside the lock. Of two calls at the same time one gets the objects; the other
// finds nothing and returns 0.
int FreeSource() {
  Core old;
  {
    std::lock_guard<std::mutex> guard(coreLock);
    old = std::move(core);
    core = Core{};
  }
  if (!old.list) return 0;
  old.handler->SetAccount("");
  // No reply may reach the node client or the handler once they are gone.
  old.node.reset();
  // The requests are looked up by the handler's address, so this has to come before the handler's
  // reference is dropped.
  RemoveHandlerRequests(old.handler.get());
  CCommLayProxy::instance()->Shutdown();
  CCommLayProxy::free();
  // Written after the network layer is shut down and while this function still holds the list.
  old.list->WriteIndexFile();
  // A download thread blocked in GetDownFile ends with the quit entry; it keeps the queue and
  // the list alive until it returns.
  old.queue->PushQuit();
  // The handler goes first because it refers to the list.
  old.handler.reset();
  old.list.reset();
  old.queue.reset();
  return 1;
}

int InitPaperList() {
  Core c = Current();
  if (!c.list) return -1;
  // The wait pumps window messages, so the caller's own window procedures can run, and call back
  // into this library, before it returns. The sort follows whatever the result, since a failed
  // request can still leave papers in the list.
  const int result = c.handler->ReqPaperList(CPaperHandler::kPumpWait);
  c.list->ApplyClientSort();
  return result;
}

int PaperInitialize(const void*, int) {
  auto list = List();
  if (!list) return -1;
  // Clearing comes before the request, so the old papers are gone even when the server does not
  // answer. Both arguments are ignored.
  list->Clear();
  return InitPaperList();
}

void EnableNotifyMainWnd(bool enable) { CUIManager::instance()->EnableNotifyMainWnd(enable); }

// ---- papers and parts ----

int GetPaperCount() {
  return WithList(0, [](CPaperList& l) { return l.GetPaperCount(); });
}
int GetPaperCountByType(int type) {
  return WithList(0, [&](CPaperList& l) { return l.GetPaperCountByType(type); });
}
int GetPaperIDByIndex(int index) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPaperIDByIndex(index); });
}
int GetPaperAndPartIDByIndex(int* paperId, int* partId, int paperIndex, int partIndex) {
  if (paperId == nullptr || partId == nullptr) return 0;
  return WithList(
      0, [&](CPaperList& l) { return l.GetPaperAndPartIDByIndex(paperId, partId, paperIndex, partIndex); });
}
int GetPartIDByIndex(int paperId, int partIndex) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPartIDByIndex(paperId, partIndex); });
}
int GetPaperPartCount(int paperId) {
  // Gives -1 when the library is not running, whereas GetPaperCount and GetPaperHeadPartCount give
  // 0.
  return WithList(-1, [&](CPaperList& l) { return l.GetPaperPartCount(paperId); });
}
int GetPaperIndex(int paperId) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPaperIndex(paperId); });
}
int GetPaperPartIndex(int paperId, int partId) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPaperPartIndex(paperId, partId); });
}
int GetPaperHeadPartCount(int paperId) {
  return WithList(0, [&](CPaperList& l) { return l.GetPaperHeadPartCount(paperId); });
}
int GetPrePaperID(int paperId) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPrePaperID(paperId); });
}
int GetPrePartID(int paperId, int partId) {
  return WithList(-1, [&](CPaperList& l) { return l.GetPrePartID(paperId, partId); });
}
int GetNextPart(int paperId, int partId, int* outPaperId, int* outPartId, char* outFile, char* outUrl,
                int next) {
  // The cast makes WithList return an int; without it the return type would be that of the
  // enumerator.
  return WithList(static_cast<int>(kPartEnd), [&](CPaperList& l) {
    return l.GetNextPart(paperId, partId, outPaperId, outPartId, outFile, outUrl, next);
  });
}
int GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, char* outFile, char* outUrl, int next) {
  return WithList(static_cast<int>(kPartEnd), [&](CPaperList& l) {
    return l.GetNextPapersHead(paperId, outPaperId, outPartId, outFile, outUrl, next);
  });
}
int GetPartState(int paperId, int partId) {
  return WithList(static_cast<int>(kPartUnknown),
                  [&](CPaperList& l) { return l.GetPartState(paperId, partId); });
}
int SetPartState(int paperId, int partId, unsigned char state, const char* fileName) {
  return WithList(0, [&](CPaperList& l) { return l.SetPartState(paperId, partId, state, fileName); });
}
int AddPaper(int paperId, const char* name, const char* date, char type, int order) {
  return WithList(0, [&](CPaperList& l) { return l.AddPaper(paperId, name, date, type, order); });
}
int AddPart(int paperId, int partId, const char* date, int state, const char* fileName) {
  return WithList(0, [&](CPaperList& l) { return l.AddPart(paperId, partId, date, state, fileName); });
}
void SetSort(unsigned* paperIds, unsigned* orders, unsigned count) {
  // Tests the list directly because WithList needs a value to return.
  if (auto list = List()) list->SetSort(paperIds, orders, count);
}
int GetCetChangeFileName(int paperId, int partId, char* out) {
  if (out == nullptr) return 0;
  return WithList(0, [&](CPaperList& l) { return l.GetCetChangeFileName(paperId, partId, out); });
}
int GetPaperProperty(int paperId, int propertyId, char* buf, unsigned* len) {
  return WithList(0, [&](CPaperList& l) { return l.GetPaperProperty(paperId, propertyId, buf, len); });
}
int GetPaperPartProperty(int paperId, int partId, int propertyId, char* buf, unsigned* len) {
  return WithList(
      0, [&](CPaperList& l) { return l.GetPaperPartProperty(paperId, partId, propertyId, buf, len); });
}
void LoadFromFtpURL(const char* path) {
  if (auto list = List()) list->LoadFromFtpURL(path);
}

int GetPaperName(int index, int* paperId, char* name, char* dateText, int* type) {
  Core c = Current();
  if (!c.list || index < 0) return 0;
  CPaperList& list = *c.list;
  list.Lock();
  Log()->Trace(0, "GetPaperName called\n");
  if (static_cast<size_t>(index) >= list.Papers().size()) {
    list.Unlock();
    return 0;
  }
  // The ID is kept because the position may belong to another paper once the lock has been
  // released for the request; the final look-up therefore goes by ID.
  int32_t id = list.Papers()[index]->id;
  // The server is asked only when the paper lacks its basic info and the connection is ready;
  // otherwise the answer comes from what the list already has. The query also covers up to nine
  // papers after this one, so a caller walking the list from 0 can have positions 0 to 9 filled by
  // one request.
  if (list.Papers()[index]->needsBasicInfo && CCommLayProxy::instance()->IsSysReady()) {
    const paper_query_list items = QueryFrom(list, static_cast<size_t>(index));
    // The wait pumps messages: the reply handler and other callers need the lock meanwhile.
    list.Unlock();
    const int result = c.handler->ReqBasicInfo(items, CPaperHandler::kPumpWait);
    // The lock was released before the request, so this exit must not unlock again.
    if (result != 1) {
      Log()->Trace(0, "QueryPaperBasicInfoFromServer called failed\n");
      return 0;
    }
    Log()->Trace(0, "QueryPaperBasicInfoFromServer called suc\n");
    list.Lock();
  }
  const int found = list.NameOf(id, paperId, name, dateText, type);
  list.Unlock();
  return found;
}

// On success this returns with the list's lock still held, and FreePaperHandle releases it. Each
// handle obtained must therefore be given back, and soon: until then other threads wait at the
// list's lock. Every path that returns 0 has released the lock or not yet taken it.
int GetPaperHandleByPaperID(int paperId, PaperHandle* out) {
  Log()->Trace(1, "GetPaperHandleByPaperID(nPaperID=%d)\r\n", paperId);
  Core c = Current();
  if (!c.list || out == nullptr) return 0;
  CPaperList& list = *c.list;
  list.Lock();
  auto paper = list.Find(paperId);
  if (!paper) {
    Log()->Trace(2, "not found the paper by paperid\r\n");
    list.Unlock();
    return 0;
  }
  if (paper->needsBasicInfo && CCommLayProxy::instance()->IsSysReady()) {
    paper_query_list items;
    if (!IsHistoryId(paperId)) {
      const int index = list.GetPaperIndex(paperId);
      if (index >= 0) items = QueryFrom(list, static_cast<size_t>(index));
    }
    // The reference is dropped before the wait because the list may change while the lock is free.
    // The paper is looked up afresh afterwards and may be gone by then.
    paper.reset();
    list.Unlock();
    if (c.handler->ReqBasicInfo(items, CPaperHandler::kPumpWait) != 1) {
      Log()->Trace(0, "QueryPaperBasicInfoFromServer called failed\n");
      return 0;
    }
    Log()->Trace(0, "QueryPaperBasicInfoFromServer called suc\n");
    list.Lock();
    paper = list.Find(paperId);
    if (!paper) {
      list.Unlock();
      return 0;
    }
  }
  // The caller gets a bare pointer, so the list is handed a reference to keep until
  // FreePaperHandle releases it; the local one ends with this function.
  list.Hold(paper);
  *out = paper.get();
  return 1;
}

void FreePaperHandle(PaperHandle handle) {
  if (handle == nullptr) {
    Log()->Trace(1, "FreePaperHandle(nPaperHandle=%d), but handle is invalid\r\n", 0);
    return;
  }
  // Logged before Release, because the paper may not exist any more after it.
  Log()->Trace(1, "FreePaperHandle(PaperID=%d)\r\n", handle->id);
  auto list = List();
  if (!list) return;
  // The reference is given back while the lock from GetPaperHandleByPaperID is still held; only
  // then is the lock released.
  list->Release(handle);
  list->Unlock();
}

int GetPaperPropertyByHandle(PaperHandle handle, int propertyId, char* buf, unsigned* len) {
  if (handle == nullptr) {
    Log()->Trace(2, "PaperHandle is invalid\r\n");
    return 0;
  }
  auto list = List();
  if (!list) return 0;
  // The thread that obtained the handle already holds this lock, so the list's lock has to allow
  // the same thread to enter it again.
  list->Lock();
  const int result = CPaperList::PaperProperty(*handle, list.get(), propertyId, buf, len);
  list->Unlock();
  return result;
}

int GetHistoryPaperList(int paperId, int year, int month, int* count, int* ids) {
  Core c = Current();
  if (count == nullptr || ids == nullptr) return 0;
  *count = 0;
  if (!c.list) return 0;
  std::vector<int32_t> found;
  // A negative result ends the call with `*count` at 0. Otherwise the issues found here are the
  // answer if this year was fetched before.
  if (c.list->CollectHistory(paperId, year, month, found) < 0) return 0;
  // The paper's own issue and issues met elsewhere do not make the year's list: ask once per
  // year until the server has answered.
  if (!c.list->HistoryFetched(paperId, year, month)) {
    // The year is marked only after a successful answer, so a failed request is repeated by the
    // next call.
    if (c.handler->ReqHistoryList(paperId, year, month, CPaperHandler::kPumpWait) == 1)
      c.list->MarkHistoryFetched(paperId, year, month);
    // The list is collected again even after a failure, so the caller still gets the issues known
    // locally. Without the clear, the first collection could appear twice.
    found.clear();
    c.list->CollectHistory(paperId, year, month, found);
  }
  // `ids` must have room for kHistoryIdsSize entries, since no size is passed in. Issues beyond
  // that are left out and the call still returns 1.
  const size_t n = std::min(found.size(), kHistoryIdsSize);
  std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), ids);
  *count = static_cast<int>(n);
  return 1;
}

int GetHistoryPaperInfo(int historyPaperId, char* dateText, char* text, int, int) {
  return WithList(0, [&](CPaperList& l) { return l.GetHistoryPaperInfo(historyPaperId, dateText, text); });
}

// ---- paper requests ----

int ReqPaperDetail(int count, int* paperIds) {
  Core c = Current();
  if (paperIds == nullptr || !c.handler) return 0;
  // Each request overwrites this, so the return value speaks for the last paper in the array. With
  // a count of 0 nothing is asked and the result is 0.
  int result = 0;
  for (int i = 0; i < count; ++i) {
    int history = -1;
    result = c.handler->ReqPaperPartList(paperIds[i], &history, nullptr, CPaperHandler::kPumpWait);
  }
  return result == 1 ? 1 : 0;
}

// Answers from the list where it can and asks the server only otherwise. `historyId` works both
// ways: with a date it receives the ID of the issue found, without one it names the issue whose
// parts are wanted.
int ReqHisPaperDetail(int paperId, int* historyId, const char* historyDate) {
  Core c = Current();
  if (historyId == nullptr || !c.handler) return 0;
  bool known = false;
  {
    c.list->Lock();
    if (auto paper = c.list->Find(paperId)) {
      if (historyDate != nullptr) {
        const std::string own = DateText(paper->issueDate);
        // This compares text, which matches date order only when both have the same fixed-width
        // form with the year first, as "2009-03-02" sorts before "2009-03-10". A date equal to or
        // after the paper's own selects the paper itself.
        if (std::strcmp(historyDate, own.c_str()) < 0) {
          for (const auto& issue : paper->history)
            if (DateText(issue->issueDate) == historyDate) {
              *historyId = issue->id;
              known = true;
              break;
            }
        } else {
          *historyId = paper->id;
          known = true;
        }
      } else {
        // Without a date, knowing the issue is not enough: it must already have parts, or they are
        // requested below.
        for (const auto& issue : paper->history)
          if (issue->id == *historyId && !issue->parts.empty()) known = true;
      }
    }
    c.list->Unlock();
  }
  if (known) return 1;
  return c.handler->ReqPaperPartList(paperId, historyId, historyDate, CPaperHandler::kPumpWait) == 1 ? 1 : 0;
}

int QueryPaperBasicInfoFromServer(const paper_query_list* items) {
  Core c = Current();
  if (items == nullptr || !c.handler) return -1;
  return c.handler->ReqBasicInfo(*items, CPaperHandler::kPumpWait);
}

// ---- download queue ----

int GetDownFile(char* url, int* paperId, int* partId) {
  // Only the queue and the list: the node client must go with FreeSource, not with this thread.
  std::shared_ptr<CURLQuene> queue;
  std::shared_ptr<CPaperList> list;
  {
    std::lock_guard<std::mutex> guard(coreLock);
    queue = core.queue;
    list = core.list;
  }
  if (!queue || url == nullptr || paperId == nullptr || partId == nullptr) return 0;
  // Blocks until an entry arrives, with neither the core lock nor the list's lock held by this
  // function, so FreeSource can run meanwhile and wake it with the quit entry.
  const url_entry entry = queue->PopMsg();
  if (entry.paperId == 0) return 0;
  // A part finished since it was queued is dropped with result 0, so 0 does not tell the caller to
  // stop. The quit entry is passed on with result 1 and kQuitId as the paper ID, and that is the
  // sign to end.
  if (entry.paperId != CURLQuene::kQuitId && list->GetPartState(entry.paperId, entry.partId) == kPartDone)
    return 0;
  CopyOut(url, kUrlBufferSize, entry.url);
  *paperId = entry.paperId;
  *partId = entry.partId;
  return 1;
}

void FInSertToTop(int paperId, int partId, char* url) {
  Core c = Current();
  // The queue is told that the buffer holds kUrlBufferSize bytes, so the caller must provide that
  // many.
  if (c.queue && url != nullptr) c.queue->InSertToTop(paperId, partId, url, kUrlBufferSize);
}

int IsURLQueneEmpty() {
  Core c = Current();
  // The conditional applies to the whole `||`, so a library that is not running also counts as
  // empty.
  return !c.queue || c.queue->IsEmpty() ? 1 : 0;
}

void TerMinateURLQueneThread() {
  Core c = Current();
  // Only queues the quit entry; it does not wait for the download thread to end.
  if (c.queue) c.queue->PushQuit();
}

int SafeClearDownQuene(int paperId) {
  Core c = Current();
  if (!c.list || !c.queue) return 0;
  CPaperList& list = *c.list;
  list.Lock();
  auto paper = list.FindCurrent(paperId);
  if (!paper) {
    list.Unlock();
    return 0;
  }
  // A head part count of 0 means the number of parts is not known yet. With a count of 8, the
  // paper is complete only when 8 parts are present and none is below kPartDone; then the queue is
  // left as it is and the call still returns 1.
  bool incomplete = paper->headPartCount == 0 || paper->parts.size() < paper->headPartCount;
  for (const auto& part : paper->parts) incomplete = incomplete || part.state < kPartDone;
  bool askParts = false;
  if (incomplete) {
    c.queue->ClearDown();
    for (auto& part : paper->parts) {
      // Only parts in state kPartListed are queued, and each is marked at once, so its state and
      // the queue change under one hold of the list's lock.
      if (part.state != kPartListed) continue;
      c.queue->Push(paper->id, part.id, part.url);
      part.state = kPartQueued;
    }
    c.queue->SetCurrentPaper(paper->id);
    // Noted while the paper is locked and acted on after the unlock. The outcome of that request
    // does not change the return value.
    askParts = paper->headPartCount == 0;
  }
  paper.reset();
  // The request pumps messages; GetDownFile and the reply handler need the lock meanwhile.
  list.Unlock();
  if (askParts) ReqPaperDetail(1, &paperId);
  return 1;
}

// ---- account, friends and messages ----

namespace {
std::shared_ptr<CNodeClient> Node() { return Current().node; }
}  // namespace

int Login(const char* user, const char* password, int clientKind) {
  Core c = Current();
  if (!c.node || user == nullptr || password == nullptr) return -1;
  user_base_info info;
  // strncpy writes no terminator when the text fills the limit, so this relies on the fields
  // starting zeroed and having a 16th and a 32nd byte. A name of 20 characters is cut to 15.
  std::strncpy(info.e164Name, user, 15);
  std::strncpy(info.password, password, 31);
  const int result = c.node->Login(info, clientKind, 0);
  // The handler learns the account only after a completed login; any other result leaves it with
  // the one it had.
  if (result == CNodeClient::kLoggedInResult) c.handler->SetAccount(user);
  return result;
}

int Logout() {
  auto node = Node();
  return node ? node->Logout() : -1;
}

int UserCheckExistent(const char* name) {
  if (name == nullptr) return 105;
  auto node = Node();
  return node ? node->CheckUserExistent(name) : -1;
}

int Regisiter(account_info* info, int flag) {
  auto node = Node();
  return node && info != nullptr ? node->Regisiter(*info, flag) : -1;
}

int QueryUserInfo(account_info* out, char* name, int flag) {
  auto node = Node();
  return node ? node->QueryUserInfo(out, name, flag) : -1;
}

int UpdateUserInfo(account_info* info) {
  auto node = Node();
  return node && info != nullptr ? node->UpdateUserInfo(*info) : -1;
}

int UpdateUserPassword(char* oldPassword, char* newPassword) {
  auto node = Node();
  return node ? node->UpdateUserPassword(oldPassword, newPassword) : -1;
}

int UpdatePasswordProtect(char* oldQuestion, char* oldAnswer, char* newQuestion, char* newAnswer) {
  auto node = Node();
  return node ? node->UpdatePasswordProtect(oldQuestion, oldAnswer, newQuestion, newAnswer) : -1;
}

int ResetUserPassword(char* name, char* question, char* answer, char* newPassword) {
  auto node = Node();
  return node ? node->ResetUserPassword(name, question, answer, newPassword) : -1;
}

int ModifyFriendShip(const char* name, unsigned char type, const char* text) {
  auto node = Node();
  return node ? node->ModifyFriendShip(name, static_cast<EFriendType>(type), text) : -1;
}

int ModifyFriendShipRespnose(const char* name, unsigned char type, const char* text, int accept) {
  auto node = Node();
  return node ? node->ModifyFriendShipRespnose(name, static_cast<EFriendType>(type), text,
                                               static_cast<unsigned char>(accept))
              : -1;
}

int ModifyUserPresent(unsigned char state, char* text) {
  auto node = Node();
  return node ? node->ChangeUserState(static_cast<ENODESTATE>(state), text) : -1;
}

int SendIMText(char* toName, const char* text, const char* extra, unsigned long ip, unsigned short port) {
  auto node = Node();
  if (!node || toName == nullptr || text == nullptr) return 0;
  // 0 when nothing went out, so that the chat window can say so.
  return node->SendIMTextByName(toName, text, extra, ip, port) ? 1 : 0;
}

int QueryIMText(int id, char* text, int* number, short* number2, char* sender) {
  auto node = Node();
  if (!node) return -1;
  instant_msg message;
  if (node->GetIMMessage(static_cast<unsigned long>(id), &message) == 0) return -1;
  CopyBounded(text, KEELSON_IM_TEXT, message.info.Text());
  CopyBounded(sender, kTextBufferSize, message.info.sender);
  // Stays -1 when the extra text does not begin with a digit; in that case `number2` is not
  // written at all.
  if (number != nullptr) *number = -1;
  const char* header = message.info.extra;
  if (header[0] >= '0' && header[0] <= '9') {
    // The first 12 characters are the number, the 4 after them the second.
    char first[13] = {}, second[5] = {};
    // The length is bounded by the field because the text may fill it without a terminator.
    // "0000000012340056" splits into "000000001234" and "0056", giving 1234 and 56; a short "77"
    // gives 77 and, from the empty second part, 0.
    const size_t length = strnlen(header, sizeof message.info.extra);
    std::memcpy(first, header, std::min<size_t>(length, 12));
    if (length > 12) std::memcpy(second, header + 12, std::min<size_t>(length - 12, 4));
    if (number != nullptr) *number = std::atoi(first);
    if (number2 != nullptr) *number2 = static_cast<short>(std::atoi(second));
  }
  return 1;
}

int QueryFriendCount(int* count) {
  auto node = Node();
  if (!node || count == nullptr) return -1;
  *count = static_cast<int>(node->friends().size());
  return 1;
}

namespace {
void FriendOut(const CFriend& entry, unsigned char* state, char* stateText) {
  // A null `state` ends the call before the state text is copied, so a caller who wants the text
  // must pass both.
  if (state == nullptr) return;
  *state = static_cast<unsigned char>(entry.state);
  CopyBounded(stateText, kTextBufferSize, entry.stateText);
}
}  // namespace

int QueryFriendBasicInfoByIndex(unsigned index, char* name, int, int, unsigned char* state, char* stateText) {
  auto node = Node();
  if (!node || index >= node->friends().size()) return -1;
  const CFriend& entry = *node->friends()[index];
  CopyBounded(name, kTextBufferSize, entry.Name());
  FriendOut(entry, state, stateText);
  return 1;
}

int QueryFriendBasicInfoByName(const char* name, int, int, unsigned char* state, char* stateText) {
  auto node = Node();
  if (!node || name == nullptr) return -1;
  const CFriend* entry = node->FindFriend(name);
  if (entry == nullptr) return -1;
  FriendOut(*entry, state, stateText);
  return 1;
}

int CancelAllSyncPendingRequest() {
  auto node = Node();
  if (!node) return -1;
  CCommLayProxy* layer = CCommLayProxy::instance();
  // While there is no contact with the server yet, the attempt to connect is given up as well; the
  // waiting requests are cancelled in either case.
  if (!layer->IsContacted()) node->CancelConnect();
  void* object = nullptr;
  const int result = layer->QueryAdvanceInterface(1, &object);
  if (object == nullptr) return result < 0 ? result : -1;
  // A void pointer carries no type, so this cast holds only if interface 1 is handed out as a
  // CAbsRequestMgr pointer, not as one to a derived class with another address.
  static_cast<CAbsRequestMgr*>(object)->CancelAllWaited();
  return 1;
}

void QueryOEMInfo(void* out) {
  auto node = Node();
  if (out == nullptr || !node) return;
  const tagOEMInfo& oem = node->QueryOEMInfo();
  // The caller's block has a fixed packed layout: four bytes at 6, which is not a multiple of 4,
  // then texts at 10, 60, 160, 260 and 360. Each field must fit the gap to the next, so text1 has
  // at most 50 bytes. The first six bytes are left untouched, and the block must reach past 360 by
  // the size of productTitle.
  auto* block = static_cast<uint8_t*>(out);
  plat::PutLE32(block + 6, oem.oemCode);
  std::memcpy(block + 10, oem.text1, sizeof oem.text1);
  std::memcpy(block + 60, oem.text2, sizeof oem.text2);
  std::memcpy(block + 160, oem.siteAddress, sizeof oem.siteAddress);
  std::memcpy(block + 260, oem.text4, sizeof oem.text4);
  std::memcpy(block + 360, oem.productTitle, sizeof oem.productTitle);
}

// ---- utilities ----

int Encrypt(const char* data, int len, char* out, int* outLen) {
  if (outLen == nullptr || out == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  // Rounds up to whole 8-byte blocks, in long long so that a length near the int limit cannot
  // overflow. 13 bytes become 16, which needs 2 * 16 + 1 = 33 bytes of output; 16 stays 16 and 0
  // stays 0.
  const long long padded = (static_cast<long long>(len) + 7) / 8 * 8;
  // `*outLen` is the buffer size on entry and the number of hex digits, without the terminator, on
  // success.
  if (*outLen < 2 * padded + 1) return -1;
  if (!CDesCipher::IsKeySet()) return -1;
  std::vector<uint8_t> work(static_cast<size_t>(padded) + 8);
  const int n = CDesCipher::Encrypt(reinterpret_cast<const uint8_t*>(data), len, work.data(),
                                    static_cast<int>(work.size()));
  if (n < 0) return -1;
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = digits[work[i] >> 4];
    out[2 * i + 1] = digits[work[i] & 15];
  }
  out[2 * n] = 0;
  *outLen = 2 * n;
  return 2 * n;
}

int Decrypt(const char* hex, int len, unsigned char* out, int* outLen) {
  // Failures here and at a bad digit leave `*outLen` as it was, while the later ones set it to -1.
  // The return value is -1 in both cases and is the one to test.
  if (hex == nullptr || out == nullptr || outLen == nullptr || len < 0 || len % 2 != 0) return -1;
  const int count = len / 2;
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    // "A3" gives 10 << 4 | 3 = 163; the shift binds tighter than the or.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // The terminator written after the bytes needs its own place.
  if (count % 8 != 0 || *outLen < count + 1 || !CDesCipher::IsKeySet()) {
    *outLen = -1;
    return -1;
  }
  // Success means as many bytes out as in, so padding added by Encrypt stays in the output: 13
  // bytes encrypted come back as 16, and the caller has to know the real length.
  if (CDesCipher::Decrypt(bytes.data(), count, out, *outLen) != count) {
    *outLen = -1;
    return -1;
  }
  out[count] = 0;
  *outLen = count;
  return count;
}

int WriteLog(const char* text) {
  plat::EnterCriticalSection(&LogLock());
  // Anything thrown while logging is swallowed, so the lock below is released in every case and no
  // exception leaves through the exported function.
  try {
    // The text is passed as an argument, not as the format, so a percent sign in it is written as
    // it stands.
    Log()->Trace(1, "%s", text != nullptr ? text : "");
  } catch (...) {
  }
  plat::LeaveCriticalSection(&LogLock());
  return 1;
}

// This and RegReaderInfo accept their arguments and do nothing with them.
void SetCallBack(int, int) {}
void RegReaderInfo(int, int, int, int, int) {}
