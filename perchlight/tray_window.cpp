/*
 * Runs the tray's hidden window and the thread behind it. TrayWindow::Start launches Run, which
 * makes the Qt application, a UiContext and the window, then pumps messages until the loop ends.
 * TrayWndProc finds that context through t_ui and turns messages into calls: timer ticks drive the
 * poller, reports go to the progress dialogs, menu choices set the speed limit or open a dialog,
 * and copied requests go to the TrayWorker unless they ask for a dialog. Start, End and Window
 * meet the thread under lock_, which guards the window handle, the thread id and the ready and
 * ended flags.
 */
#include "perchlight/tray_window.h"

#include <QApplication>
#include <chrono>
#include <memory>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/qt_translations.h"
#include "perchlight/engine_poller.h"
#include "perchlight/progress_dialog.h"
#include "perchlight/progress_model.h"
#include "perchlight/progress_texts.h"
#include "perchlight/registry_key.h"
#include "perchlight/share_requests.h"
#include "perchlight/speed_limits.h"
#include "perchlight/tray_log.h"
#include "perchlight/tray_module.h"
#include "perchlight/tray_services.h"
#include "perchlight/tray_ui.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace perchlight {
namespace {

std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// One speed entry of the menu: `choice` is the text kept in the registry, `percent` is what
// ApplySpeedLimit gets. The two texts are UTF-8 and must pass through Gbk before a balloon takes
// them.
struct SpeedItem {
  uint16_t id;
  const char* choice;
  int percent;
  const char* success;
  const char* failure;
};
// The stored digits follow neither the menu order nor the id names: "4" is 80% and "1" is 20%.
// ApplyStoredSpeedLimit turns the stored text back into a percentage without this table, so a
// digit changed here must be changed there too.
const SpeedItem kSpeedItems[] = {
    {kIdLimitNone, "0", 0, "网络带宽限制设定为：无限制", "请稍后再试。"},
    {kIdLimit80, "4", 80, "网络带宽限制设定为：80%", "请稍后再试。"},
    {kIdLimit60, "3", 60, "网络带宽限制设定为：60%", "请稍后再试。"},
    {kIdLimit40, "2", 40, "网络带宽限制设定为：40%", "请稍后再试。"},
    {kIdLimit20, "1", 20, "网络带宽限制设定为：20%", "可能是系统忙，请稍后再试。"},
    {kIdLimitAuto, "5", -1, "网络带宽限制设定为：自动选择模式", "请稍后再试。"},
};

// The "RivloExit" semaphore stays until the process ends: it tells the installer the tray left.
plat::HANDLE g_exitMarker;

// Declared early because the two types need each other: the host refers to the context, and the
// context holds the host by value. Host methods that look inside the context are therefore defined
// after it.
struct UiContext;

// The progress dialogs' way to the engine, the shell, the registry and the icon's balloons.
class TrayProgressHost : public ProgressHost {
 public:
  explicit TrayProgressHost(UiContext& c) : c_(c) {}
  int SendCommand(const std::vector<uint8_t>& record) override;
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) override;
  void ShellOpen(const char* verb, const std::string& path) override {
    // Opening a folder is what "explore" asks for; the desktop opens both alike.
    (void)verb;
    plat::ShellExecute("open", path, "", "", plat::SW_SHOWNORMAL);
  }
  // A missing value reads as false, and so does a text that atoi turns into 0, such as "off".
  bool ReadAutoClose() override {
    std::string v;
    return rivlo::RegistryKey(plat::HKEY_CURRENT_USER, "Software\\").Read("rivlo", "AutoClose", v) &&
           std::atoi(v.c_str()) != 0;
  }
  void SaveAutoClose(bool ticked) override {
    rivlo::RegistryKey(plat::HKEY_CURRENT_USER, "Software\\").Write("rivlo", "AutoClose", ticked ? "1" : "0");
  }
  // Just the single letter counts: "yes" gives false, as does a missing value.
  bool CloseOnComplete() override {
    std::string v;
    return rivlo::RegistryKey().Read("download", "closeoncomplete", v) && (v == "Y" || v == "y");
  }
  std::string OwnFolder() override { return plat::GetProgramDir(); }
  std::unique_ptr<ProgressView> MakeView(TaskProgress& dialog) override;

