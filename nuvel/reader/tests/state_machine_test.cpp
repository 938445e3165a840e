// Page navigation against a fake core and a recording host, with the real page view and
// renderer: each page file has its own width (part n: 400 + n points, the error page 300),
// so the page on screen tells which file the machine opened.
#include "nuvel/reader/state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "nuvel/reader/page_display.h"
#include "nuvel/reader/pdf_renderer.h"
#include "nuvel/reader/tests/fake_core_papers.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace {

using morvex::test::TempFolder;
using Events = std::vector<std::string>;

// A one-page PDF of the given size in points.
std::string OnePagePdf(int width, int height) {
  // A blue square of 60 by 60 points near the lower left corner, enough to give the page some
  // content.
  const std::string content = "0 0 1 rg 20 20 60 60 re f";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Each offset is taken before its object is appended, because the cross-reference table must
  // hold the byte position at which "1 0 obj" and the others begin.
  for (size_t i = 0; i < 4; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Five entries: the free entry 0, written here, and the four objects that follow in order.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the newline. Dropping the space before the newline would shift every
    // later entry.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Differs from 0, which stands for no page, and from the part numbers, which start at 1.
constexpr int kErrorPage = -1;

// Stands in for the reader's window. Visible actions go into one list of texts in the order they
// happen, so a test can compare the whole sequence; log lines and cleared parts are kept apart and
// do not disturb that comparison. The public fields are the answers a test prepares before it
// drives the machine.
class RecordingHost : public TNavigationHost {
 public:
  Events events;
  std::vector<std::string> logs;
  TPageDisplay* view = nullptr;
  bool english = false, loggedIn = true, downloadStarts = true;
  std::function<void()> onProcessMessages;
  std::string errorPage, contentFile, date, today = "2026-12-12";
  bool dateChosen = true, issueChosen = true;
  int issue = -1;

  void ShowNavigationWindow(bool inside) override {
    events.push_back(inside ? "navigation inside" : "navigation");
  }
  TPageDisplay* PageView() override { return view; }
  void SetCurrentPart(int paper, int part) override {
    events.push_back("current " + std::to_string(paper) + " " + std::to_string(part));
  }
  // The canvas told that no part is shown (the error page).
  int partsCleared = 0;
  void ClearCurrentPart() override { ++partsCleared; }
  bool English() const override { return english; }
  bool LoggedIn() const override { return loggedIn; }
  void ShowPrompt(const std::string& t) override { events.push_back("prompt " + t); }
  void OpenWaitPrompt(const std::string& t) override { events.push_back("wait " + t); }
  void CloseWaitPrompt() override { events.push_back("close wait"); }
  void MessageBox(const std::string& t) override { events.push_back("box " + t); }
  void TrayBalloon(const std::string& t) override { events.push_back("balloon " + t); }
  void SetBusyCursor(bool b) override { events.push_back(b ? "busy" : "not busy"); }
  bool DownFileInMainThread(const std::string& url, int paper, int part) override {
    // The attempt is recorded even when downloadStarts is false, so a refused download still shows
    // its address, paper and part.
    events.push_back("download " + url + " " + std::to_string(paper) + " " + std::to_string(part));
    return downloadStarts;
  }
  void OnNotifyDowing(int paper, int part, int kind) override {
    events.push_back("notify " + std::to_string(paper) + " " + std::to_string(part) + " " +
                     std::to_string(kind));
    // Called after the event is recorded, so whatever the callback makes the machine do is listed
    // behind the notice that caused it.
    if (onNotify) onNotify(paper, part, kind);
  }
  // What the progress dialog's message pump may deliver while it comes up.
  std::function<void(int, int, int)> onNotify;
  void ProcessMessages() override {
    if (onProcessMessages) onProcessMessages();
  }
  void WriteLog(const std::string& t) override { logs.push_back(t); }
  uint8_t ContentKind() const override { return 1; }
  bool ChooseHistoryDate(std::string* d) override {
    *d = date;
    return dateChosen;
  }
  bool ChooseHistoryIssue(int, const std::string& title, int* i) override {
    events.push_back("issues of " + title);
    *i = issue;
    return issueChosen;
  }
  std::string ContentDisplayFile() override { return contentFile; }
  std::string Today() const override { return today; }
  std::string ErrorPageFile() const override { return errorPage; }
  void ShowPaperTitle(bool shown) override { events.push_back(shown ? "title shown" : "title hidden"); }
  void EnableReadingButtons(bool on) override { events.push_back(on ? "buttons on" : "buttons off"); }
};

// Joins a real state machine, page view and renderer to a fake core and the recording host. The
// page files and the renderer are made once for the suite, as they do not change; the core's
// papers, the host, the view and the machine are renewed by SetUp. Table tests call SetUp again
// for each row, so it must leave nothing of the row before.
class StateMachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder("navigation");
    folder_->WriteFile("error.pdf", OnePagePdf(300, 300));
    // Widths run from 401 for part 1 to 406 for part 6, and the height stays 600.
    for (int n = 1; n <= 6; ++n)
      folder_->WriteFile("p" + std::to_string(n) + ".pdf", OnePagePdf(400 + n, 600));
    // The file exists but is not a PDF, so it tests a failed opening rather than a missing file.
    folder_->WriteFile("broken.pdf", "not a page");
    renderer_ = new TPdfRenderer;
    ASSERT_TRUE(renderer_->Load(DECODER_LIBRARY));
  }
  static void TearDownTestSuite() {
    delete renderer_;
    delete folder_;
  }
  void SetUp() override {
    core_.Reset();
    // Assigning a new host also drops the callbacks of an earlier row, whose captured locals may
    // no longer exist.
    host_ = RecordingHost();
    proxy_.BindFunctions(FakePaperCore::Functions());
    // The callback goes through view_, which is assigned only after the constructor returns. It
    // must therefore not be needed during construction; InitView and the sizing come afterwards
    // for that reason.
    view_ = std::make_unique<TPageDisplay>(renderer_->Functions(), 2501, [this] { view_->RepaintPage(); });
    view_->InitView();
    // The panel height of 600 is behind the scroll distances expected later: four fifths are 480
    // and one sixth is 100.
    view_->SetPanelSize(800, 600);
    host_.view = view_.get();
    host_.errorPage = GbkPath(folder_->Path("error.pdf"));
    // Built last, when the host already has its view and its error page.
    machine_ = std::make_unique<TStateMachine>(proxy_, host_);
  }
  static std::string Page(int n) { return GbkPath(folder_->Path("p" + std::to_string(n) + ".pdf")); }
  static std::string Broken() { return GbkPath(folder_->Path("broken.pdf")); }
  // A paper whose parts 1..n are saved with their own page files.
  void AddSavedPaper(int id, int parts) {
    FakePaperCore::Paper p{id, {}};
    // State 10 is a saved part. The address stays empty because a saved part is shown from its
    // file.
    for (int n = 1; n <= parts; ++n) p.parts.push_back({n, 10, "", Page(n)});
    core_.papers.push_back(p);
  }
  // The part whose page is on screen, kErrorPage, or 0 for none.
  int Shown() const {
    // The error page is tested first since 300 is its fixed width. A width of 402 then gives part
    // 2, and a view without a page falls through to 0.
    if (view_->PageWidth() == 300) return kErrorPage;
    return view_->PageWidth() > 400 ? view_->PageWidth() - 400 : 0;
  }
  // The paper's part `part` on screen, at the top, with the host's record cleared.
  void Open(int paper, int part) {
    machine_->GoToPartByPartID(paper, part);
    // A failed ASSERT leaves only this helper, so the calling test goes on with the host's events
    // uncleared.
    ASSERT_EQ(Shown(), part);
    host_.events.clear();
  }
  bool Logged(const std::string& line) const {
    return std::find(host_.logs.begin(), host_.logs.end(), line) != host_.logs.end();
  }

  static TempFolder* folder_;
  static TPdfRenderer* renderer_;
  // Members are destroyed in reverse order, so the machine goes before the view, the host and the
  // proxy it was built on.
  FakePaperCore core_;
  TCoreProxy proxy_;
  RecordingHost host_;
  std::unique_ptr<TPageDisplay> view_;
  std::unique_ptr<TStateMachine> machine_;
};
TempFolder* StateMachineTest::folder_ = nullptr;
TPdfRenderer* StateMachineTest::renderer_ = nullptr;

