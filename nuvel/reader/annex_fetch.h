#pragma once
// Remote annex files (pictures and movies named by a URL): fetched once, on a worker thread,
// through the HTTP download library into the program folder's "annexcache", and handed to the
// GUI thread on arrival. A file is at most 16 MiB; the folder is kept under 64 MiB by dropping
// the oldest files.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/message.h"

class TAnnexFetcher {
 public:
  static constexpr uint64_t kFileLimit = 16u << 20;
  static constexpr uint64_t kFolderLimit = 64u << 20;

  // Path of the local file on success (GBK, as the folder was given), empty on failure. Runs on
  // the GUI thread, and only while `receiver` lives.
  using Arrival = std::function<void(const std::string& path)>;

  // `folder` is a GBK path text, as the program folder is.
  explicit TAnnexFetcher(std::string folder);
  ~TAnnexFetcher();
  TAnnexFetcher(const TAnnexFetcher&) = delete;
  TAnnexFetcher& operator=(const TAnnexFetcher&) = delete;

  static bool IsRemote(const std::string& url);
  // The cache file a URL is kept in (whether it is there or not).
  std::string CachePath(const std::string& url) const;
  // The cached file, or empty.
  std::string Cached(const std::string& url) const;
  // Fetches `url` unless it is cached (then `arrival` is called at once) or failed before
  // (called at once with an empty path). Several requests of one URL share one transfer.
  void Fetch(const std::string& url, QObject* receiver, Arrival arrival);
  // Transfers started (tests).
  int Transfers() const { return transfers_; }

 private:
  struct Waiter {
    QPointer<QObject> receiver;
    Arrival arrival;
  };
  void Run();
  bool Download(const std::string& url, const std::string& target);
  void Trim(const std::string& keep) const;
  void Deliver(const std::string& url, const std::string& path);
  static plat::LRESULT Proc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);

  std::string folder_;
  // The GUI thread's side: who waits for which URL, and what failed.
  std::map<std::string, std::vector<Waiter>> waiting_;
  std::set<std::string> failed_;
  QObject context_;  // arrivals are queued to the GUI thread through it
  int transfers_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> channel_{0};  // the download library's channel, a window of the worker
  std::thread worker_;
};