 private:
  UiContext& c_;
};

// Everything the window procedure works with; exists on the UI thread while its loop runs.
struct UiContext {
  // The host gets the context while it is still being built, which works because its constructor
  // merely stores the reference. Members are made in order of declaration, so progressHost must
  // stay ahead of `progress`, which is built on it.
  explicit UiContext(const EngineLink& e) : engine(e), progressHost(*this), progress(progressHost) {}
  const EngineLink& engine;
  plat::HWND window;
  std::unique_ptr<TrayUi> ui;
  std::unique_ptr<TrayWorker> worker;
  std::unique_ptr<EnginePoller> poller;
  TrayProgressHost progressHost;
  ProgressRegistry progress;
  // Copy of the menu built last; OnMenuCommand looks up in it which task an item id stood for.
  TrayMenu lastMenu;
  plat::UINT taskbarCreated = 0;
  ReportBatches batches;  // room for the list of the next batches
};
// Set by Run for its own thread while the context exists; being per thread, it stays null for code
// on other threads.
thread_local UiContext* t_ui = nullptr;

// The engine's reply is dropped and the result alone goes back to the dialog. The log line reads
// four bytes at offset 16, so a record needs at least 20 bytes.
int TrayProgressHost::SendCommand(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> reply;
  int result = c_.engine.Send(record, reply, 12);
  TrayLog("progress dialog of task %u: command %u/%u, result %d", hawser::GetLE32(record.data() + 16),
          hawser::GetLE32(record.data() + 4), hawser::GetLE32(record.data() + 8), result);
  return result;
}

// Every balloon the user reads: the paths in it (the engine's notices, the requests' names) are
// written as the platform writes them, whatever the records kept.
void ShowLoggedBalloon(UiContext& c, const std::string& text, const std::string& title, BalloonIcon icon) {
  const std::string shown = PathAsShown(text);
  TrayLog("balloon \"%s\": %s", plat::GbkToUtf8Lossy(title).c_str(), plat::GbkToUtf8Lossy(shown).c_str());
  if (c.ui) c.ui->ShowBalloon(shown, title, icon);
}

void TrayProgressHost::ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) {
  ShowLoggedBalloon(c_, text, title, icon);
}

std::unique_ptr<ProgressView> TrayProgressHost::MakeView(TaskProgress& dialog) {
  // The handlers carry the task number and go through the registry on each click, so they hold no
  // reference to the dialog itself.
  uint32_t task = dialog.Task();
  ProgressRegistry* registry = &c_.progress;
  ProgressDialog::Events events{[registry, task](int id) { registry->Button(task, id); },
                                [registry, task] { registry->SystemClose(task); }};
  return std::make_unique<ProgressDialog>(dialog.AutoClose(), std::move(events));
}

// Works out upload and download limits from the percentage and the stored line type and sends
// them. Automatic mode (-1) is computed as 0, so for a given line type it sends the same figures
// as "no limit"; the two differ in the stored choice.
int ApplySpeedLimit(const EngineLink& engine, int percent) {
  std::string lineType = "0";
  rivlo::RegistryKey().Read("option", "networktype", lineType);
  RateLimits limits = ComputeRateLimits(percent == -1 ? 0 : percent, LineTypeFromText(lineType));
  std::vector<uint8_t> reply;
  return engine.Send(SetRateLimitsRecord(limits.upload, limits.download), reply, 12);
}

void ApplyStoredSpeedLimit(const EngineLink& engine) {
  std::string choice = "0";
  rivlo::RegistryKey().Read("option", "networklimit", choice);
  int result = ApplySpeedLimit(engine, PercentOfChoice(LimitChoiceFromText(choice)));
  TrayLog("stored speed limit \"%s\": result %d", choice.c_str(), result);
}

