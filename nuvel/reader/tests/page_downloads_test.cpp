// The page downloads against real transfers: nginx serves the pages, the download library
// fetches them, a core played by the test hands out its queue (blocking like the real one)
// and records the part states. The downloads live on a GUI thread of their own.
#include "nuvel/reader/page_downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "outside/tollgate/tollgate.h"
#include "platform/codepage.h"
#include "platform/thread.h"
#include "testing/gui_thread.h"
#include "testing/poll_until.h"
#include "testing/static_nginx.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace {

namespace fs = std::filesystem;
using morvex::test::GuiThread;
using morvex::test::PollUntil;

struct PartState {
  int paper, part, state;
  std::string file;
};

// The paper's name as the core hands it over: GBK.
const std::string& PaperNameGbk() {
  static const std::string name = plat::Utf8ToGbkLossy("人民日报");
  return name;
}

// The core's download queue and part states.
class QueueCore {
 public:
  QueueCore() { Current() = this; }
  ~QueueCore() { Current() = nullptr; }
  static QueueCore*& Current() {
    static QueueCore* c = nullptr;
    return c;
  }

  void Queue(const std::string& url, int paper, int part) {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back({url, paper, part});
    wake_.notify_all();
  }
  void SetChangeName(int paper, int part, const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    changeNames_[{paper, part}] = name;
  }
  std::vector<int> States(int paper, int part) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<int> out;
    for (auto& s : states_)
      if (s.paper == paper && s.part == part) out.push_back(s.state);
    return out;
  }
  std::string SavedFile(int paper, int part) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : states_)
      if (s.paper == paper && s.part == part && s.state == 10) return s.file;
    return {};
  }
  bool Waiting() {
    std::lock_guard<std::mutex> g(lock_);
    return waiting_;
  }

  static TCoreFunctions Functions() {
    TCoreFunctions f;
    f.GetDownFile = [](char* url, int* paper, int* part) {
      QueueCore& c = *Current();
      std::unique_lock<std::mutex> g(c.lock_);
      c.waiting_ = true;
      c.wake_.wait(g, [&] { return !c.queue_.empty(); });
      c.waiting_ = false;
      auto [u, p, n] = c.queue_.front();
      c.queue_.pop_front();
      std::snprintf(url, kCoreUrlBytes, "%s", u.c_str());
      *paper = p;
      *part = n;
      return 1;
    };
    f.TerMinateURLQueneThread = [] { Current()->Queue("READ_QUIT", 0, 0); };
    f.SetPartState = [](int paper, int part, unsigned char state, const char* file) {
      QueueCore& c = *Current();
      std::lock_guard<std::mutex> g(c.lock_);
      c.states_.push_back({paper, part, state, file ? file : ""});
      return 1;
    };
    f.GetCetChangeFileName = [](int paper, int part, char* out) {
      QueueCore& c = *Current();
      std::lock_guard<std::mutex> g(c.lock_);
      auto it = c.changeNames_.find({paper, part});
      std::snprintf(out, kCoreTextBytes, "%s", it == c.changeNames_.end() ? "" : it->second.c_str());
      return 1;
    };
    f.GetPaperProperty = [](int, int property, char* buf, unsigned* len) {
      std::snprintf(buf, *len, "%s", property == 3 ? PaperNameGbk().c_str() : "2026-12-12");
      return 1;
    };
    f.GetPaperPartCount = [](int) { return 8; };
    f.WriteLog = [](const char*) { return 1; };
    return f;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::tuple<std::string, int, int>> queue_;
  std::vector<PartState> states_;
  std::map<std::pair<int, int>, std::string> changeNames_;
  bool waiting_ = false;
};

struct Notice {
  int paper, part, kind;
  bool operator==(const Notice&) const = default;
};

class PageDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.Path("www/slow"));
    folder_.WriteFile("www/p.pdf", std::string(70000, 'p'));
    folder_.WriteFile("www/x", std::string(5000, 'x'));
    folder_.WriteFile("www/x.PDF", std::string(5000, 'X'));
    folder_.WriteFile("www/x.pdf", std::string(5000, 'y'));
    folder_.WriteFile("www/slow/a.pdf", std::string(1 << 20, 'a'));
    folder_.WriteFile("www/slow/big.pdf", std::string(32 << 20, 'b'));
    ASSERT_TRUE(nginx_.Start(folder_.Path("www"), "    location /slow/ { limit_rate 512k; }\n"))
        << nginx_.Error();
    core_.BindFunctions(QueueCore::Functions());
  }
  void TearDown() override { Stop(); }

  // The downloads on their GUI thread; under a virtual clock when the test installed one.
  void Start() {
    startup_ = plat::CreateEvent(nullptr, TRUE, TRUE, nullptr);
    gui_ = std::make_unique<GuiThread>(
        [this](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
          if (msg == 9913) {
            {
              std::lock_guard<std::mutex> g(lock_);
              notices_.push_back({int(w), int(l >> 16), int(l & 0xFF)});
            }
            return downloads_ ? downloads_->OnDownIngMsg(w, l) : 0;
          }
          if (msg == 9916) {
            ++quits_;
            return downloads_ ? downloads_->OnIMThreadQuit(w, l) : 0;
          }
          return std::nullopt;
        });
    gui_->Run([this] {
      background_ = std::make_unique<TFastDown>(true);
      immediate_ = std::make_unique<TFastDown>(true);
      background_->InitDownloader();
      immediate_->InitDownloader();
      TPageDownloadsSetup s;
      s.core = &core_;
      s.mainWnd = gui_->Window();
      s.pageFolder = GbkPath(folder_.Path("pdf")) + "\\";  // as the reader keeps it
      s.dialog = &dialog_;
      s.startupEvent = startup_;
      s.background = background_.get();
      s.immediate = immediate_.get();
      s.processMessages = [] {
        plat::MSG m;
        while (plat::PeekMessage(&m, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&m);
      };
      TNavigationHooks nav;
      nav.CurSubState = [this] { return subState_; };
      nav.SetCurSubState = [this](int s) { subState_ = s; };
      nav.GoToPartByPartID = [this](int paper, int part) { shown_.push_back({paper, part, 0}); };
      nav.Mode = [this] { return mode_; };
      nav.SetMode = [this](int mode) { mode_ = mode; };
      nav.CurrentPart = [this](int* paper, int* part) {
        *paper = current_.paper;
        *part = current_.part;
      };
      nav.SetBackgroundPart = [this](const std::string& file, int paper, int part) {
        backgroundPart_ = {paper, part, 0, file};
      };
      nav.ForceForeground = [this] { ++foregrounds_; };
      downloads_ = std::make_unique<TPageDownloads>(std::move(s), std::move(nav));
      dialog_.OnCancel = [this] { downloads_->CancelDownload(-1, -1); };
      downloads_->StartBackground();
    });
  }
  void Stop() {
    if (!gui_) return;
    gui_->Run([this] {
      downloads_->BeginShutdown();
      core_.TerMinateURLQueneThread();
      downloads_->AbortTransfers();
      left_ = downloads_->AwaitThreads(2000);
      downloads_.reset();
      background_.reset();
      immediate_.reset();
    });
    gui_.reset();
    plat::CloseHandle(startup_);
  }

  std::vector<Notice> Notices(int paper, int part) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Notice> out;
    for (auto& n : notices_)
      if (n.paper == paper && n.part == part) out.push_back(n);
    return out;
  }
  bool Has(int paper, int part, int kind) {
    for (auto& n : Notices(paper, part))
      if (n.kind == kind) return true;
    return false;
  }
  // The notices' kinds without the repeated progress ones.
  std::vector<int> Kinds(int paper, int part) {
    std::vector<int> out;
    for (auto& n : Notices(paper, part))
      if (out.empty() || out.back() != n.kind) out.push_back(n.kind);
    return out;
  }
  // The page's partial file has bytes in it.
  static bool Transferring(const std::string& file) {
    std::error_code e;
    return fs::file_size(file + ".part", e) > 0 && !e;
  }
  std::string PaperFolder(int paper) { return folder_.Dir() + "pdf/" + std::to_string(paper) + "/"; }
  bool ImmediateDown(const std::string& url, int paper, int part) {
    return gui_->Call([&] {
      subState_ = 1;
      return downloads_->DownFileInMainThread(url, paper, part);
    });
  }

  morvex::test::TempFolder folder_{"page-downloads"};
  morvex::test::StaticNginx nginx_;
  QueueCore queue_;
  TCoreProxy core_;
  TfmMessage dialog_;
  plat::HANDLE startup_;
  std::unique_ptr<GuiThread> gui_;
  std::unique_ptr<TFastDown> background_, immediate_;
  std::unique_ptr<TPageDownloads> downloads_;
  std::mutex lock_;
  std::vector<Notice> notices_;
  std::vector<Notice> shown_;  // GoToPartByPartID calls
  int subState_ = 0;
  // The navigation's mode (0: the first screen shows), its current page and the background
  // page it was told of; the times the reader was brought forward.
  int mode_ = 1;
  Notice current_{3, 1, 0};
  PartState backgroundPart_{0, 0, 0, ""};
  int foregrounds_ = 0;
  std::atomic<int> quits_{0};
  int left_ = -1;
};