// One part of one paper is put into each state and opened once. The row then fixes what is on
// screen, what the host was told, whether the machine waits, and which state the core holds
// afterwards. State 7 is still to be downloaded, 9 is downloading and 10 is saved; a saved file
// that does not open goes from 10 back to 7, so the page can be fetched again.
TEST_F(StateMachineTest, EachPartStateShowsDownloadsOrExplains) {
  enum FileKind { kNone, kGood, kBroken };
  struct Case {
    const char* what;
    int state;
    std::string url;
    FileKind file;
    bool english, refuseDownloading, downloadStarts;
    int shown;
    Events events;
    uint8_t subState;
    int stateAfter;
  };
  const std::string notProvided = "prompt 对不起，该版面内容暂时未提供!";
  // clang-format off
  const Case cases[] = {
      {"error page", 5, "", kNone, false, false, true, kErrorPage, {}, 0, 5},
      {"not provided", 6, "", kNone, false, false, true, kErrorPage, {notProvided}, 0, 6},
      {"to download", 7, "http://h/1.pdf", kNone, false, false, true, 0, {"download http://h/1.pdf 1 1"}, 1, 9},
      {"to download without an address", 7, "", kNone, false, false, true, kErrorPage, {notProvided}, 0, 7},
      {"download cannot start", 7, "http://h/1.pdf", kNone, false, false, false, 0,
       {"download http://h/1.pdf 1 1"}, 0, 7},
      // No notice would ever come: the wait state must not stay behind.
      {"core refuses the downloading state", 7, "http://h/1.pdf", kNone, false, true, true, 0, {}, 0, 7},
      {"being downloaded", 9, "", kNone, false, false, true, 0, {"notify 1 1 1"}, 1, 9},
      {"saved", 10, "", kGood, false, false, true, 1, {"current 1 1"}, 0, 10},
      {"saved without a file", 10, "", kNone, false, false, true, kErrorPage,
       {"prompt 对不起，该版暂时未提供！"}, 0, 10},
      {"saved file does not open", 10, "", kBroken, false, false, true, kErrorPage,
       {"prompt 该版出现网络故障，请重新尝试或从版面导航中切换其他版面继续阅读!"}, 0, 7},
      {"saved file does not open, English: no error page", 10, "", kBroken, true, false, true, 0,
       {"prompt Network Error! Please switch to another page "}, 0, 7},
      {"network error", 11, "", kNone, false, false, true, kErrorPage, {"box 本报由于网络原因无法下载"}, 0, 11},
      {"network error, English", 11, "", kNone, true, false, true, kErrorPage,
       {"box This Paper Can not be Downloaded because of  Network error!"}, 0, 11},
      {"unknown state", 3, "", kGood, false, false, true, 0, {}, 0, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row must start without a current paper, or the mode and paper id checked below would come
    // from the row before.
    SetUp();
    core_.papers = {{1,
                     {{1, c.state, c.url,
                       c.file == kGood     ? Page(1)
                       : c.file == kBroken ? Broken()
                                           : ""}}}};
    // The core refuses the change to the downloading state, so the row expects no download call at
    // all, a part still in state 7 and a line in the log.
    core_.refuseDownloading = c.refuseDownloading;
    host_.english = c.english;
    host_.downloadStarts = c.downloadStarts;
    machine_->GoToPartByPartID(1, 1);
    EXPECT_EQ(Shown(), c.shown);
    EXPECT_EQ(host_.events, c.events);
    // The error page names no part: the canvas forgets the one before.
    EXPECT_EQ(host_.partsCleared, c.shown == kErrorPage ? 1 : 0);
    EXPECT_EQ(machine_->CurSubState(), c.subState);
    EXPECT_EQ(core_.State(1, 1), c.stateAfter);
    // A saved part with a file becomes the current page even when the file failed to open.
    const bool current = c.state == 10 && c.file != kNone;
    // Mode 0 and paper -1 are the values of a machine that has not opened anything yet.
    EXPECT_EQ(machine_->Mode(), current ? 1 : 0);
    EXPECT_EQ(machine_->CurPaperID(), current ? 1 : -1);
    if (c.refuseDownloading) {
      EXPECT_TRUE(Logged(" OnCommonDownKey 在e_HasURL设置状态 e_WaitDown 错误"));
    }
  }
}

// Without its error page the program keeps the part before on screen, and so its title.
TEST_F(StateMachineTest, AnErrorPageThatCannotOpenLeavesThePartBeforeNamed) {
  AddSavedPaper(1, 2);
  Open(1, 1);
  // Part 1 is already on screen, so only the missing error page can explain why it stays there.
  core_.papers[0].parts[1].state = psErrorPage;
  host_.errorPage = GbkPath(folder_->Path("no-error.pdf"));
  machine_->GoToPartByPartID(1, 2);
  EXPECT_EQ(Shown(), 1);
  EXPECT_EQ(host_.partsCleared, 0);
}

// A page the core's own thread is fetching: its saved notice may come while the progress dialog
// comes up (the dialog pumps), with the page handled as the download notices handle it, or the
// page may be saved with its notice still queued. Either way the page shows and the wait ends.
TEST_F(StateMachineTest, APageSavedWhileItsProgressDialogComesUpIsShown) {
  for (const bool noticeTaken : {true, false}) {
    SCOPED_TRACE(noticeTaken ? "notice taken in the dialog's pump" : "notice still queued");
    SetUp();
    core_.papers = {{1, {{1, 9, "", ""}}}};
    host_.onNotify = [&](int paper, int part, int kind) {
      // Only the notice for a page being downloaded triggers the save; the callback ignores other
      // kinds.
      if (kind != 1) return;
      core_.papers[0].parts[0].state = 10;
      core_.papers[0].parts[0].file = Page(1);
      // The wait must already be set when the notice goes out, or this branch would not run and
      // the notice would be lost. The callback then opens the page and ends the wait itself. In
      // the other pass nobody does that, so the machine has to look at the part's state again once
      // the host's call returns.
      if (noticeTaken && machine_->CurSubState() == csWaitingForPage) {
        machine_->GoToPartByPartID(paper, part);
        machine_->SetCurSubState(csNonoe);
      }
    };
    machine_->GoToPartByPartID(1, 1);
    EXPECT_EQ(Shown(), 1);
    EXPECT_EQ(machine_->CurSubState(), csNonoe);
    EXPECT_EQ(machine_->Mode(), 1);
  }
}

// Opens a part the core does not list yet. The machine shows a wait prompt, asks for the part
// list, removes the prompt and tries again. The callback plays the server's answer by filling the
// list during the request, or leaves it empty.
TEST_F(StateMachineTest, MissingPartListIsRequestedOnceAndThePartShownWhenItCame) {
  struct Case {
    const char* what;
    int paper;
    int reqResult;
    bool listArrives;
    int shown;
    std::string last;  // the host's last event
    std::string request;
  };
  const Case cases[] = {
      {"list arrives", 1, 1, true, 1, "current 1 1", "ReqPaperDetail 1 1"},
      {"list still lacks the part: error page once", 1, 1, false, kErrorPage,
       "prompt 服务器连接不上，请稍后重试", "ReqPaperDetail 1 1"},
      {"request fails", 1, 0, true, 0, "prompt 与服务器通讯失败", "ReqPaperDetail 1 1"},
      {"past issue: asked under its owner", 50001, 1, true, 1, "current 50001 1",
       "ReqHisPaperDetail 5 50001 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // A past issue is asked for under the paper the reader shows.
    AddSavedPaper(5, 1);
    // Ids above 50000 are past issues. Paper 5 is opened first because the request names the paper
    // being read as the owner, giving "ReqHisPaperDetail 5 50001 -".
    if (c.paper > 50000) Open(5, 1);
    core_.papers.push_back({c.paper, {}});
    // Both kinds of request get the same answer, so a row need not say which of them it uses.
    core_.hisResult = core_.reqResult = c.reqResult;
    core_.onReqPaperDetail = [&](int) {
      // The paper under test was added last, so back() is that paper and not paper 5.
      if (c.listArrives) core_.papers.back().parts = {{1, 10, "", Page(1)}};
    };
    core_.calls.clear();
    machine_->GoToPartByPartID(c.paper, 1);
    // For a past issue, no new page would mean that page 1 of paper 5 is still on screen, hence 1
    // instead of 0.
    EXPECT_EQ(Shown(), c.paper > 50000 && c.shown == 0 ? 1 : c.shown);
    ASSERT_GE(host_.events.size(), 4u);
    // Whatever the outcome, the cursor and the prompt are restored before the result is shown, so
    // these four events come first and in this order.
    EXPECT_EQ(host_.events[0], "busy");
    EXPECT_EQ(host_.events[1], "wait 正在连接地址服务器...");
    EXPECT_EQ(host_.events[2], "close wait");
    EXPECT_EQ(host_.events[3], "not busy");
    EXPECT_EQ(host_.events.back(), c.last);
    // The sum rules out a second request, also in the row where the list still lacks the part and
    // a careless retry would ask forever.
    EXPECT_EQ(core_.Count("ReqPaperDetail") + core_.Count("ReqHisPaperDetail"), 1);
    EXPECT_TRUE(core_.Called(c.request));
  }
}

TEST_F(StateMachineTest, HeadPartComesFromThePaperPropertyOrIsOne) {
  struct Case {
    const char* property;
    int shown;
  };
  // A property that is not a number counts as missing and gives part 1, while blanks around a
  // number are accepted, so " 2 " gives 2.
  for (const Case& c : {Case{"3", 3}, Case{"", 1}, Case{"third", 1}, Case{" 2 ", 2}}) {
    SCOPED_TRACE(c.property);
    SetUp();
    AddSavedPaper(1, 3);
    core_.papers[0].firstPart = c.property;
    // -1 asks for the paper's head part instead of a numbered one.
    machine_->GoToPartByPartID(1, -1);
    EXPECT_EQ(Shown(), c.shown);
    EXPECT_EQ(machine_->CurPartID(), c.shown);
  }
}

// A queued part is first moved to the top of the core's queue. If that yields an address, the
// download starts at once; otherwise the machine pumps messages and waits in five steps of 100 ms,
// then acts on the state it finds. Virtual time makes the half second exact and quick.
TEST_F(StateMachineTest, QueuedPartIsMovedUpOrAwaitedHalfASecond) {
  morvex::test::VirtualClockGuard clock;
  struct Case {
    const char* what;
    std::string insertUrl;
    int becomes;  // the state the core's thread moves the part to meanwhile (8: stays)
    Events events;
    uint64_t waitedMs;
    int shown;
    // Waiting for the page: its saved notice shows it, page commands wait meanwhile.
    bool waits;
  };
  const Case cases[] = {
      {"address from the queue", "http://h/q.pdf", 8, {"download http://h/q.pdf 1 1"}, 0, 0, true},
      {"core thread takes it up", "", 9, {"notify 1 1 1"}, 500, 0, true},
      {"still queued", "", 8, {"box 系统忙，请重复一次刚才的操作8"}, 500, 0, false},
      // Saved by the core's thread within the half second: the page, not a busy message.
      {"core thread saves it", "", 10, {"current 1 1"}, 500, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    core_.papers = {{1, {{1, 8, "", ""}}}};
    core_.insertToTopUrl = c.insertUrl;
    int pumps = 0;
    std::vector<uint64_t> pumpedAt;
    host_.onProcessMessages = [&] {
      pumpedAt.push_back(clock.Now());
      // The state changes in the third of the five pumps, so the machine must read it again after
      // the wait and not rely on the 8 it saw at first.
      if (++pumps == 3) {
        core_.papers[0].parts[0].state = c.becomes;
        if (c.becomes == 10) core_.papers[0].parts[0].file = Page(1);
      }
    };
    std::atomic<bool> done{false};
    const uint64_t start = clock.Now();
    // The machine blocks in its waits, so it runs on a second thread while this one moves the
    // clock on.
    std::thread t([&] {
      machine_->GoToPartByPartID(1, 1);
      done = true;
    });
    EXPECT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 100, 1000));
    // Joining comes before the checks, since the host's events and the pump count are plain data
    // written by the other thread.
    t.join();
    EXPECT_TRUE(core_.Called("FInSertToTop 1 1"));
    EXPECT_EQ(host_.events, c.events);
    EXPECT_EQ(Shown(), c.shown);
    EXPECT_EQ(machine_->CurSubState(), c.waits ? csWaitingForPage : csNonoe);
    // The clock may move on for other waiting threads too: at least the waits, never fewer pumps.
    EXPECT_GE(clock.Now() - start, c.waitedMs);
    // Five pumps belong to the full wait of 500 ms. The row with an address expects none, as it
    // must not wait.
    EXPECT_EQ(pumps, c.waitedMs ? 5 : 0);
    for (size_t i = 1; i < pumpedAt.size(); ++i) EXPECT_GE(pumpedAt[i] - pumpedAt[i - 1], 100u);
  }
}

// The same key scrolls, turns the page or only shows a notice, depending on where the page stands.
// PgUp and PgDn turn at the edge, the arrow keys turn there only in fit height, and Enter or a
// forced command turns from wherever the page is. Part 2 of three is open, so there is a neighbour
// on both sides.
TEST_F(StateMachineTest, PageKeysScrollOrTurnByScrollPosition) {
  enum Start { kTop, kOnePixel, kMiddle, kNearBottom, kBottom };
  struct Case {
    const char* what;
    bool down;
    int key;
    bool force;
    Start start;
    bool fitHeight, english;
    int shown;
    int posY;  // -1: the bottom
    std::string prompt;
  };
  const Case cases[] = {
      {"PgDn scrolls 4/5 of the panel", true, 34, false, kTop, false, false, 2, 480, ""},
      {"Down scrolls a sixth", true, 40, false, kTop, false, false, 2, 100, ""},
      {"PgDn near the bottom scrolls what is left", true, 34, false, kMiddle, false, false, 2, -1, ""},
      {"PgDn within 7 px of the bottom turns", true, 34, false, kNearBottom, false, false, 3, 0, ""},
      {"Down at the bottom, zoomed in: notice only", true, 40, false, kBottom, false, false, 2, -1,
       "prompt 该版己翻到底部，请按下翻键!"},
      {"Down at the bottom, English notice", true, 40, false, kBottom, false, true, 2, -1,
       "prompt this page is  end ，Please press the [pagedown] key!"},
      {"Down in fit height turns", true, 40, false, kTop, true, false, 3, 0, ""},
      {"Enter turns from the top", true, 13, false, kTop, false, false, 3, 0, ""},
      {"next-page command turns from the top", true, 40, true, kTop, false, false, 3, 0, ""},
      {"PgUp at the top turns back", false, 33, false, kTop, false, false, 1, 0, ""},
      {"PgUp one pixel down only scrolls", false, 33, false, kOnePixel, false, false, 2, 0, ""},
      {"Up in the middle scrolls a sixth", false, 38, false, kMiddle, false, false, 2, 200, ""},
      {"Up at the top, zoomed in: notice only", false, 38, false, kTop, false, false, 2, 0,
       "prompt 该版己翻到顶部，请按上翻键!"},
      {"Up at the top, English notice", false, 38, false, kTop, false, true, 2, 0,
       "prompt this page is  top ，Please press the [pageup] key!"},
      {"Up in fit height turns back", false, 38, false, kTop, true, false, 1, 0, ""},
      {"previous-page command turns from the middle", false, 38, true, kMiddle, false, false, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    AddSavedPaper(1, 3);
    host_.english = c.english;
    Open(1, 2);
    if (c.fitHeight) view_->FitToHeight(true);
    // Read before the key is sent, because a turned page may change the view's range.
    const int32_t bottom = view_->MaxPosY();
    // Indexed by Start, so the order must match the enum. From 300, PgDn would move to 780 but
    // stops at the bottom, and Up moves back by 100 to 200. The bottom minus 3 lies within the 7
    // pixels that count as the end.
    const int32_t startPos[] = {0, 1, 300, bottom - 3, bottom};
    // A page in fit height is left where it is; those rows start at the top.
    if (!c.fitHeight) view_->ScrollBy(0, startPos[c.start], true);
    if (c.down)
      machine_->OnCommonDownKey(c.key, false, c.force);
    else
      machine_->OnCommonUpKey(c.key, c.force);
    EXPECT_EQ(Shown(), c.shown);
    EXPECT_EQ(view_->PosY(), c.posY == -1 ? bottom : c.posY);
    Events expected;
    if (!c.prompt.empty()) expected.push_back(c.prompt);
    if (c.shown != 2) expected.push_back("current 1 " + std::to_string(c.shown));
    EXPECT_EQ(host_.events, expected);
    // A key is remembered only when it turned the page. After plain scrolling or a notice the
    // value stays 0.
    EXPECT_EQ(machine_->LastKey(), c.prompt.empty() && (c.shown != 2 || c.force) ? c.key : 0);
  }
}

// In modes 1 and 2 the last part of a paper is a stop with a balloon. In mode 0 the same command
// moves on to the next paper's head and leaves mode 1 behind.
TEST_F(StateMachineTest, NextPageAtTheEndOfAPaperStopsUnlessNavigating) {
  struct Case {
    int mode;
    int shownPaper;
    std::string event;
    int modeAfter;
  };
  for (const Case& c : {Case{1, 1, "balloon 本报刊已阅读完毕", 1}, Case{2, 1, "balloon 本报刊已阅读完毕", 1},
                        Case{0, 2, "current 2 1", 1}}) {
    SCOPED_TRACE(c.mode);
    SetUp();
    AddSavedPaper(1, 2);
    AddSavedPaper(2, 1);
    Open(1, 2);
    // Set after Open, because opening a saved part puts the machine into mode 1 by itself.
    machine_->SetMode(c.mode);
    host_.events.clear();
    machine_->OnCommonDownKey(40, false, true);
    EXPECT_EQ(machine_->CurPaperID(), c.shownPaper);
    EXPECT_EQ(host_.events, Events{c.event});
    EXPECT_EQ(machine_->Mode(), c.modeAfter);
  }
  // At the first part, the previous page is the first-page notice.
  Open(1, 1);
  machine_->OnCommonUpKey(33, false);
  EXPECT_EQ(host_.events, (Events{"balloon 当前浏览是本报刊第一版", "prompt 当前浏览是本报刊第一版"}));
  EXPECT_EQ(Shown(), 1);
}

TEST_F(StateMachineTest, PreviousPageStepsOverPagesThatDoNotOpenBoundedByThePartCount) {
  AddSavedPaper(1, 4);
  // Parts 2 and 3 share the broken file, so going back from part 4 has to pass both to reach part
  // 1.
  core_.papers[0].parts[1].file = core_.papers[0].parts[2].file = Broken();
  Open(1, 4);
  machine_->OnCommonUpKey(33, false);
  EXPECT_EQ(Shown(), 1);
  EXPECT_EQ(machine_->CurPartID(), 1);
  // Each page that failed to open is marked 7, so it can be downloaded again later.
  EXPECT_TRUE(core_.Called("SetPartState 1 3 7"));
  EXPECT_TRUE(core_.Called("SetPartState 1 2 7"));

  // A core that keeps answering the same broken page: the walk ends after one step per part.
  SetUp();
  AddSavedPaper(1, 4);
  core_.stuckPreviousFile = Broken();
  Open(1, 4);
  machine_->OnCommonUpKey(33, false);
  // The fake core answers with part 2 every time. The walk tries it four times, once for each part
  // of the paper, and then shows the error page; without that limit it would never end.
  EXPECT_EQ(core_.Count("SetPartState 1 2 7"), 4);
  EXPECT_EQ(Shown(), kErrorPage);
}

TEST_F(StateMachineTest, WhileThePageDownloadsChangesWaitUnlessTheCallerInsists) {
  AddSavedPaper(1, 2);
  AddSavedPaper(2, 1);
  Open(1, 1);
  machine_->SetMode(1);
  // Set after SetMode, since a change of mode can end the wait, as the end of this test shows for
  // mode 0.
  machine_->SetCurSubState(csWaitingForPage);
  host_.events.clear();
  // Commands a user or another window can give while a page is on its way. They run one after the
  // other, and the host's record is compared once afterwards, so a single one that slipped through
  // would show.
  const std::function<void()> ignored[] = {
      [&] { machine_->OnChangePaperDownKey(0, false); },
      [&] { machine_->OnChangePaperUpKey(); },
      [&] { machine_->OnCommonDownKey(40, false, true); },
      [&] { machine_->OnCommonUpKey(38, true); },
      [&] { machine_->GoToPaperIfIdle(2); },
      [&] { machine_->GoToPartOfCurrentPaper(2); },
      [&] { machine_->ChangePaper(); },
      [&] { machine_->btnHistoryClick(); },
      [&] { machine_->PrepareNextPart(); },
  };
  for (const auto& call : ignored) call();
  EXPECT_EQ(host_.events, Events{});
  EXPECT_EQ(Shown(), 1);
  // The second argument is the caller's insistence: the same call with false was ignored above,
  // with true it changes to paper 2 in spite of the wait.
  machine_->OnChangePaperDownKey(0, true);
  EXPECT_EQ(machine_->CurPaperID(), 2);
  // Opening the navigation window ends the wait.
  machine_->SetCurSubState(csWaitingForPage);
  machine_->SetMode(0);
  EXPECT_EQ(machine_->CurSubState(), csNonoe);
  EXPECT_TRUE(machine_->FirstNavigationEnded());
}

TEST_F(StateMachineTest, PaperChanges) {
  AddSavedPaper(1, 2);
  AddSavedPaper(2, 1);
  core_.papers[1].listStatus = "0";  // never fetched
  // From the navigation mode the next paper moves to heads mode and asks for the unfetched list.
  machine_->OnChangePaperDownKey(0, false);
  // Nothing was open, so the first step lands on paper 1. Its parts are known, and no list is
  // requested.
  EXPECT_EQ(machine_->CurPaperID(), 1);
  EXPECT_EQ(core_.Count("ReqPaperDetail"), 0);
  machine_->OnChangePaperDownKey(0, false);
  EXPECT_EQ(machine_->CurPaperID(), 2);
  EXPECT_TRUE(core_.Called("ReqPaperDetail 1 2"));
  // Leaving paper 1 for 2: the core re-queues paper 2's parts first.
  EXPECT_TRUE(core_.Called("SafeClearDownQuene 2"));
  // Back to paper 1's head; then the first paper's notice.
  machine_->OnChangePaperUpKey();
  EXPECT_EQ(machine_->CurPaperID(), 1);
  EXPECT_EQ(Shown(), 1);
  host_.events.clear();
  machine_->OnChangePaperUpKey();
  EXPECT_EQ(host_.events, Events{"box 己经是第一份报纸!"});
  // Heads mode prepares the next part: a missing list is asked for, a known one re-queued.
  machine_->SetMode(2);
  // Cleared so that the re-queue call checked next can only come from PrepareNextPart and not from
  // the paper changes before it.
  core_.calls.clear();
  machine_->PrepareNextPart();
  EXPECT_TRUE(core_.Called("SafeClearDownQuene 1"));
  // One part is listed but the paper's head announces three, so the list counts as incomplete and
  // is fetched again.
  core_.papers[0].parts.resize(1);
  core_.papers[0].headPartCount = 3;
  machine_->PrepareNextPart();
  EXPECT_TRUE(core_.Called("ReqPaperDetail 1 1"));
}

// An ordinary id such as 7 is its own answer. An id above 50000 is looked up through its owner
// text: "7" gives 7, an empty text gives the issue's own id together with a message box and a log
// line, and "seven" gives -1 without a box.
TEST_F(StateMachineTest, PastIssueOwnerComesFromItsPropertyWithoutThrowing) {
  struct Case {
    int paper;
    std::string owner;
    int result;
    bool box;
  };
  for (const Case& c : {Case{7, "", 7, false}, Case{50001, "7", 7, false}, Case{50001, "", 50001, true},
                        Case{50001, "seven", -1, false}}) {
    SCOPED_TRACE(c.owner);
    SetUp();
    AddSavedPaper(c.paper, 1);
    core_.papers[0].owner = c.owner;
    Open(c.paper, 1);
    EXPECT_EQ(machine_->GetCurPaperIgnoreHis(), c.result);
    EXPECT_EQ(host_.events, c.box ? Events{"box 无法获取到当前选择的报纸。"} : Events{});
    EXPECT_EQ(Logged("GetCurPaperIgnoreHis() error, CurPaperID = 50001"), c.box);
  }
}

// Issue kind 1 asks the host for a date, kind 2 for an entry of a list. Today's date or the
// paper's own id needs no request and reopens the current issue; a failed request or no choice
// leaves paper 7 on screen with a notice.
TEST_F(StateMachineTest, PastIssuesByDateOrFromTheList) {
  struct Case {
    const char* what;
    int issueKind;
    std::string date;
    int chosenIssue;
    int hisResult;
    int shownPaper;
    std::string request;
    Events tail;  // the host's last events
  };
  // clang-format off
  const Case cases[] = {
      {"an earlier date", 1, "2026-01-02", 0, 1, 50001, "ReqHisPaperDetail 7 -1 2026-01-02",
       {"current 50001 1"}},
      {"an earlier date not provided", 1, "2026-01-02", 0, 0, 7, "ReqHisPaperDetail 7 -1 2026-01-02",
       {"balloon 2026-01-02的《Daily》未提供！", "prompt 2026-01-02的《Daily》未提供！"}},
      {"today: the current issue", 1, "2026-12-12", 0, 1, 7, "", {"current 7 1"}},
      {"listed issue", 2, "", 50001, 1, 50001, "ReqHisPaperDetail 7 50001 -", {"current 50001 1"}},
      {"the paper itself", 2, "", 7, 1, 7, "", {"current 7 1"}},
      {"nothing chosen", 2, "", -1, 1, 7, "", {"balloon 所选期刊未提供！", "prompt 所选期刊未提供！"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    AddSavedPaper(7, 1);
    AddSavedPaper(50001, 1);
    core_.papers[0].title = "Daily";
    core_.papers[0].issueKind = c.issueKind;
    core_.papers[1].owner = "7";
    core_.hisResult = c.hisResult;
    // Date rows carry 0 as chosen issue, and there the core supplies 50001 as the issue it found.
    // In list rows the id comes from the host, so the core's value is set to -1 and must not be
    // needed.
    core_.hisIssue = c.chosenIssue == 0 ? 50001 : -1;
    host_.date = c.date;
    host_.issue = c.chosenIssue;
    Open(7, 1);
    // Opening paper 7 may have recorded calls of its own; only those of the history command count.
    core_.calls.clear();
    machine_->btnHistoryClick();
    EXPECT_EQ(machine_->CurPaperID(), c.shownPaper);
    if (!c.request.empty()) {
      EXPECT_TRUE(core_.Called(c.request));
    }
    // Guards the iterator arithmetic below, which would be undefined with fewer events than the
    // tail holds.
    ASSERT_GE(host_.events.size(), c.tail.size());
    EXPECT_EQ(Events(host_.events.end() - c.tail.size(), host_.events.end()), c.tail);
  }
}

// A paper brings the title and the reading buttons; the content page hides the title and
// disables them; any other request only disables them.
TEST_F(StateMachineTest, OtherWindowsOpenAPaperOrTheContentPage) {
  AddSavedPaper(3, 2);
  // Request 0 opens the paper given as second argument, at its head part.
  machine_->OnOtherFormASyncOperReq(0, 3);
  EXPECT_EQ(machine_->CurPaperID(), 3);
  EXPECT_EQ(Shown(), 1);
  EXPECT_TRUE(machine_->ReadingButtonsEnabled());
  ASSERT_GE(host_.events.size(), 2u);
  EXPECT_EQ(Events(host_.events.end() - 2, host_.events.end()), (Events{"title shown", "buttons on"}));
  host_.events.clear();
  host_.contentFile = Page(2);
  machine_->OnOtherFormASyncOperReq(1, 0);
  EXPECT_EQ(Shown(), 2);
  // The content page is reported as a current part under the id 16777213, so the host is told
  // about it like any page, before the title and the buttons change.
  EXPECT_EQ(host_.events, (Events{"current 16777213 1", "title hidden", "buttons off"}));
  EXPECT_FALSE(machine_->ReadingButtonsEnabled());
  host_.events.clear();
  // The content page had disabled the buttons. Opening the paper again enables them, so the next
  // request has something to switch off.
  machine_->OnOtherFormASyncOperReq(0, 3);
  host_.events.clear();
  machine_->OnOtherFormASyncOperReq(2, 0);
  // Request 2 must touch nothing but the buttons: no page change, and no title event.
  EXPECT_EQ(host_.events, Events{"buttons off"});
  EXPECT_EQ(Shown(), 1) << "the paper stays";
}

}  // namespace