// Called each time the menu opens. The limit goes in as a null pointer when nothing is stored,
// which keeps that case apart from a stored text.
TrayMenu BuildMenu() {
  std::string limit;
  bool haveLimit = rivlo::RegistryKey().Read("option", "networklimit", limit);
  if (!t_ui) return {};
  TrayMenu menu = BuildTrayMenu(t_ui->progress.MenuTasks(), haveLimit ? &limit : nullptr);
  t_ui->lastMenu = menu;
  return menu;
}

// Fixed ids are tried first, then the speed table, and last the task items of the menu shown most
// recently; an id found nowhere is ignored.
void OnMenuCommand(UiContext& c, uint16_t id) {
  if (id == kIdExit) {
    // TrayWndProc has no case for WM_CLOSE, so it falls to DefWindowProc, which by Windows' rules
    // destroys the window and so brings on WM_DESTROY.
    plat::SendMessage(c.window, plat::WM_CLOSE, 0, 0);
    return;
  }
  if (id == kIdAbout || id == kIdBrowse) {
    std::string url =
        std::string("http://") + hawser::kWebHostName + (id == kIdAbout ? "/about.html" : "/video/");
    plat::ShellExecute("open", url, "", "", plat::SW_SHOWNORMAL);
    return;
  }
  for (const SpeedItem& s : kSpeedItems) {
    if (s.id != id) continue;
    // Stored before the engine is asked, so a choice it did not accept is still there for
    // ApplyStoredSpeedLimit to send later.
    rivlo::RegistryKey().Write("option", "networklimit", s.choice);
    int result = ApplySpeedLimit(c.engine, s.percent);
    TrayLog("speed limit %s: result %d", s.choice, result);
    if (result == 0)
      c.ui->ShowBalloon(Gbk(s.success), Gbk("网络速度模式"), BalloonInformation);
    else
      c.ui->ShowBalloon(Gbk(s.failure), Gbk("出现异常"), BalloonWarning);
    return;
  }
  auto task = c.lastMenu.taskOfItem.find(id);
  if (task != c.lastMenu.taskOfItem.end()) c.progress.OpenFromMenu(task->second);
}

// The sender's data is valid only during the message, hence the copy. Dialog requests are served
// here because the dialogs belong to this thread; the rest go to the worker, so the sender is not
// held up while they run.
void OnCopyData(UiContext& c, const plat::COPYDATASTRUCT* cds) {
  if (!cds) return;
  auto copy = CopyTrayRequest(static_cast<uint32_t>(cds->dwData), cds->lpData, cds->cbData);
  if (!copy) {
    TrayLog("request %llu of %u bytes refused", static_cast<unsigned long long>(cds->dwData), cds->cbData);
    return;
  }
  if (copy->code == ShowTaskProgress || copy->code == ShowNewTaskProgress) {
    c.progress.Open(TaskNumberOfRequest(*copy), copy->code == ShowTaskProgress);
    return;
  }
  // The worker is still null while the window is being created. The log line takes the code from
  // `cds` because `copy` may have been moved from by then.
  if (!c.worker || !c.worker->Post(std::move(*copy)))
    TrayLog("request %llu dropped: the worker is busy or gone", static_cast<unsigned long long>(cds->dwData));
}