// Background pages: state 9 while they transfer, then 10 with their file, under a name that
// never leaves the paper's folder.
TEST_F(PageDownloads, BackgroundPagesAreSavedUnderSafeNames) {
  struct Case {
    const char* what;
    std::string path;
    std::string changeName;
    std::string file;
  };
  const Case cases[] = {
      {"change name without the lower-case ending", "/p.pdf", "a.PDF", "(1)a.PDF.pdf"},
      {"URL tail with .pdf", "/x.pdf", "", "(2)x.pdf"},
      {"URL tail with .PDF only", "/x.PDF", "", "(3)3.pdf"},
      {"URL tail without an ending", "/x", "", "(4)4.pdf"},
      {"change name climbing out", "/p.pdf", "..\\x.pdf", "(5)5.pdf"},
      {"change name with a separator", "/p.pdf", "a/b.pdf", "(6)6.pdf"},
      {"change name with a drive", "/p.pdf", "c:x.pdf", "(7)7.pdf"},
      {"change name with a control character", "/p.pdf", "a\tb.pdf", "(8)8.pdf"},
      {"change name too long", "/p.pdf", std::string(201, 'n') + ".pdf", "(9)9.pdf"},
  };
  Start();
  int part = 0;
  for (const Case& c : cases) {
    ++part;
    queue_.SetChangeName(1001, part, c.changeName);
    queue_.Queue(nginx_.Url(c.path), 1001, part);
  }
  ASSERT_TRUE(PollUntil([&] { return Has(1001, part, e_HttpSaved) || Has(1001, part, e_HttpDownFailed); }));
  part = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++part;
    EXPECT_EQ(queue_.States(1001, part), (std::vector<int>{9, 10}));
    EXPECT_EQ(queue_.SavedFile(1001, part), GbkPath(folder_.Path("pdf")) + "\\1001\\" + c.file);
    EXPECT_TRUE(fs::exists(PaperFolder(1001) + c.file));
    EXPECT_EQ(Kinds(1001, part), (std::vector<int>{e_HttpStartDown, e_HttpDowning, e_HttpSaved}));
  }
  // Nothing but the pages reached the page folder.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(folder_.Path("pdf")))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, std::size(cases));
  EXPECT_FALSE(fs::exists(folder_.Path("pdf/x.pdf")));
}

// A transfer that fails goes back to 7 with a failure notice; a URL that cannot be a page goes
// back to 7 without one; "READ_QUIT" ends the thread without any notice.
TEST_F(PageDownloads, FailuresReturnToSevenAndReadQuitEndsTheThread) {
  Start();
  queue_.Queue(nginx_.Url("/missing.pdf"), 5, 1);
  queue_.Queue("nourl", 5, 2);
  queue_.Queue("", 5, 3);
  queue_.Queue(nginx_.Url("/p.pdf"), 5, 4);
  ASSERT_TRUE(PollUntil([&] { return Has(5, 4, e_HttpSaved); }));
  EXPECT_EQ(queue_.States(5, 1), (std::vector<int>{9, 7}));
  EXPECT_EQ(Kinds(5, 1), (std::vector<int>{e_HttpDownFailed}));
  EXPECT_EQ(queue_.States(5, 2), (std::vector<int>{9, 7}));
  EXPECT_TRUE(Notices(5, 2).empty());
  EXPECT_TRUE(queue_.States(5, 3).empty());
  EXPECT_FALSE(fs::exists(PaperFolder(5) + "(1)missing.pdf"));

  queue_.Queue("READ_QUIT", 0, 0);
  queue_.Queue(nginx_.Url("/p.pdf"), 6, 1);
  const int left = gui_->Call([&] { return downloads_->AwaitThreads(10000); });
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(queue_.States(6, 1).empty());
  EXPECT_TRUE(Notices(0, 0).empty());
}

