#include "outside/tollgate/tollgate.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

constexpr long kMaxRedirects = 5;
constexpr long kConnectLimitSeconds = 15;
constexpr uint64_t kStallLimitMs = 30000;
constexpr uint64_t kProgressIntervalMs = 100;
constexpr long kReadBufferBytes = 256 * 1024;

struct Channel {
  std::atomic<uint64_t> notify{0};  // the window's handle; 0 once unregistered
  std::atomic<bool> abort{false};
};

struct Registry {
  std::mutex lock;
  std::map<uint64_t, std::shared_ptr<Channel>> channels;
};

Registry& Channels() {
  static Registry r;
  return r;
}

std::shared_ptr<Channel> Find(plat::HWND channel) {
  Registry& r = Channels();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.channels.find(channel.value);
  return it == r.channels.end() ? nullptr : it->second;
}

struct Transfer {
  Channel* channel = nullptr;
  CURL* curl = nullptr;
  FILE* file = nullptr;
  bool started = false;
  int64_t total = 0;
  uint64_t done = 0;
  uint64_t lastNotice = 0;
  bool noticeSinceData = true;
  // Bytes seen by the progress call and when they last grew: the stall limit runs on the
  // platform clock, so it can be tested without waiting for it.
  curl_off_t seen = 0;
  uint64_t lastGrowth = 0;
};

void Notify(const Transfer& t, int event) {
  const plat::HWND notify(t.channel->notify.load());
  if (!notify) return;
  plat::SendMessage(notify, kHttpNotifyMessage, plat::WPARAM(t.total),
                    plat::LPARAM((t.done << 8) | uint64_t(event)));
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->started) {
    // Body bytes come only from the final answer of a redirect chain, and only a success.
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->total = length > 0 ? length : 0;
    t->lastNotice = plat::GetTickCount64();
    Notify(*t, kHttpEventStarted);
  }
  if (std::fwrite(data, 1, n, t->file) != n) return 0;
  t->done += n;
  t->noticeSinceData = false;
  return n;
}

// Runs often while the transfer lasts, also when it stalls, so an abort is seen within a
// second whatever the server does.
int Progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->channel->abort.load()) return 1;
  uint64_t now = plat::GetTickCount64();
  if (received != t->seen) {
    t->seen = received;
    t->lastGrowth = now;
  } else if (now - t->lastGrowth >= kStallLimitMs) {
    return 1;
  }
  if (t->started && !t->noticeSinceData && now - t->lastNotice >= kProgressIntervalMs) {
    t->lastNotice = now;
    t->noticeSinceData = true;
    Notify(*t, kHttpEventProgress);
  }
  return 0;
}

void ApplyProxy(CURL* curl) {
  std::string profile = plat::GetProgramDir() + "Morvex.ini";
  int type = plat::GetPrivateProfileInt("IPConfig", "ProxyType", 0, profile.c_str());
  std::string server = plat::GetPrivateProfileString("IPConfig", "ProxyServer", "", profile).substr(0, 255);
  int port = plat::GetPrivateProfileInt("IPConfig", "ProxyPort", 0, profile.c_str());
  std::string user = plat::GetPrivateProfileString("IPConfig", "ProxyUserName", "", profile).substr(0, 255);
  std::string password = plat::GetPrivateProfileString("IPConfig", "ProxyPsw", "", profile).substr(0, 255);
  long kind;
  switch (type) {
    case 1:
      kind = CURLPROXY_SOCKS4;
      break;
    case 2:
      kind = CURLPROXY_SOCKS4A;
      break;
    case 3:
      kind = CURLPROXY_SOCKS5_HOSTNAME;
      break;
    case 4:
      kind = CURLPROXY_HTTP;
      break;
    default:
      kind = -1;
      break;
  }
  // Without a configured proxy the environment's proxy variables are ignored too.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (kind < 0 || server.empty() || uint16_t(port) == 0) return;
  curl_easy_setopt(curl, CURLOPT_PROXY, server.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, long(uint16_t(port)));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, kind);
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
  }
}

bool Fetch(Transfer& t, const char* url) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  t.curl = curl;
  t.lastGrowth = plat::GetTickCount64();
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Larger reads than libcurl's 16 KiB default: fewer calls per page, as the curl program does.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  ApplyProxy(curl);
  CURLcode rc = curl_easy_perform(curl);
  bool ok = rc == CURLE_OK && !t.channel->abort.load();
  if (ok && !t.started) {
    // An empty body still starts.
    t.started = true;
    Notify(t, kHttpEventStarted);
  }
  if (t.started) {
    if (ok) t.total = int64_t(t.done);
    Notify(t, kHttpEventProgress);
  }
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace

TOLLGATE_API void InitializeDown(plat::HWND channel, plat::HWND notify, int32_t, int32_t) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Registry& r = Channels();
  auto c = std::make_shared<Channel>();
  c->notify = notify.value;
  std::lock_guard<std::mutex> g(r.lock);
  r.channels[channel.value] = std::move(c);
}

TOLLGATE_API int32_t StartDown(plat::HWND channel, const char* url, const char* path) {
  std::shared_ptr<Channel> c = Find(channel);
  if (!c || !url || !path) return 0;
  c->abort = false;
  const std::string target = plat::OsPath(path);
  if (target.empty()) return 0;
  std::string part = target + ".part";
  Transfer t;
  t.channel = c.get();
  t.file = std::fopen(part.c_str(), "wb");  // native path
  bool ok = false;
  if (t.file) {
    ok = Fetch(t, url);
    ok = std::fclose(t.file) == 0 && ok && !c->abort.load();
  }
  // A failed transfer leaves nothing under the target name, which the reader takes as saved.
  if (ok) ok = std::rename(part.c_str(), target.c_str()) == 0;  // native path
  if (!ok) {
    std::remove(part.c_str());    // native path
    std::remove(target.c_str());  // native path
    return 0;
  }
  return 1;
}

TOLLGATE_API int32_t AbortDown(plat::HWND channel) {
  std::shared_ptr<Channel> c = Find(channel);
  if (!c) return 0;
  c->abort = true;
  return 1;
}

TOLLGATE_API void FreeDowner(plat::HWND channel) {
  Registry& r = Channels();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.channels.find(channel.value);
  if (it == r.channels.end()) return;
  // A transfer still running ends at its next progress call.
  it->second->abort = true;
  r.channels.erase(it);
}

// Every channel there is forgets its window: a transfer running on goes on without notices.
TOLLGATE_API void UnRegisiterAllHttpNotifyWnd() {
  Registry& r = Channels();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto& [handle, channel] : r.channels) channel->notify = 0;
}
