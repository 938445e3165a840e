// The video share library: started on demand by the video publishing window, its results
// queued by its own thread and announced to that window by a posted message.
#include <algorithm>
#include <cstring>

#include "nuvel/reader/core_proxy.h"
#include "platform/sync.h"

namespace {

constexpr const char* kShareLibrary = "Video\\SnClient.dll";
constexpr int kLongestShareText = 511;

using ShareCallback = int (*)(const char*, int, const char*, int, int);

// A text of the given length, cut at its first NUL and at the longest a result may have.
std::string ShareText(const char* p, int length) {
  if (!p || length <= 0) return {};
  // strnlen stops at the given length, so the text need not end in a NUL; a length of 600 is first
  // brought down to 511.
  const size_t n = strnlen(p, static_cast<size_t>(std::min(length, kLongestShareText)));
  std::string s(p, n);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // For "  ab " b is 2 and the last kept index is 3, so 3 - 2 + 1 = 2 characters remain.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Returns 0 when the library runs, also if it ran before, and then the new arguments are ignored.
// 1 means the library or one of its three entry points is missing; another value is the library's
// own. Members are set only after init succeeded.
int TCoreProxy::InitVideoShare(const std::string& host, int port, plat::HWND notifyWnd) {
  if (shareRunning_) return 0;
  const std::string path = plat::ResolveModulePath(kShareLibrary);
  if (path.empty()) {
    WriteLog("文件SnClient.dll不存在！");
    return 1;
  }
  plat::HMODULE module = plat::LoadLibrary(kShareLibrary);
  if (!module) {
    WriteLog("Load Lib " + path + " Failed: error code is " + std::to_string(plat::GetLastError()));
    return 1;
  }
  auto init =
      reinterpret_cast<int (*)(ShareCallback, const char*, int)>(plat::GetProcAddress(module, "Init"));
  auto terminate = reinterpret_cast<int (*)()>(plat::GetProcAddress(module, "Terminate"));
  auto add = reinterpret_cast<int (*)(const char*, int)>(plat::GetProcAddress(module, "AddShare"));
  if (!init || !terminate || !add) {
    plat::FreeLibrary(module);
    return 1;
  }
  const int r = init(&TCoreProxy::VideoShareCallback, host.c_str(), port);
  if (r != 0) {
    plat::FreeLibrary(module);
    return r;
  }
  std::lock_guard<std::recursive_mutex> g(shareLock_);
  shareModule_ = module;
  shareTerminate_ = terminate;
  shareAdd_ = add;
  shareNotify_ = notifyWnd;
  shareRunning_ = true;
  return 0;
}

int TCoreProxy::AddVideoShare(const std::string& name) {
  if (!shareRunning_) return 1;
  return shareAdd_(name.c_str(), static_cast<int>(name.size()));
}

// Clearing shareRunning_ first turns later AddVideoShare calls away, and the library is unloaded
// only after Terminate has returned. Results already queued stay in the list.
int TCoreProxy::TerminateVideoShare() {
  if (shareRunning_) {
    shareRunning_ = false;
    // Its thread may be inside the callback: Terminate waits for it, outside our lock.
    shareTerminate_();
    plat::FreeLibrary(shareModule_);
    shareModule_ = nullptr;
    shareTerminate_ = nullptr;
    shareAdd_ = nullptr;
  }
  std::lock_guard<std::recursive_mutex> g(shareLock_);
  shareNotify_ = plat::HWND();
  return 1;
}

// Holds off the callback while a caller walks the list. Each true needs its false from the same
// thread.
void TCoreProxy::LockShareList(bool lock) {
  if (lock)
    shareLock_.lock();
  else
    shareLock_.unlock();
}

// Gets no context pointer, so it finds the object through CoreProxy(). A call without a name only
// passes its code on in WPARAM; one with a name queues a record and posts 0.
int TCoreProxy::VideoShareCallback(const char* name, int nameLength, const char* url, int urlLength,
                                   int code) {
  TCoreProxy* proxy = CoreProxy();
  if (!proxy) return 0;
  plat::HWND notify;
  if (!name || nameLength <= 0) {
    {
      std::lock_guard<std::recursive_mutex> g(proxy->shareLock_);
      notify = proxy->shareNotify_;
    }
    plat::PostMessage(notify, WM_VIDEO_SHARE_NOTICE, static_cast<plat::WPARAM>(static_cast<uint32_t>(code)),
                      0);
    return 0;
  }
  TShareURLRec rec{ShareText(name, nameLength), ShareText(url, urlLength), code};
  {
    std::lock_guard<std::recursive_mutex> g(proxy->shareLock_);
    proxy->shareUrlList_.push_back(std::move(rec));
    notify = proxy->shareNotify_;
  }
  // The record is in the list before the message goes out, so the window finds it there.
  if (notify) plat::PostMessage(notify, WM_VIDEO_SHARE_NOTICE, 0, 0);
  return 0;
}
