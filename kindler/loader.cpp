#include "kindler/loader.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kindler/display_check.h"
#include "kindler/error_box.h"
#include "kindler/http_get.h"
#include "kindler/kindler_log.h"
#include "perchlight/registry_key.h"
#include "platform/named.h"
#include "platform/sync.h"

namespace kindler {
namespace {

constexpr size_t kRequestBufferSize = 32 * 1024;
constexpr uint32_t kMinimumUptimeMs = 30000;

template <typename Fn>
Fn Bind(plat::HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(plat::GetProcAddress(module, name));
}

// The tray's PutResponse returns a status the engine's callback type has no room for: the
// engine calls this, of its own type, and this calls the tray through the tray's type.
std::atomic<TrayPutResponseFn> trayPutResponse{nullptr};

void ForwardResponse(const void* record) {
  if (TrayPutResponseFn put = trayPutResponse.load()) put(record);
}

plat::LRESULT CALLBACK_LoaderWndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                     plat::LPARAM lParam) {
  switch (msg) {
    case plat::WM_CLOSE:
    case plat::WM_DESTROY:
      plat::PostQuitMessage(0);
      return 0;
    case plat::WM_CREATE:
      return 0;
    default:
      return plat::DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

std::atomic<bool> g_endRequested{false};

// SIGTERM, SIGINT and SIGHUP end Kindler the way the tray menu's exit does. The handler only
// writes the signal's number into a pipe; a thread of its own reads it and makes the window
// calls. No signal is blocked, so the programs Kindler starts get the default handling.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnEndSignal(int sig) {
  char c = static_cast<char>(sig);
  ssize_t written = write(g_signalPipe[1], &c, 1);
  (void)written;
}

void StartSignalWatcher() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    for (;;) {
      char sig = 0;
      ssize_t n = read(g_signalPipe[0], &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      KindlerLog("signal %d: ending", sig);
      g_endRequested = true;
      plat::HWND tray = plat::FindWindow(kTrayWindow, kTrayWindow);
      if (tray) {
        plat::PostMessage(tray, plat::WM_CLOSE, 0, 0);
        continue;
      }
      plat::HWND loader = plat::FindWindow(kLoaderWindow, kLoaderWindow);
      if (loader) plat::PostMessage(loader, plat::WM_CLOSE, 0, 0);
      // Still starting: the start sees the request before it waits for messages.
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

void RunMessageLoop() {
  plat::MSG msg;
  while (plat::GetMessage(&msg, plat::HWND(), 0, 0) > 0) {
    plat::TranslateMessage(&msg);
    plat::DispatchMessage(&msg);
  }
}

void EndStarted(ModuleTable& modules) {
  StopEngineModules(modules);
  plat::Sleep(2000);
  UnloadEngineModules(modules);
}

}  // namespace

int BindEngineModules(ModuleTable& m) {
  m = {};
  m.engine = plat::LoadLibrary("hawser.dll");
  if (!m.engine) {
    KindlerLog("engine not loaded: %s", plat::GetModuleLoadError().c_str());
    return 0;
  }
  m.tray = plat::LoadLibrary("Perchlight.dll");
  if (!m.tray) {
    KindlerLog("tray module not loaded: %s", plat::GetModuleLoadError().c_str());
    plat::FreeLibrary(m.engine);
    m = {};
    return 0;
  }
  m.engineInit = Bind<EngineInitFn>(m.engine, "init");
  m.sendCommand2 = Bind<SendCommandFn>(m.engine, "SendCommand2");
  m.engineConfig = Bind<EngineConfigFn>(m.engine, "config");
  m.engineRun = Bind<PlainFn>(m.engine, "run");
  m.engineSendcommand = Bind<PlainFn>(m.engine, "sendcommand");
  m.engineTerminal = Bind<PlainFn>(m.engine, "terminal");
  m.postCommand = Bind<PostCommandFn>(m.engine, "PostCommand");
  m.trayInit = Bind<TrayInitFn>(m.tray, "init");
  m.trayConfig = Bind<TrayConfigFn>(m.tray, "config");
  m.trayRun = Bind<PlainFn>(m.tray, "run");
  m.traySendcommand = Bind<PlainFn>(m.tray, "sendcommand");
  m.trayTerminal = Bind<PlainFn>(m.tray, "terminal");
  if (!m.engineInit || !m.sendCommand2 || !m.engineConfig || !m.engineRun || !m.engineSendcommand ||
      !m.engineTerminal || !m.trayInit || !m.trayConfig || !m.trayRun || !m.traySendcommand ||
      !m.trayTerminal) {
    KindlerLog("an entry point of the engine or the tray module is missing");
    plat::FreeLibrary(m.engine);
    plat::FreeLibrary(m.tray);
    m = {};
    return 0;
  }
  trayPutResponse = Bind<TrayPutResponseFn>(m.tray, "PutResponse");
  auto putKestro = Bind<PutKestroFn>(m.engine, "putKestroInterface");
  if (!trayPutResponse || !putKestro) {
    KindlerLog("the engine and the tray module cannot be connected");
    return 0;
  }
  putKestro(&ForwardResponse);
  auto putHawser = Bind<PutHawserFn>(m.tray, "putHawserInterface");
  if (!putHawser) {
    KindlerLog("the tray module takes no engine");
    return 0;
  }
  putHawser(m.sendCommand2, m.postCommand);
  return 1;
}

int StartEngineModules(ModuleTable& m) {
  uint8_t engineConfig[16] = {};
  rivlo::RegistryKey tree;
  std::string unused;
  tree.Read("install", "version", unused);
  tree.Read("install", "setxpsp1firewall", unused);
  AddFirewallException();
  tree.Write("install", "setxpsp1firewall", "OK");
  if (m.engineInit && m.trayInit) {
    // The engine's init takes no argument; the tray's keeps the value and never calls it.
    int engineResult = m.engineInit();
    int trayResult = m.trayInit(reinterpret_cast<intptr_t>(m.engineSendcommand));
    if (engineResult != 0 || trayResult != 0) {
      KindlerLog("init failed: engine %d, tray %d", engineResult, trayResult);
      return 0;
    }
  }
  if (m.engineConfig) {
    engineConfig[4] = IsFirewallBlocking() ? 1 : 0;
    m.engineConfig(engineConfig);
  }
  if (m.trayConfig) m.trayConfig("0i");
  if (m.engineRun && m.trayRun) {
    int engineResult = m.engineRun();
    int trayResult = m.trayRun();
    if (engineResult != 0 || trayResult != 0) {
      KindlerLog("run failed: engine %d, tray %d", engineResult, trayResult);
      return 0;
    }
    return 1;
  }
  return 0;
}

int StopEngineModules(ModuleTable& m) {
  if (m.engineTerminal) m.engineTerminal();
  if (m.trayTerminal) m.trayTerminal();
  return 1;
}

int UnloadEngineModules(ModuleTable& m) {
  if (m.engine) plat::FreeLibrary(m.engine);
  if (m.tray) plat::FreeLibrary(m.tray);
  m = {};
  return 1;
}

// No per-program firewall list exists here, and port rules are root's: nothing to add, and
// nothing known to block, so the engine may map its port.
int AddFirewallException() { return 1; }
int IsFirewallBlocking() { return 0; }

plat::LRESULT SendTrayRequest(uint32_t code, std::string_view payload) {
  if (payload.size() + 1 > kRequestBufferSize) return 1;
  std::string buffer(payload);
  plat::HWND tray = plat::FindWindow(kTrayWindow, kTrayWindow);
  // The first copy's tray window comes up a little after its instance event: wait for it while
  // that copy lives.
  for (uint64_t start = plat::GetTickCount64();
       !tray && plat::GetTickCount64() - start < kTrayWindowWaitMs;) {
    plat::HANDLE running = plat::OpenEvent(plat::SYNCHRONIZE, FALSE, kLoaderInstanceEvent);
    if (!running) break;
    plat::CloseHandle(running);
    plat::Sleep(100);
    tray = plat::FindWindow(kTrayWindow, kTrayWindow);
  }
  if (!tray) {
    KindlerLog("no tray window: request %u dropped", code);
    return 1;
  }
  plat::COPYDATASTRUCT cds;
  cds.dwData = code;
  cds.cbData = static_cast<plat::DWORD>(buffer.size() + 1);
  cds.lpData = buffer.data();
  plat::LRESULT result = plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
  plat::Sleep(100);
  return result;
}

int GetAdminPort() {
  std::string text;
  if (!rivlo::RegistryKey().Read("admin", "adminport", text)) return 8080;
  return std::atoi(text.c_str());
}

int ForwardCommandLine(const std::vector<std::string>& argv) {
  int port = GetAdminPort();
  std::string host;
  rivlo::RegistryKey().Read("admin", "nameforlocalhost", host);
  auto request = ParseForwardCommand(argv);
  if (!request) return 0;
  if (request->kind == ForwardRequest::TrayRequest)
    return SendTrayRequest(request->code, request->payload) == 0;
  char url[600];
  snprintf(url, sizeof url,
           "http://%s:%d/down.%d.%d?metafile=%s&folder=", host.empty() ? "127.0.0.1" : host.c_str(), port, 0,
           0, "");
  std::vector<char> reply(kRequestBufferSize, '\0');
  int rc = HttpGet(url, reply.data(), reply.size(), kAdminTimeoutMs);
  if (rc != 0) KindlerLog("shutdown request to port %d: %d", port, rc);
  return rc == 0;
}

uint64_t BootUptimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void WaitForSystemUptime(const std::function<uint64_t()>& uptimeMs) {
  while (uptimeMs() < kMinimumUptimeMs) plat::Sleep(10000);
}

int KindlerMain(const std::vector<std::string>& argv) {
  WaitForSystemUptime(BootUptimeMs);
  ProgramLocation program = CurrentProgram();
  if (plat::RuntimeDir().empty()) {
    KindlerLog("the runtime folder cannot be used");
    return kExitNoRuntime;
  }
  plat::HANDLE instance = plat::CreateEvent(nullptr, TRUE, FALSE, kLoaderInstanceEvent);
  if (!instance) {
    KindlerLog("the instance marker cannot be made");
    return kExitNoRuntime;
  }
  if (plat::GetLastError() == ERROR_ALREADY_EXISTS) {
    ForwardCommandLine(argv);
    return 0;
  }

  if (argv.size() >= 2) {
    switch (MatchInstallSwitch(argv[1])) {
      case InstallSwitch::Init:
        AddFirewallException();
        rivlo::RegistryKey().Write("install", "setxpsp1firewall", "OK");
        return 0;
      case InstallSwitch::Regist:
        RegisterInstallation(program);
        return 0;
      case InstallSwitch::Unregist:
        return 0;
      case InstallSwitch::None:
        break;
    }
  }

  // Found out before anything starts: past this point a missing display ends the program from
  // inside the tray's start, with the engine's work begun and its files and sockets left.
  if (const std::string why = WhyNoDisplay(kDisplayAnswerMs); !why.empty()) {
    std::fprintf(stderr,
                 "Kindler needs a display for its tray icon and dialogs, and none can be reached (%s).\n",
                 why.c_str());
    plat::CloseHandle(instance);
    return kExitNoDisplay;
  }
  StartSignalWatcher();

  ModuleTable modules;
  if (!BindEngineModules(modules)) {
    ShowErrorBox("Rivlo系统文件不完整，请重新安装Rivlo!", "Rivlo Error");
    return 0;
  }
  // The window exists before the tray starts, so that a tray ending at once still finds it and
  // its WM_DESTROY waits in this thread's queue. The tray's "RivloExit" marker is no sign of
  // that: other programs (an installer waiting for the tray to leave) hold it as long as they like.
  plat::WNDCLASS wc;
  wc.lpfnWndProc = CALLBACK_LoaderWndProc;
  wc.lpszClassName = kLoaderWindow;
  plat::RegisterClass(&wc);
  plat::HWND window = plat::CreateWindowEx(0, kLoaderWindow, kLoaderWindow, 0, 0, 0, 100, 100, plat::HWND(),
                                           nullptr, nullptr, nullptr);
  if (!window) KindlerLog("the loader window cannot be made");
  if (StartEngineModules(modules) && window) {
    RegisterShellIntegration(program);
    plat::Sleep(1);
    ForwardCommandLine(argv);
    if (!g_endRequested) RunMessageLoop();
  }
  EndStarted(modules);
  return 0;
}

}  // namespace kindler
