// The other process of the cross-process platform tests. Each command reports on stdout,
// one line per step, and holds what it made until stdin reaches its end (or it is killed).
//
//   mutex-hold NAME          create the named mutex owned; "created <last error>"
//   mutex-probe NAME         create the named mutex; "<last error> <wait result>"
//   event-create NAME        create the named auto-reset event; "ready"; "signalled" when set
//   event-open-set NAME      open and set the named event; "set" or "open-failed <last error>"
//   event-open-wait NAME     open the named event; "opened"; "signalled" when set
//   window TITLE OUT [stall] a findable window; WM_COPYDATA writes its payload to OUT and
//                            returns dwData * 1000 + cbData; "ready"; with "stall" it never pumps.
//                            WM_COPYDATA with dwData kRename gives the window the payload as its
//                            title, kOpenSecond opens a second window titled with the payload,
//                            kCloseSecond destroys that one; each returns 1 when done
//   hold-all NAME            a findable window titled NAME, and a named event, mutex and
//                            semaphore of that name; "ready"; ends normally when stdin ends
//   churn NAME COUNT         creates and closes the named semaphore COUNT times, checking that
//                            each handle counts; "failed <n>" with how many did not
//   send TITLE IN            WM_COPYDATA with the bytes of IN and dwData 7 to the window TITLE;
//                            "<result>" or "nowindow"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

using namespace plat;

namespace {

std::string g_out;
HWND g_main, g_second;
constexpr ULONG_PTR kRename = 900, kOpenSecond = 901, kCloseSecond = 902;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void HoldUntilStdinEnds() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

LRESULT PeerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(l));
    std::string text(static_cast<const char*>(cds->lpData), cds->cbData);
    switch (cds->dwData) {
      case kRename:
        return SetWindowText(g_main, text.c_str());
      case kOpenSecond:
        g_second =
            CreateWindowEx(0, "MorvexPeer", text.c_str(), 0, 0, 0, 0, 0, HWND(), nullptr, nullptr, nullptr);
        return g_second ? 1 : 0;
      case kCloseSecond:
        return DestroyWindow(g_second);
      default:
        break;
    }
    std::ofstream f(g_out, std::ios::binary | std::ios::trunc);
    if (cds->cbData) f.write(static_cast<const char*>(cds->lpData), cds->cbData);
    return static_cast<LRESULT>(cds->dwData * 1000 + cds->cbData);
  }
  if (m == WM_DESTROY && h == g_main) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}

int Window(const char* title, const char* out, bool stall) {
  g_out = out;
  WNDCLASS wc;
  wc.lpfnWndProc = PeerProc;
  wc.lpszClassName = "MorvexPeer";
  RegisterClass(&wc);
  g_main = CreateWindowEx(0, "MorvexPeer", title, 0, 0, 0, 0, 0, HWND(), nullptr, nullptr, nullptr);
  if (!g_main) return 3;
  Say("ready");
  if (stall) {
    HoldUntilStdinEnds();
    return 0;
  }
  MSG msg;
  while (GetMessage(&msg, HWND(), 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}

int Send(const char* title, const char* in) {
  std::ifstream f(in, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  HWND h = FindWindow(nullptr, title);
  if (!h) {
    Say("nowindow");
    return 0;
  }
  COPYDATASTRUCT cds;
  cds.dwData = 7;
  cds.cbData = static_cast<DWORD>(bytes.size());
  cds.lpData = bytes.data();
  Say(std::to_string(SendMessage(h, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds)))));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  const char* name = argv[2];
  if (cmd == "mutex-hold") {
    HANDLE m = CreateMutex(nullptr, TRUE, name);
    Say("created " + std::to_string(m ? GetLastError() : 0xFFFFFFFFu));
    HoldUntilStdinEnds();
    return 0;
  }
  if (cmd == "mutex-probe") {
    HANDLE m = CreateMutex(nullptr, FALSE, name);
    DWORD err = GetLastError();
    Say(std::to_string(err) + " " + std::to_string(m ? WaitForSingleObject(m, 0) : WAIT_FAILED));
    return 0;
  }
  if (cmd == "event-create") {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, name);
    if (!e) return 3;
    Say("ready");
    if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) Say("signalled");
    HoldUntilStdinEnds();
    return 0;
  }
  if (cmd == "event-open-set" || cmd == "event-open-wait") {
    HANDLE e = OpenEvent(EVENT_ALL_ACCESS, FALSE, name);
    if (!e) {
      Say("open-failed " + std::to_string(GetLastError()));
      return 0;
    }
    if (cmd == "event-open-set") {
      Say(SetEvent(e) ? "set" : "set-failed");
      return 0;
    }
    Say("opened");
    if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) Say("signalled");
    HoldUntilStdinEnds();
    return 0;
  }
  if (cmd == "hold-all") {
    WNDCLASS wc;
    wc.lpfnWndProc = PeerProc;
    wc.lpszClassName = "MorvexPeer";
    RegisterClass(&wc);
    g_main = CreateWindowEx(0, "MorvexPeer", name, 0, 0, 0, 0, 0, HWND(), nullptr, nullptr, nullptr);
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, name);
    HANDLE m = CreateMutex(nullptr, FALSE, name);
    HANDLE s = CreateSemaphore(nullptr, 1, 1, name);
    if (!g_main || !e || !m || !s) return 3;
    Say("ready");
    HoldUntilStdinEnds();
    return 0;
  }
  if (cmd == "churn" && argc >= 4) {
    const long count = std::strtol(argv[3], nullptr, 10);
    long failed = 0;
    for (long i = 0; i < count; ++i) {
      HANDLE h = CreateSemaphore(nullptr, 1, 1, name);
      // Made here or joined: a handle of the one semaphore, whose count is there to take or not.
      if (!h || WaitForSingleObject(h, 0) == WAIT_FAILED)
        ++failed;
      else
        ReleaseSemaphore(h, 1, nullptr);
      if (h) CloseHandle(h);
    }
    Say("failed " + std::to_string(failed));
    return 0;
  }
  if (cmd == "window" && argc >= 4)
    return Window(name, argv[3], argc >= 5 && std::strcmp(argv[4], "stall") == 0);
  if (cmd == "send" && argc >= 4) return Send(name, argv[3]);
  return 2;
}