// The page the user asked for: ready, progress, saved, then shown; the waiting state ends and
// the thread is freed by its own 9916.
TEST_F(PageDownloads, ImmediatePageIsSavedAndShown) {
  Start();
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/slow/a.pdf"), 1002, 3));
  ASSERT_TRUE(PollUntil([&] { return quits_ == 1; }));
  EXPECT_EQ(Kinds(1002, 3), (std::vector<int>{e_HttpReadyDown, e_HttpStartDown, e_HttpDowning, e_HttpSaved}));
  EXPECT_EQ(queue_.States(1002, 3), (std::vector<int>{10}));
  EXPECT_EQ(fs::file_size(PaperFolder(1002) + "(3)a.pdf"), 1u << 20);
  gui_->Run([&] {
    EXPECT_FALSE(dialog_.Visible());
    EXPECT_EQ(subState_, 0);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], (Notice{1002, 3, 0}));
    EXPECT_EQ(downloads_->ShownState(), e_HttpDownInit);
    // The paper's name from the core, readable in the dialog.
    EXPECT_EQ(dialog_.GetPaper(), "人民日报  第3页 共8版");
    EXPECT_EQ(foregrounds_, 0);
  });
  EXPECT_FALSE(ImmediateDown("http:", 1002, 4));  // no '/' after the first character
  gui_->Run([&] { EXPECT_EQ(subState_, 0); });
}

// A page asked for that cannot be fetched: back to 7, the waiting ends, the page shown stays
// the current one (the next page key asks for the failed page again), and the dialog says so
// until it closes by itself.
TEST_F(PageDownloads, FailedPageAskedForIsSaidAndTheShownPageStaysCurrent) {
  morvex::test::VirtualClockGuard clock;
  Start();
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/missing.pdf"), 12, 5));
  ASSERT_TRUE(PollUntil([&] { return quits_ == 1; }));
  EXPECT_EQ(Kinds(12, 5), (std::vector<int>{e_HttpReadyDown, e_HttpDownFailed}));
  EXPECT_EQ(queue_.States(12, 5).back(), 7);
  gui_->Run([&] {
    EXPECT_EQ(current_, (Notice{3, 1, 0}));
    EXPECT_EQ(subState_, 0);
    EXPECT_TRUE(shown_.empty());
    EXPECT_TRUE(dialog_.Visible());
    EXPECT_EQ(dialog_.GetStatus(), "服务器忙，下载超时 ,请阅读其它报纸！");
    EXPECT_TRUE(dialog_.AutoClosing());
  });
  clock.Advance(TfmMessage::kAutoCloseMs);
  gui_->Run([&] {
    dialog_.PollAutoClose();
    EXPECT_FALSE(dialog_.Visible());
  });
}

// The first page the background thread saves while the first screen shows, asked for there
// (its download already running): the navigation turns to paper heads, and once the page is
// shown the reader comes forward, once.
TEST_F(PageDownloads, FirstPageSavedWhileTheFirstScreenShowsBringsTheReaderForward) {
  mode_ = 0;
  Start();
  queue_.Queue(nginx_.Url("/slow/a.pdf"), 7, 1);
  ASSERT_TRUE(PollUntil([&] { return Transferring(PaperFolder(7) + "(1)a.pdf"); }));
  gui_->Run([&] {
    subState_ = 1;
    downloads_->OnNotifyDowing(7, 1, e_HttpReadyDown);
  });
  ASSERT_TRUE(PollUntil([&] { return Has(7, 1, e_HttpSaved); }));
  queue_.Queue(nginx_.Url("/p.pdf"), 7, 2);
  ASSERT_TRUE(PollUntil([&] { return Has(7, 2, e_HttpSaved); }));
  gui_->Run([&] {
    EXPECT_EQ(mode_, 2);
    EXPECT_EQ(backgroundPart_.paper, 7);
    EXPECT_EQ(backgroundPart_.part, 1);
    EXPECT_EQ(backgroundPart_.file, queue_.SavedFile(7, 1));
    EXPECT_EQ(foregrounds_, 1);
    EXPECT_EQ(shown_, (std::vector<Notice>{{7, 1, 0}}));
    EXPECT_EQ(subState_, 0);
  });
}

