#pragma once
// The page navigation state machine: which page (part) of which paper the reader shows, how
// page keys scroll or turn pages, and what happens to a part by the state the core reports
// (list missing, error, not provided, to download, downloading, saved, network error).
// Everything it shows or asks of the windows goes through its host, so tests drive it with a
// recording host and a fake core.
#include <cstdint>
#include <string>

class TCoreProxy;
class TPageDisplay;

// Part states as the core reports them.
enum TPartState : int {
  psListMissing = 4,
  psErrorPage = 5,
  psNotProvided = 6,
  psHasUrl = 7,
  psQueued = 8,
  psDownloading = 9,
  psSaved = 10,
  psNetworkError = 11,
};

// CurSubState: whether the page the user asked for is still downloading.
enum TCurSubState : uint8_t { csNonoe = 0, csWaitingForPage = 1 };

// What the machine needs of the main window and its windows.
class TNavigationHost {
 public:
  virtual ~TNavigationHost() = default;
  virtual void RegisterLocalPages() {}
  // The content navigation window, modal; `openedInside`: opened from the reading window.
  virtual void ShowNavigationWindow(bool openedInside) = 0;
  // The page view; null before it exists.
  virtual TPageDisplay* PageView() = 0;
  // The canvas controller's current part.
  virtual void SetCurrentPart(int paper, int part) = 0;
  // The page view shows no part (the error page): the canvas controller forgets the part it
  // had, with its title and annex.
  virtual void ClearCurrentPart() {}
  virtual bool English() const = 0;
  virtual bool LoggedIn() const = 0;
  // A notice that closes by itself after a while or on a click.
  virtual void ShowPrompt(const std::string& text) = 0;
  // A notice that stays until it is closed.
  virtual void OpenWaitPrompt(const std::string& text) = 0;
  virtual void CloseWaitPrompt() = 0;
  // Information box, captioned with the application title.
  virtual void MessageBox(const std::string& text) = 0;
  // Tray balloon, titled with the application title, information icon.
  virtual void TrayBalloon(const std::string& text) = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // The immediate download of a page; false when it could not start.
  virtual bool DownFileInMainThread(const std::string& url, int paper, int part) = 0;
  // The download notices: kind 1 = the page is on its way.
  virtual void OnNotifyDowing(int paper, int part, int kind) = 0;
  virtual void ProcessMessages() = 0;
  virtual void WriteLog(const std::string& text) = 0;
  // The content kind of the module manager: 1 newspapers.
  virtual uint8_t ContentKind() const = 0;
  // The past-issue dialogs. A date "yyyy-mm-dd" chosen in the calendar, false on cancel.
  virtual bool ChooseHistoryDate(std::string* date) = 0;
  // An issue chosen from the past-issue list of `paper` (-1: none chosen); false on cancel.
  virtual bool ChooseHistoryIssue(int paper, const std::string& title, int* issue) = 0;
  // The current page file of the content display, empty when none.
  virtual std::string ContentDisplayFile() = 0;
  // Today as "yyyy-mm-dd".
  virtual std::string Today() const = 0;
  // The error page, "error.pdf" in the program folder.
  virtual std::string ErrorPageFile() const = 0;
  // The reading window's paper title, and its buttons that only make sense on a paper's page
  // (moving, turning, the page index, past issues, the readers' chat).
  virtual void ShowPaperTitle(bool) {}
  virtual void EnableReadingButtons(bool) {}
};

class TStateMachine {
 public:
  TStateMachine(TCoreProxy& core, TNavigationHost& host);

  int Mode() const { return mode_; }
  // Mode 0 shows the content navigation (after the local pages were registered again).
  void SetMode(int mode);
  // The page the background thread saved while the first screen showed (the first paper's
  // head page).
  void SetBackgroundPart(const std::string& file, int paperId, int partId);
  struct TBackgroundPart {
    std::string file;
    int paperId = 0, partId = 0;
  };
  const TBackgroundPart& BackgroundPart() const { return backgroundPart_; }
  // Set once the first content navigation closed.
  bool FirstNavigationEnded() const { return firstNavigationEnded_; }

  void GoToPartByPartID(int paper, int part);
  void GoToPaperHead(int paper);
  void GoToPaperIfIdle(int paper);
  void GoToPartOfCurrentPaper(int part);
  void OnCommonDownKey(int key, bool bEnableEnterInWaitState, bool force);
  void OnCommonUpKey(int key, bool force);
  void OnChangePaperDownKey(int key, bool bEnableEnterInWaitState);
  void OnChangePaperUpKey();
  void PrepareNextPart();
  bool ShowPartFile(const std::string& fileName, int paper, int part);
  int GetCurPaperIgnoreHis();
  // "换报": the navigation window from the reading window.
  void ChangePaper();
  // "查看历史报刊".
  void btnHistoryClick();
  // Message 9917 from the paper list and the navigation window (0: open a paper, 1: the
  // content display's page). The buttons of the reading window are for wParam 0 only.
  void OnOtherFormASyncOperReq(intptr_t wParam, intptr_t lParam);
  bool ReadingButtonsEnabled() const { return readingButtonsEnabled_; }

  int CurPaperID() const { return curPaperId_; }
  int CurPartID() const { return curPartId_; }
  uint8_t CurSubState() const { return curSubState_; }
  void SetCurSubState(uint8_t s) { curSubState_ = s; }
  int LastKey() const { return lastKey_; }
  const std::string& CurFileName() const { return curFileName_; }

  // Keys the machine knows.
  static constexpr int kEnter = 13, kPageUp = 33, kPageDown = 34, kUp = 38, kDown = 40;

 private:
  void GoToPart(int paper, int part, bool mayRequestList);
  void RequestPartList(int paper, int part, bool mayRequestList);
  bool RequestPaperDetail(int paper);
  void StartDownload(const std::string& url, int paper, int part);
  // Waits, behind the progress dialog, for a page the core's own thread is fetching.
  void WaitForPageBeingFetched(int paper, int part);
  void ShowErrorPage();
  bool ScrollPageDown(int key);
  bool ScrollPageUp(int key);
  // One step back; false when the page opened (or nothing more to step over).
  bool StepBack(int key, bool force);
  bool FileExists(const std::string& file) const;
  void Log(const std::string& text) { host_.WriteLog(text); }

  TCoreProxy& core_;
  TNavigationHost& host_;
  int curPaperId_ = -1;
  int curPartId_ = -1;
  int mode_ = 0;
  std::string curFileName_;
  int lastKey_ = 0;
  uint8_t curSubState_ = csNonoe;
  bool firstNavigationEnded_ = false;
  bool readingButtonsEnabled_ = false;
  TBackgroundPart backgroundPart_;
};
