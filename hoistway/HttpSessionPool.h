#pragma once
// Idle HTTP sessions of ended uploads, kept for the next upload: a session holds the connections
// its last upload left open, so that a server that keeps them alive is not connected to anew for
// every file. A session is used by one upload at a time; deleting the pool closes what it holds.
#include <cstddef>
#include <mutex>
#include <vector>

using CURLM = void;

namespace hoistway {

class CHttpSessionPool {
 public:
  explicit CHttpSessionPool(size_t capacity) : capacity_(capacity) {}
  ~CHttpSessionPool();
  CHttpSessionPool(const CHttpSessionPool&) = delete;
  CHttpSessionPool& operator=(const CHttpSessionPool&) = delete;

  // An idle session, or null when there is none.
  CURLM* Take();
  // Keeps a session whose upload ended cleanly; beyond the capacity it is closed.
  void Give(CURLM* session);

 private:
  const size_t capacity_;
  std::mutex lock_;
  std::vector<CURLM*> idle_;
};

}  // namespace hoistway
