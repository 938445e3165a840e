/*
 * Downloads remote annex files on one worker thread and keeps them in a cache folder. Fetch
 * answers at once from the cache or the list of failures; otherwise it notes the waiter and queues
 * the URL. Run takes one URL at a time, downloads it, trims the folder and posts Deliver back to
 * the thread of context_. waiting_ and failed_ are touched on that thread alone and have no lock,
 * while queue_ and stopping_ are shared and need lock_.
 */
#include "nuvel/reader/annex_fetch.h"

#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "nuvel/reader/annexes/annex_record.h"
#include "outside/tollgate/tollgate.h"
#include "platform/files.h"
#include "platform/window_object.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kFetchClass = "TAnnexFetcher";

// XORs in each byte, then multiplies, wrapping modulo 2^64. The result names files already on
// disk: with either constant changed, cached files would no longer be found and would be fetched
// again.
uint64_t Fnv1a64(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The URL's extension (letters and digits, at most five), so a cached file shows its kind.
std::string Extension(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return "";
  for (char& c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "." + ext;
}
}  // namespace

TAnnexFetcher::TAnnexFetcher(std::string folder) : folder_(std::move(folder)) {
  // A function-local static registers the window class once per process, however many fetchers are
  // made.
  static const bool registered = [] {
    plat::WNDCLASS wc;
    wc.lpfnWndProc = &TAnnexFetcher::Proc;
    wc.lpszClassName = kFetchClass;
    return plat::RegisterClass(&wc) != 0;
  }();
  (void)registered;
  worker_ = std::thread([this] { Run(); });
}

TAnnexFetcher::~TAnnexFetcher() {
  {
    // The lock is held across AbortDown because Run zeroes channel_ under the same lock before it
    // frees the channel: the window seen here is still there. Arrivals already posted are dropped
    // by Qt when context_ is destroyed.
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    queue_.clear();
    // A transfer under way ends at its next progress call.
    if (const uint64_t c = channel_.load()) AbortDown(plat::HWND(c));
  }
  wake_.notify_all();
  worker_.join();
}

bool TAnnexFetcher::IsRemote(const std::string& url) {
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::string TAnnexFetcher::CachePath(const std::string& url) const {
  // Sixteen hex digits and the terminating zero.
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a64(url)));
  return plat::IncludeTrailingSeparator(folder_) + name + Extension(url);
}

std::string TAnnexFetcher::Cached(const std::string& url) const {
  std::error_code ec;
  const std::string path = CachePath(url);
  // The error_code overload makes a missing folder or file read as "not cached" instead of
  // throwing.
  return fs::is_regular_file(plat::OsPath(path), ec) ? path : "";
}

// Call it on the thread that owns this object. The arrival may run before Fetch returns, so
// callers must be ready for it. A URL that failed is not tried again while this fetcher lives,
// unless its file turns up in the cache.
void TAnnexFetcher::Fetch(const std::string& url, QObject* receiver, Arrival arrival) {
  if (const std::string path = Cached(url); !path.empty()) return arrival(path);
  if (failed_.count(url) || !IsRemote(url)) return arrival("");
  auto& waiters = waiting_[url];
  waiters.push_back({receiver, std::move(arrival)});
  // The first waiter starts the transfer; later ones for the same URL just join its list, which
  // Deliver serves in one go.
  if (waiters.size() > 1) return;
  ++transfers_;
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(url);
  }
  wake_.notify_one();
}

void TAnnexFetcher::Run() {
  // The channel's notices come back on this thread, inside StartDown.
  const plat::HWND channel = plat::CreateWindowEx(0, kFetchClass, nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE,
                                                  nullptr, nullptr, this);
  InitializeDown(channel, channel, 0, 0);
  {
    std::lock_guard<std::mutex> g(lock_);
    channel_ = channel.value;
  }
  for (;;) {
    std::string url;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so stopping abandons URLs still waiting instead of finishing
      // them.
      if (stopping_) break;
      url = queue_.front();
      queue_.pop_front();
    }
    const std::string target = CachePath(url);
    const bool ok = Download(url, target);
    if (ok) Trim(target);
    // The URL and path are captured by value, since this loop moves on before the GUI thread gets
    // to them. An empty path reports the failure.
    QMetaObject::invokeMethod(
        &context_, [this, url, path = ok ? target : std::string()] { Deliver(url, path); },
        Qt::QueuedConnection);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    channel_ = 0;
  }
  FreeDowner(channel);
  plat::DestroyWindow(channel);
}

bool TAnnexFetcher::Download(const std::string& url, const std::string& target) {
  std::error_code ec;
  plat::ForceDirectories(folder_);
  const plat::HWND channel(channel_.load());
  const bool ok = StartDown(channel, url.c_str(), target.c_str()) > 0;
  // The size is checked on the file too: notices come only every tenth of a second.
  const auto size = fs::file_size(plat::OsPath(target), ec);
  if (ok && !ec && size <= kFileLimit) return true;
  // A failed or oversized transfer must leave no file behind, or Cached would hand it out as a
  // good one on the next request.
  plat::DeleteFile(target);
  return false;
}

// Removes the oldest files until the total is below the limit: with 70 MiB in the folder and
// oldest files of 4 and 5 MiB, it goes 70, 66, 61 and stops. The file just fetched is passed over
// whatever its time, as its waiters are about to be given the path.
void TAnnexFetcher::Trim(const std::string& keep) const {
  struct Entry {
    fs::file_time_type time;
    uint64_t size;
    fs::path path;
  };
  std::vector<Entry> files;
  uint64_t total = 0;
  std::error_code ec;
  const std::string nativeKeep = plat::OsPath(keep);
  for (const auto& e : fs::directory_iterator(plat::OsPath(folder_), ec)) {
    // Kept apart from the iterator's error, so one file that cannot be read is skipped and the
    // walk goes on.
    std::error_code one;
    if (!e.is_regular_file(one)) continue;
    const uint64_t size = e.file_size(one);
    if (one) continue;
    files.push_back({e.last_write_time(one), size, e.path()});
    total += size;
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (const Entry& f : files) {
    if (total < kFolderLimit) break;
    if (f.path == fs::path(nativeKeep)) continue;
    if (!fs::remove(f.path, ec)) continue;  // native path
    plat::NoteNativeNameRemoved(f.path.string());
    total -= f.size;
  }
}

void TAnnexFetcher::Deliver(const std::string& url, const std::string& path) {
  if (path.empty()) {
    failed_.insert(url);
    AnnexLog("错误 :annex file not fetched: " + url);
  }
  auto it = waiting_.find(url);
  if (it == waiting_.end()) return;
  // The list is taken out of the map before the calls, because an arrival may call Fetch again and
  // change waiting_ under the loop.
  std::vector<Waiter> waiters = std::move(it->second);
  waiting_.erase(it);
  for (Waiter& w : waiters)
    if (w.receiver) w.arrival(path);
}

plat::LRESULT TAnnexFetcher::Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (plat::KeepWindowObject(hwnd, msg, l)) return TRUE;
  if (msg == kHttpNotifyMessage) {
    // The byte count sits above the low eight bits of l, hence the shift. A file of exactly 16 MiB
    // passes; one byte more, announced or received, aborts the transfer.
    const uint64_t total = static_cast<uint64_t>(w), done = static_cast<uint64_t>(l) >> 8;
    if (total > kFileLimit || done > kFileLimit) AbortDown(hwnd);
    return 0;
  }
  return plat::DefWindowProc(hwnd, msg, w, l);
}
