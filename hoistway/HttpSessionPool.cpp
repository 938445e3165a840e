/*
 * A locked stack of libcurl multi handles, where the one given back last is taken first.
 */
#include "hoistway/HttpSessionPool.h"

#include <curl/curl.h>

namespace hoistway {

CHttpSessionPool::~CHttpSessionPool() {
  for (CURLM* s : idle_) curl_multi_cleanup(s);
}

CURLM* CHttpSessionPool::Take() {
  std::lock_guard<std::mutex> g(lock_);
  if (idle_.empty()) return nullptr;
  CURLM* s = idle_.back();
  idle_.pop_back();
  return s;
}

void CHttpSessionPool::Give(CURLM* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (idle_.size() < capacity_) {
      idle_.push_back(session);
      return;
    }
  }
  // Reached only when the pool is full, and outside the lock, so closing connections delays no
  // other caller.
  curl_multi_cleanup(session);
}

}  // namespace hoistway