// Cancelling the shown immediate page: it ends as cancelled at once (the wait for the dialog
// is not the 3 s fallback), and the background page transferring meanwhile is not touched.
TEST_F(PageDownloads, CancelEndsTheImmediatePageOnly) {
  morvex::test::VirtualClockGuard clock;
  Start();
  queue_.Queue(nginx_.Url("/slow/a.pdf"), 7, 1);
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/slow/big.pdf"), 8, 2));
  ASSERT_TRUE(PollUntil([&] {
    return Transferring(PaperFolder(7) + "(1)a.pdf") && Transferring(PaperFolder(8) + "(2)big.pdf");
  }));
  ASSERT_TRUE(gui_->Call([&] { return dialog_.Visible() && downloads_->ShownPaperId() == 8; }));
  std::atomic<bool> cancelled{false};
  ASSERT_TRUE(gui_->Post([&] {
    dialog_.CancelKey(false);
    cancelled = true;
  }));
  EXPECT_TRUE(clock.AdvanceUntil([&] { return cancelled.load(); }, 5, TPageDownloads::kCancelWaitMs - 1));
  ASSERT_TRUE(PollUntil([&] { return cancelled.load(); }));
  EXPECT_EQ(gui_->Call([&] { return downloads_->IsSlotCancelled(TDownSlots::kBackground); }), 0);
  ASSERT_TRUE(PollUntil([&] { return Has(7, 1, e_HttpSaved) && quits_ == 1; }));
  EXPECT_EQ(queue_.States(7, 1), (std::vector<int>{9, 10}));
  EXPECT_EQ(queue_.States(8, 2).back(), 7);
  EXPECT_EQ(Kinds(8, 2).back(), e_HttpDownCanceled);
  int cancelNotices = 0;
  for (auto& n : Notices(8, 2)) cancelNotices += n.kind == e_HttpDownCanceled;
  EXPECT_EQ(cancelNotices, 1);  // the thread's own, no fallback
  EXPECT_FALSE(fs::exists(PaperFolder(8) + "(2)big.pdf"));
  gui_->Run([&] {
    EXPECT_FALSE(dialog_.Visible());
    EXPECT_EQ(subState_, 0);
  });
  Stop();
  EXPECT_EQ(left_, 0);
}

// A page asked for while another is still coming: the first transfer ends as cancelled and is
// awaited before the second starts on the same channel; the first thread's 9916 leaves the
// second's waiting state alone.
TEST_F(PageDownloads, SecondImmediatePageReplacesTheFirst) {
  Start();
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/slow/big.pdf"), 9, 1));
  ASSERT_TRUE(PollUntil([&] { return Transferring(PaperFolder(9) + "(1)big.pdf"); }));
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/p.pdf"), 9, 2));
  ASSERT_TRUE(PollUntil([&] { return quits_ == 2; }));
  EXPECT_EQ(Kinds(9, 1).back(), e_HttpDownCanceled);
  EXPECT_EQ(queue_.States(9, 1).back(), 7);
  EXPECT_FALSE(fs::exists(PaperFolder(9) + "(1)big.pdf"));
  EXPECT_FALSE(fs::exists(PaperFolder(9) + "(1)big.pdf.part"));
  EXPECT_EQ(queue_.States(9, 2), (std::vector<int>{10}));
  EXPECT_EQ(Kinds(9, 2), (std::vector<int>{e_HttpReadyDown, e_HttpStartDown, e_HttpDowning, e_HttpSaved}));
  gui_->Run([&] {
    EXPECT_EQ(subState_, 0);
    EXPECT_EQ(shown_, (std::vector<Notice>{{9, 2, 0}}));
  });
}

// Shutdown while both threads transfer: both end within the limit, the pages go back to 7,
// no notice reaches the closing window and no file is left behind.
TEST_F(PageDownloads, ShutdownMidTransferEndsBothThreads) {
  Start();
  queue_.Queue(nginx_.Url("/slow/big.pdf"), 11, 1);
  ASSERT_TRUE(ImmediateDown(nginx_.Url("/slow/big.pdf"), 11, 2));
  ASSERT_TRUE(PollUntil([&] {
    return Transferring(PaperFolder(11) + "(1)big.pdf") && Transferring(PaperFolder(11) + "(2)big.pdf");
  }));
  const size_t before = Notices(11, 1).size() + Notices(11, 2).size();
  Stop();
  EXPECT_EQ(left_, 0);
  EXPECT_EQ(queue_.States(11, 1), (std::vector<int>{9, 7}));
  EXPECT_EQ(queue_.States(11, 2), (std::vector<int>{7}));
  EXPECT_EQ(Notices(11, 1).size() + Notices(11, 2).size(), before);
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(fs::is_empty(PaperFolder(11)));
}

}  // namespace
