/*
 * Decides which page of which paper is shown and carries out page keys, paper changes and the
 * choice of past issues. Most routes end in GoToPart, which acts on the state the core reports for
 * a part: fetch the part list, start or await a download, open the saved file or show an error.
 * Backward steps open a saved file directly through ShowPartFile. The current paper and part are
 * the starting point for the next step, and the waiting sub-state blocks most page changes while a
 * page is on its way.
 */
#include "nuvel/reader/state_machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/page_display.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Ids up to this one name current papers; larger ones are past issues, whose owner property names
// the paper they belong to.
constexpr int kLastCurrentPaperId = 50000;
constexpr int kLocalContentPaperId = 16777213;  // the content document of publishing mode
constexpr int kPaperFirstPart = 2, kPaperOwner = 6, kPaperTitle = 1;
constexpr int kPartUrl = 2, kPartLocalFile = 3, kPartListStatus = 4;
// Direction argument of the core's GetNextPart and GetNextPapersHead.
constexpr int kNext = 1, kPrevious = 0;
// Within this many pixels of the bottom a page counts as scrolled to its end.
constexpr int kBottomSlack = 7;

// A decimal property; anything else (empty, words, out of range) gives `fallback`.
int IntOr(const std::string& text, int fallback) {
  const size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return fallback;
  const std::string t = text.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  // The whole text must be a number: "12" passes, "12x" does not. The explicit range is needed
  // where long has 64 bits and strtol reports no overflow.
  if (end == t.c_str() || *end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int>(v);
}

}  // namespace

TStateMachine::TStateMachine(TCoreProxy& core, TNavigationHost& host) : core_(core), host_(host) {}

// Modes other than 0 are only stored. Mode 0 drops a running wait and returns after the modal
// navigation window has closed.
void TStateMachine::SetMode(int mode) {
  mode_ = mode;
  if (mode != 0) return;
  curSubState_ = csNonoe;
  host_.RegisterLocalPages();
  try {
    host_.ShowNavigationWindow(false);
  } catch (...) {
    // The first navigation counts as ended even when the window throws, so nobody waits for it in
    // vain.
    firstNavigationEnded_ = true;
    throw;
  }
  firstNavigationEnded_ = true;
}

void TStateMachine::SetBackgroundPart(const std::string& file, int paperId, int partId) {
  backgroundPart_ = {file, paperId, partId};
}

// Gives the paper a past issue belongs to: 50000 is returned as it is, 50001 is looked up through
// its owner. Without an owner the issue's own id comes back, and an owner that is not a number
// gives -1.
int TStateMachine::GetCurPaperIgnoreHis() {
  if (curPaperId_ == -1 || curPaperId_ <= kLastCurrentPaperId) return curPaperId_;
  std::string owner;
  core_.GetPaperProperty(curPaperId_, kPaperOwner, &owner);
  if (owner.empty()) {
    Log("GetCurPaperIgnoreHis() error, CurPaperID = " + std::to_string(curPaperId_));
    host_.MessageBox("无法获取到当前选择的报纸。");
    return curPaperId_;
  }
  return IntOr(owner, -1);
}

bool TStateMachine::FileExists(const std::string& file) const {
  return !file.empty() && plat::FileExists(file);
}

// The current paper and part stay as they are, so the next page key still counts from them.
void TStateMachine::ShowErrorPage() {
  TPageDisplay* view = host_.PageView();
  if (!view) return;
  // The part before stays on screen when the error page cannot open either.
  if (view->OpenPdfFile(host_.ErrorPageFile())) host_.ClearCurrentPart();
  view->FitToWidth(false);
}

bool TStateMachine::RequestPaperDetail(int paper) {
  if (paper <= kLastCurrentPaperId) return core_.ReqPaperDetail({paper});
  int issue = paper;
  try {
    return core_.ReqHisPaperDetail(GetCurPaperIgnoreHis(), &issue, "") != 0;
  } catch (const std::invalid_argument&) {
    // A request the core rejects as invalid counts as a failed one.
    return false;
  }
}

void TStateMachine::GoToPartByPartID(int paper, int part) { GoToPart(paper, part, true); }