plat::LRESULT TrayWndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam) {
  UiContext* c = t_ui;
  if (!c) return plat::DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    // Arrives inside CreateWindowEx, so the handle and the icon are in place before Run gets the
    // window back.
    case plat::WM_CREATE:
      c->window = hwnd;
      c->ui = std::make_unique<TrayUi>(hwnd);
      if (!c->ui->AddIcon()) TrayLog("no notification area yet; requests still work");
      plat::SetTimer(hwnd, kStatusTimer, kStatusIntervalMs, nullptr);
      c->taskbarCreated = plat::RegisterWindowMessage("TaskbarCreated");
      return 0;
    case plat::WM_DESTROY: {
      if (c->ui) {
        c->ui->CloseMenu();
        c->ui->RemoveIcon();
      }
      // Made once and never closed here, since a named semaphore goes away with its last handle.
      if (!g_exitMarker) g_exitMarker = plat::CreateSemaphore(nullptr, 1, 1, "RivloExit");
      plat::KillTimer(hwnd, kStatusTimer);
      plat::HWND loader = plat::FindWindow(kLoaderWindowName, kLoaderWindowName);
      if (loader) plat::PostMessage(loader, plat::WM_DESTROY, 0, 0);
      // Ends the GetMessage loop in Run, which does the rest of the clean-up.
      plat::PostQuitMessage(0);
      return 0;
    }
    case plat::WM_COPYDATA:
      OnCopyData(*c, reinterpret_cast<const plat::COPYDATASTRUCT*>(lParam));
      return 0;
    case kWmCommand:
      // The high word is 0 for a menu choice; a wParam of 0x10005, as an accelerator sends it, is
      // ignored.
      if ((wParam >> 16) == 0) OnMenuCommand(*c, static_cast<uint16_t>(wParam & 0xFFFF));
      return 0;
    case kWmSysCommand:
      return 0;  // the window is never shown; a close from its system menu only hides it
    case plat::WM_TIMER:
      if (c->poller) c->poller->Tick();
      // No "TaskbarCreated" here: a notification area that came late gets the icon on a tick.
      if (c->ui && !c->ui->IconShown()) c->ui->AddIcon();
      return 0;
    case kTrayCallbackMessageId:
      if (lParam == 514 || lParam == 517) c->ui->PopupMenu(BuildMenu);
      return 0;
    case kMsgReports: {
      // Taken out of the context for the loop: a box shown meanwhile may deliver again.
      ReportBatches batches;
      batches.swap(c->batches);
      TakeReports(batches);
      // Records of any type other than RespTaskStatus end up in Close, so a further type needs a
      // branch of its own here.
      DeliverReports(batches, [c](RecordView r) {
        if (hawser::GetLE32(r.data() + 4) == hawser::RespTaskStatus)
          c->progress.Update(r.data(), r.size());
        else
          c->progress.Close(r.data(), r.size());
      });
      ReturnReportBuffers(batches);
      // The roomier vector stays in the context for the next round; a nested delivery may already
      // have put one there, which is why the capacities are compared.
      if (batches.capacity() > c->batches.capacity()) c->batches.swap(batches);
      return 0;
    }
    case kMsgModal: {
      // The call is run but not freed here, unlike the Balloon below, which this thread takes over
      // and deletes.
      auto* call = reinterpret_cast<ModalCall*>(lParam);
      if (call && call->run) call->run();
      return 0;
    }
    case kMsgBalloon: {
      std::unique_ptr<Balloon> b(reinterpret_cast<Balloon*>(lParam));
      if (b) ShowLoggedBalloon(*c, b->text, b->title, b->icon);
      return 0;
    }
    default:
      // The test for zero matters: until the name is registered the field is 0, and message 0
      // (WM_NULL) would match it. The message tells that the taskbar was made anew, without the
      // old icon.
      if (c->taskbarCreated && msg == c->taskbarCreated) {
        c->ui->AddIcon();
        return 0;
      }
      // Zero means no number is set. Otherwise the window answers that message with the number
      // itself.
      if (int number = TrayModule::Instance().messageNumber.load();
          number != 0 && msg == static_cast<plat::UINT>(number))
        return number;
      return plat::DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

ProgressRegistry* UiProgress() { return t_ui ? &t_ui->progress : nullptr; }

TrayWindow::TrayWindow(const EngineLink& engine) : engine_(engine) {}

// A std::thread destroyed while joinable terminates the process; End leaves it joined or detached.
// After an earlier End this returns at once.
TrayWindow::~TrayWindow() { End(5000); }

plat::HWND TrayWindow::Window() const {
  std::lock_guard<std::mutex> g(lock_);
  return window_;
}

void TrayWindow::ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) {
  WindowBalloons(Window()).ShowBalloon(text, title, icon);
}

bool TrayWindow::Start() {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> g(lock_);
  // The condition is tested before the first wait, so a thread that became ready or failed earlier
  // is not missed.
  changed_.wait_for(g, std::chrono::seconds(5), [&] { return ready_ || ended_; });
  return true;  // the thread exists; whether the window came up is its own affair, as before
}

