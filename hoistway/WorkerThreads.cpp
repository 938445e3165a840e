/*
 * Keeps threads for later jobs. Run gives a job to a waiting worker or starts a thread for it;
 * Loop runs it, sets its event and lists the worker as waiting again. `lock_` guards the lists,
 * the stop flag and each worker's job, and is free while a job runs.
 */
#include "hoistway/WorkerThreads.h"

#include "platform/thread.h"

namespace hoistway {

CWorkerThreads::~CWorkerThreads() { Stop(); }

plat::HANDLE CWorkerThreads::Run(std::function<void()> job) {
  plat::HANDLE done = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!done) return nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return nullptr;
    if (!waiting_.empty()) {
      std::shared_ptr<Worker> w = waiting_.back();
      waiting_.pop_back();
      w->job = std::move(job);
      w->done = done;
      w->wake.notify_one();
      return done;
    }
  }
  auto w = std::make_shared<Worker>();
  w->job = std::move(job);
  w->done = done;
  std::lock_guard<std::mutex> g(lock_);
  // Started under the lock, so that its loop sees it counted before it can wait.
  w->thread = plat::CreateThread([this, w]() -> plat::DWORD {
    Loop(w);
    return 0;
  });
  if (!w->thread) return nullptr;
  all_.push_back(w);
  return done;
}

void CWorkerThreads::Loop(const std::shared_ptr<Worker>& worker) {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    worker->wake.wait(lk, [&] { return worker->job || stopping_; });
    // The job is looked at before `stopping_`, so one handed over just before Stop still runs.
    if (!worker->job) return;
    std::function<void()> job = std::move(worker->job);
    worker->job = nullptr;
    const plat::HANDLE done = worker->done;
    lk.unlock();
    job();
    job = nullptr;  // what the job held goes before anyone hears it ended
    plat::SetEvent(done);
    lk.lock();
    if (stopping_) return;
    waiting_.push_back(worker);
  }
}

// Blocks until running jobs return, so a job must not call it: its thread would wait for itself.
void CWorkerThreads::Stop() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    for (const auto& w : all_) w->wake.notify_one();
    // Waiting on a copy leaves the lock free, which workers need to get out of Loop.
    all = all_;
  }
  for (const auto& w : all) plat::WaitForSingleObject(w->thread, plat::INFINITE);
  std::lock_guard<std::mutex> g(lock_);
  waiting_.clear();
  all_.clear();
}

}  // namespace hoistway