// mayRequestList bounds the recursion: after a list was fetched the method is entered again with
// false, so a list that still lacks the part ends in the error page and not in another request.
void TStateMachine::GoToPart(int paper, int part, bool mayRequestList) {
  const int askedPart = part;
  const int state = core_.GetPartState(paper, part);
  // Part -1 stands for the paper's head page. It is resolved only once the list is known, and
  // falls back to part 1 when the property is no number.
  if (part == -1 && state > psListMissing) {
    std::string first;
    core_.GetPaperProperty(paper, kPaperFirstPart, &first);
    part = IntOr(first, 1);
  }
  Log("GoToPartByPartID nDestPartID :" + std::to_string(paper) + " nDestPartID :" + std::to_string(part) +
      "nPartState :" + std::to_string(state));
  switch (state) {
    case psListMissing:
      RequestPartList(paper, askedPart, mayRequestList);
      break;
    case psErrorPage:
      ShowErrorPage();
      break;
    case psNotProvided:
      ShowErrorPage();
      host_.ShowPrompt("对不起，该版面内容暂时未提供!");
      break;
    case psHasUrl: {
      std::string url;
      core_.GetPaperPartProperty(paper, part, kPartUrl, &url);
      if (url.empty()) {
        ShowErrorPage();
        host_.ShowPrompt("对不起，该版面内容暂时未提供!");
      } else {
        StartDownload(url, paper, part);
      }
      break;
    }
    case psQueued: {
      // A returned address means the download can be started here; an empty one leads to the short
      // wait below.
      const std::string url = core_.InsertToTop(paper, part);
      if (!url.empty()) {
        StartDownload(url, paper, part);
        break;
      }
      // The core's own download thread may be taking it up this moment.
      for (int i = 0; i < 5; ++i) {
        host_.ProcessMessages();
        plat::Sleep(100);
      }
      // After about half a second of pumping messages (5 times 100 ms) the old state may be
      // outdated, so it is read again.
      const int now = core_.GetPartState(paper, part);
      if (now == psDownloading)
        WaitForPageBeingFetched(paper, part);
      else if (now == psSaved)
        GoToPart(paper, part, false);  // saved meanwhile: shown, not reported as busy
      else
        host_.MessageBox("系统忙，请重复一次刚才的操作" + std::to_string(now));
      break;
    }
    case psDownloading:
      WaitForPageBeingFetched(paper, part);
      break;
    case psSaved: {
      std::string file;
      core_.GetPaperPartProperty(paper, part, kPartLocalFile, &file);
      if (file.empty()) {
        ShowErrorPage();
        host_.ShowPrompt("对不起，该版暂时未提供！");
        break;
      }
      const bool ok = ShowPartFile(file, paper, part);
      mode_ = 1;
      // Must run before curPaperId_ is overwritten, since it compares the paper being left with
      // the new one. It is skipped for the very first paper, when the id is still -1.
      if (curPaperId_ != paper && curPaperId_ != -1) {
        if (host_.LoggedIn()) core_.SafeClearDownQuene(paper);
        if (core_.GetPaperHeadPartCount(paper) == 0) core_.ReqPaperDetail({paper});
      }
      curPaperId_ = paper;
      curPartId_ = part;
      // The file did not open, so the part goes back to "to download" and the next visit fetches
      // it again. The position has moved to it all the same.
      if (!ok) core_.SetPartState(paper, part, psHasUrl, "");
      break;
    }
    case psNetworkError:
      ShowErrorPage();
      host_.MessageBox(host_.English() ? "This Paper Can not be Downloaded because of  Network error!"
                                       : "本报由于网络原因无法下载");
      break;
    default:
      break;
  }
}

// A failed request leaves the page on screen; a request that succeeds but brings no list for the
// part shows the error page.
void TStateMachine::RequestPartList(int paper, int part, bool mayRequestList) {
  // A list that was fetched and still lacks the part is not asked for again.
  if (!mayRequestList) {
    ShowErrorPage();
    host_.ShowPrompt("服务器连接不上，请稍后重试");
    return;
  }
  host_.SetBusyCursor(true);
  host_.OpenWaitPrompt("正在连接地址服务器...");
  const bool ok = RequestPaperDetail(paper);
  host_.CloseWaitPrompt();
  host_.SetBusyCursor(false);
  if (!ok) {
    host_.ShowPrompt("与服务器通讯失败");
    return;
  }
  if (core_.GetPartState(paper, part) > psListMissing) {
    GoToPart(paper, part, false);
    return;
  }
  ShowErrorPage();
  host_.ShowPrompt("服务器连接不上，请稍后重试");
}