void TrayWindow::End(unsigned waitMs) {
  if (!thread_.joinable()) return;
  plat::DWORD tid;
  {
    std::lock_guard<std::mutex> g(lock_);
    // An ended thread gives 0, so WM_QUIT is not posted to an id the system may have handed out
    // again.
    tid = ended_ ? 0 : threadId_;
  }
  if (tid) plat::PostThreadMessage(tid, plat::WM_QUIT, 0, 0);
  std::unique_lock<std::mutex> g(lock_);
  if (changed_.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return ended_; })) {
    g.unlock();
    thread_.join();
  } else {
    g.unlock();
    TrayLog("the tray's UI thread did not end in time");
    thread_.detach();
  }
}

void TrayWindow::Run() {
  {
    std::lock_guard<std::mutex> g(lock_);
    threadId_ = plat::GetCurrentThreadId();
  }
  // Wakes Start and End. On the normal path it comes last, after the Qt application is gone,
  // because End takes ended_ as leave to join.
  auto finish = [this] {
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    changed_.notify_all();
  };
  // QApplication keeps references to argc and argv, so they must outlive it; hence static.
  static int argc = 1;
  static char arg0[] = "Kindler";
  static char* argv[] = {arg0, nullptr};
  std::unique_ptr<QApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  InstallQtChineseTranslations();
  // Otherwise closing the last progress dialog could end the application while the tray still
  // runs.
  QApplication::setQuitOnLastWindowClosed(false);
  {
    TMessageLoopAdapter adapter;
    // The inner block makes the context, with its dialogs and icon, go before the Qt application
    // they depend on. The adapter is declared first and so outlives the context.
    UiContext context(engine_);
    // The hooks read context.ui and context.window when they run, since neither is set yet at this
    // point.
    context.poller = std::make_unique<EnginePoller>(
        engine_, EnginePoller::Hooks{[this] { ApplyStoredSpeedLimit(engine_); },
                                     [&context](bool online) {
                                       if (context.ui) context.ui->SetOnline(online);
                                     },
                                     [&context] {
                                       WorkerServices services(context.window);
                                       return ReshareAll(context.engine, services);
                                     }});
    // Must come before CreateWindowEx: without t_ui the window procedure would pass WM_CREATE to
    // the default handler, and there would be no icon and no timer.
    t_ui = &context;
    plat::WNDCLASS wc;
    wc.lpfnWndProc = TrayWndProc;
    wc.lpszClassName = kTrayWindowName;
    plat::RegisterClass(&wc);
    plat::HWND hwnd = plat::CreateWindowEx(0, kTrayWindowName, kTrayWindowName, 0, 0, 0, 384, 256,
                                           plat::HWND(), nullptr, nullptr, nullptr);
    if (!hwnd) {
      TrayLog("the tray window cannot be made");
      t_ui = nullptr;
      finish();
      return;
    }
    context.worker = std::make_unique<TrayWorker>(engine_, hwnd);
    {
      // Announced only now, when both the window and its worker exist.
      std::lock_guard<std::mutex> g(lock_);
      window_ = hwnd;
      ready_ = true;
      changed_.notify_all();
    }
    plat::MSG msg;
    // Stops at WM_QUIT (0) and also on an error (-1).
    while (plat::GetMessage(&msg, plat::HWND(), 0, 0) > 0) {
      plat::TranslateMessage(&msg);
      plat::DispatchMessage(&msg);
    }
    // After End's WM_QUIT the window is still there, and destroying it runs the WM_DESTROY case,
    // so the icon and timer go either way. After a menu exit it is already gone.
    if (plat::IsWindow(hwnd)) plat::DestroyWindow(hwnd);
    context.worker->Stop(3000);
    context.worker.reset();
    context.ui.reset();
    t_ui = nullptr;
    plat::UnregisterClass(kTrayWindowName, nullptr);
  }
  app.reset();
  finish();
}

}  // namespace perchlight
