#pragma once
// The threads that run transfers. A thread whose transfer ended waits for the next one instead
// of ending: starting a thread costs far more than waking one, most of all on a busy machine
// where a new thread queues behind every running one, and an upload of many small files starts
// a transfer for each.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync.h"

namespace hoistway {

class CWorkerThreads {
 public:
  CWorkerThreads() = default;
  ~CWorkerThreads();
  CWorkerThreads(const CWorkerThreads&) = delete;
  CWorkerThreads& operator=(const CWorkerThreads&) = delete;

  // Runs `job` on a waiting thread, or on a new one. The event returned (manual reset) is set
  // once the job has ended; null when no thread could be made or the threads are stopped.
  plat::HANDLE Run(std::function<void()> job);
  // Ends every thread once its job is done; later jobs are refused.
  void Stop();

 private:
  struct Worker {
    std::function<void()> job;
    plat::HANDLE done;
    std::condition_variable wake;
    plat::HANDLE thread;
  };

  void Loop(const std::shared_ptr<Worker>& worker);

  std::mutex lock_;
  std::vector<std::shared_ptr<Worker>> waiting_;
  std::vector<std::shared_ptr<Worker>> all_;
  bool stopping_ = false;
};

}  // namespace hoistway