void TStateMachine::WaitForPageBeingFetched(int paper, int part) {
  // Waiting first: the progress dialog pumps messages, and the page's saved notice taken there
  // must find the wait it ends.
  curSubState_ = csWaitingForPage;
  host_.OnNotifyDowing(paper, part, 1);
  // Saved while the dialog came up, its notice taken before anyone waited: shown now.
  if (curSubState_ == csWaitingForPage && core_.GetPartState(paper, part) == psSaved) {
    // The wait has to end here, as the notice that would have ended it has already gone by;
    // otherwise later page changes stay blocked.
    curSubState_ = csNonoe;
    GoToPart(paper, part, false);
  }
}

// Sets the wait and the downloading state before the host starts. When the host cannot start, both
// are taken back, so that keys work again and the part can be requested anew.
void TStateMachine::StartDownload(const std::string& url, int paper, int part) {
  curSubState_ = csWaitingForPage;
  if (core_.SetPartState(paper, part, psDownloading, "") == 0) {
    Log(" OnCommonDownKey 在e_HasURL设置状态 e_WaitDown 错误");
    // No notice will come for this part: page changes must not stay blocked.
    curSubState_ = csNonoe;
    return;
  }
  if (!host_.DownFileInMainThread(url, paper, part)) {
    curSubState_ = csNonoe;
    core_.SetPartState(paper, part, psHasUrl, "");
  }
}

// Does not move the current paper and part and does not touch the part's state on failure; the
// callers do both. A missing page view counts as failure.
bool TStateMachine::ShowPartFile(const std::string& fileName, int paper, int part) {
  TPageDisplay* view = host_.PageView();
  const int viewMode = view ? view->ViewMode() : 0;
  if (view && view->OpenPdfFile(fileName)) {
    host_.SetCurrentPart(paper, part);
    if (viewMode == 2)
      view->FitToHeight(false);
    else
      view->FitToWidth(false);
    // Set only on success, so it keeps the last part file that opened.
    curFileName_ = fileName;
    return true;
  }
  if (host_.English()) {
    host_.ShowPrompt("Network Error! Please switch to another page ");
  } else {
    ShowErrorPage();
    host_.ShowPrompt("该版出现网络故障，请重新尝试或从版面导航中切换其他版面继续阅读!");
  }
  Log(std::string(plat::FileExists(fileName) ? "文件存在但加载失败,文件名:" : "文件不存在,加载失败.文件名:") +
      fileName + ",报纸ID:" + std::to_string(paper) + "版面ID:" + std::to_string(part));
  return false;
}

// True means the key is used up; false lets the caller turn the page. With 6 pixels left the page
// is at its end, with 7 it still scrolls.
bool TStateMachine::ScrollPageDown(int key) {
  TPageDisplay* view = host_.PageView();
  if (!view) return false;
  const int h = view->PanelHeight();
  const int32_t remaining = view->MaxPosY() - view->PosY();
  if (std::abs(remaining) < kBottomSlack) {
    // On a page zoomed beyond fit-to-height the arrow key stops at the end with a hint; Page Down
    // turns the page there.
    if (key == kDown && view->Zoom() > view->LastFitHeightZoom()) {
      host_.ShowPrompt(host_.English() ? "this page is  end ，Please press the [pagedown] key!"
                                       : "该版己翻到底部，请按下翻键!");
      return true;
    }
    return false;
  }
  // With a panel 600 pixels high Page Down moves 480 and the arrow 100, or whatever is left if
  // that is less.
  if (key == kPageDown)
    view->ScrollBy(0, std::min(remaining, (h / 5) * 4), false);
  else if (key == kDown)
    view->ScrollBy(0, std::min(remaining, h / 6), false);
  return true;
}

// Mirrors ScrollPageDown, but without slack: the position must be 0 or less to count as the top.
// Other keys scroll nothing and merely learn whether the view stands there.
bool TStateMachine::ScrollPageUp(int key) {
  TPageDisplay* view = host_.PageView();
  if (!view) return false;
  const int h = view->PanelHeight();
  const int32_t pos = view->PosY();
  if (pos <= 0) {
    if (key == kUp && view->Zoom() > view->LastFitHeightZoom()) {
      host_.ShowPrompt(host_.English() ? "this page is  top ，Please press the [pageup] key!"
                                       : "该版己翻到顶部，请按上翻键!");
      return true;
    }
    return false;
  }
  if (key == kPageUp)
    view->ScrollBy(0, -std::min(pos, (h / 5) * 4), false);
  else if (key == kUp)
    view->ScrollBy(0, -std::min(pos, h / 6), false);
  return true;
}

