/*
 * Offers the upload manager as plain C functions over one manager per process. Task calls copy the
 * shared pointer under g_lock and work outside it, so a manager that is replaced or ended lives
 * until they return. Exceptions stop here and become 0, since C callers cannot handle them.
 */
#include "hoistway/Hoistway.h"

#include <memory>
#include <mutex>

#include "hoistway/CommTaskManager.h"

namespace {

std::mutex g_lock;
std::shared_ptr<hoistway::CCommTaskManager> g_manager;

std::shared_ptr<hoistway::CCommTaskManager> Manager() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_manager;
}

}  // namespace

extern "C" {

HOISTWAY_API int InitUploader(plat::HWND notifyWindow) {
  try {
    auto manager = std::make_shared<hoistway::CCommTaskManager>(notifyWindow);
    // Declared outside the locked block, so that a replaced manager, whose destructor waits for
    // its workers, is not destroyed under g_lock.
    std::shared_ptr<hoistway::CCommTaskManager> old;
    {
      std::lock_guard<std::mutex> g(g_lock);
      old = std::move(g_manager);
      g_manager = manager;
    }
    manager->Start();
    return 1;
  } catch (...) {
    return 0;
  }
}

HOISTWAY_API int UnInitUploader() {
  try {
    std::shared_ptr<hoistway::CCommTaskManager> manager;
    {
      std::lock_guard<std::mutex> g(g_lock);
      manager = std::move(g_manager);
    }
    // Called outright, because another call may still hold a copy and delay the destructor.
    if (manager) manager->Stop();
    return 1;
  } catch (...) {
    return 0;
  }
}

HOISTWAY_API int AddUploadTask(const char* localFile, const char* url, const char* user,
                               const char* password) {
  try {
    auto manager = Manager();
    return manager ? manager->AddUploadTask(localFile, url, user, password) : 0;
  } catch (...) {
    return 0;
  }
}

HOISTWAY_API int CancelTask(int id) {
  try {
    auto manager = Manager();
    return manager ? manager->CancelTask(id) : 0;
  } catch (...) {
    return 0;
  }
}

HOISTWAY_API int DeleteTask(int id) {
  try {
    auto manager = Manager();
    return manager ? manager->DeleteTask(id) : 0;
  } catch (...) {
    return 0;
  }
}
}