void TStateMachine::OnCommonDownKey(int key, bool bEnableEnterInWaitState, bool force) {
  Log("OnCommonDownKey Enter ," + std::to_string(key) +
      (bEnableEnterInWaitState ? "bEnableEnterInWaitState true" : "bEnableEnterInWaitState false"));
  if (!(force || key == kEnter || !ScrollPageDown(key))) return;
  // Checked after scrolling, so the page on screen can still be scrolled while another is being
  // fetched.
  if (!bEnableEnterInWaitState && curSubState_ == csWaitingForPage) return;
  lastKey_ = key;
  if (mode_ == 2) SetMode(1);
  if (mode_ >= 3) return;
  int paper = -1, part = -1;
  std::string file, url;
  // The core may answer with a page of another paper; in mode 1 that is turned into -1, the end of
  // reading.
  core_.GetNextPart(curPaperId_, curPartId_, &paper, &part, &file, &url, kNext);
  // Page by page and paper heads stop at the end of the paper.
  if (mode_ == 1 && paper != curPaperId_) paper = -1;
  if (paper == -1)
    host_.TrayBalloon("本报刊已阅读完毕");
  else
    GoToPartByPartID(paper, part);
}

void TStateMachine::OnCommonUpKey(int key, bool force) {
  // A page whose file does not open is stepped over backwards while the view stands at its
  // top, once per part of the paper at most.
  for (int steps = 1;; ++steps) {
    if (!StepBack(key, force)) return;
    if (steps >= std::max(1, core_.GetPaperPartCount(curPaperId_))) return;
    // Key 0 scrolls nothing and only tests for the top, and force is dropped so that this test
    // applies. With 3 parts at most 3 steps are made.
    key = 0;
    force = false;
  }
}

bool TStateMachine::StepBack(int key, bool force) {
  if (!force && ScrollPageUp(key)) return false;
  lastKey_ = key;
  if (mode_ == 0 || curSubState_ == csWaitingForPage) return false;
  int paper = -1, part = -1;
  std::string file, url;
  const int state = core_.GetNextPart(curPaperId_, curPartId_, &paper, &part, &file, &url, kPrevious);
  if (paper != curPaperId_ || state == psListMissing) {
    host_.TrayBalloon("当前浏览是本报刊第一版");
    host_.ShowPrompt("当前浏览是本报刊第一版");
    return false;
  }
  // A page without a local file goes through the state handling, which can download it; that ends
  // the stepping back.
  if (!FileExists(file)) {
    GoToPartOfCurrentPaper(part);
    return false;
  }
  const bool ok = ShowPartFile(file, paper, part);
  if (!ok) core_.SetPartState(paper, part, psHasUrl, "");
  // The position moves even when the file failed, so the next step starts from the failed part and
  // not from the same place again.
  curPaperId_ = paper;
  curPartId_ = part;
  return !ok;
}

void TStateMachine::OnChangePaperDownKey(int key, bool bEnableEnterInWaitState) {
  Log("OnChangePaperDownKey Enter ," + std::to_string(key) +
      (bEnableEnterInWaitState ? "bEnableEnterInWaitState true" : "bEnableEnterInWaitState false"));
  if (!bEnableEnterInWaitState && curSubState_ == csWaitingForPage) return;
  if (mode_ >= 3) return;
  // Changing papers from mode 0 enters mode 2, without opening the navigation window.
  if (mode_ == 0) SetMode(2);
  int paper = -1, part = -1;
  std::string file, url;
  core_.GetNextPapersHead(curPaperId_, &paper, &part, &file, &url, kNext);
  GoToPaperHead(paper);
}

void TStateMachine::OnChangePaperUpKey() {
  if (mode_ == 0 || curSubState_ == csWaitingForPage) return;
  int paper = -1, part = -1;
  std::string file, url;
  const int state = core_.GetNextPapersHead(curPaperId_, &paper, &part, &file, &url, kPrevious);
  if (state == psListMissing) {
    host_.MessageBox(host_.English() ? "This is the first Paper!" : "己经是第一份报纸!");
    return;
  }
  // Going back to an earlier paper only works with a head page already saved; nothing is
  // downloaded here.
  if (!FileExists(file)) {
    Log("OnChangePaperUpKey 没有找到上一版的文件 文件名:" + file);
    return;
  }
  const bool ok = ShowPartFile(file, paper, part);
  if (!ok) core_.SetPartState(paper, part, psHasUrl, "");
  curPaperId_ = paper;
  curPartId_ = part;
}

void TStateMachine::GoToPaperHead(int paper) {
  std::string status;
  // 0: the paper's part list was never fetched.
  if (core_.GetPaperPartProperty(paper, -1, kPartListStatus, &status) && IntOr(status, -1) == 0)
    RequestPaperDetail(paper);
  GoToPartByPartID(paper, -1);
}

// A request made during a wait is dropped, not kept for later.
void TStateMachine::GoToPaperIfIdle(int paper) {
  if (curSubState_ != csWaitingForPage) GoToPaperHead(paper);
}

void TStateMachine::GoToPartOfCurrentPaper(int part) {
  if (curSubState_ != csWaitingForPage) GoToPartByPartID(curPaperId_, part);
}

// Works only in mode 2 and shows nothing: it asks for the next part's list when that is missing,
// and otherwise passes its paper to the core's queue clearing.
void TStateMachine::PrepareNextPart() {
  if (mode_ != 2) return;
  int paper = -1, part = -1;
  std::string file, url;
  const int state = core_.GetNextPart(curPaperId_, curPartId_, &paper, &part, &file, &url, kNext);
  if (state == psListMissing)
    core_.ReqPaperDetail({paper});
  else if (state > psListMissing)
    core_.SafeClearDownQuene(paper);
}

void TStateMachine::ChangePaper() {
  if (curSubState_ == csWaitingForPage) return;
  SetMode(2);
  host_.ShowNavigationWindow(true);
}

void TStateMachine::btnHistoryClick() {
  if (mode_ == 0 || curSubState_ == csWaitingForPage) return;
  // Past issues are looked up under their paper, even when a past issue is being read.
  const int paper = GetCurPaperIgnoreHis();
  if (paper == -1) return;
  int id = -1, issueKind = 0;
  std::string name, date;
  if (core_.GetPaperName(core_.GetPaperIndex(paper), &id, &name, &date, &issueKind) == 0)
    issueKind = host_.ContentKind() == 1 ? 2 : 1;
  // Kind 1 picks a past issue by calendar date; other kinds use the issue list further down.
  if (issueKind == 1) {
    std::string chosen;
    if (!host_.ChooseHistoryDate(&chosen)) return;
    // Dates as "yyyy-mm-dd" compare correctly as text: "2009-12-31" sorts before "2010-01-01".
    // Today or a later day opens the current paper.
    if (!(chosen < host_.Today())) {
      GoToPaperHead(paper);
      return;
    }
    int issue = -1;
    // The core writes the id of the found issue into `issue`.
    if (core_.ReqHisPaperDetail(paper, &issue, chosen) != 0) {
      if (issue != paper) GoToPaperHead(issue);
      return;
    }
    const std::string text = chosen + "的《" + name + "》未提供！";
    host_.TrayBalloon(text);
    host_.ShowPrompt(text);
    return;
  }
  std::string title;
  core_.GetPaperProperty(paper, kPaperTitle, &title);
  host_.OpenWaitPrompt("正在初始化历史期刊..");
  int sel = -1;
  const bool chose = host_.ChooseHistoryIssue(paper, title, &sel);
  host_.CloseWaitPrompt();
  if (!chose) return;
  if (sel == paper) {
    GoToPaperHead(paper);
    return;
  }
  int issue = sel;
  // -1 means that no issue was chosen in the list; it skips the request and ends in the notice
  // below.
  if (sel != -1 && core_.ReqHisPaperDetail(paper, &issue, "") != 0) {
    GoToPaperHead(sel);
    return;
  }
  host_.TrayBalloon("所选期刊未提供！");
  ShowErrorPage();
  host_.ShowPrompt("所选期刊未提供！");
}

void TStateMachine::OnOtherFormASyncOperReq(intptr_t wParam, intptr_t lParam) {
  if (wParam == 0) {
    GoToPaperIfIdle(static_cast<int>(lParam));
    host_.ShowPaperTitle(true);
  } else if (wParam == 1) {
    const std::string file = host_.ContentDisplayFile();
    TPageDisplay* view = host_.PageView();
    if (view && FileExists(file) && view->OpenPdfFile(file)) {
      // The content page is shown under its own paper id, while curPaperId_ and curPartId_ keep
      // the paper read before.
      host_.SetCurrentPart(kLocalContentPaperId, 1);
      view->FitToWidth(false);
    }
    host_.ShowPaperTitle(false);
  }
  // Any wParam other than 0 disables the buttons, also when no content page could be opened.
  readingButtonsEnabled_ = wParam == 0;
  host_.EnableReadingButtons(readingButtonsEnabled_);
}
