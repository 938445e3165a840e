// The tray module's exported entry points, bound by name by the loader. None lets an exception
// out.
#include <cstdlib>
#include <exception>

#include "perchlight/export.h"
#include "perchlight/tray_log.h"
#include "perchlight/tray_module.h"
#include "perchlight/tray_window.h"

using perchlight::TrayModule;

extern "C" {

PERCHLIGHT_API int init(intptr_t value) {
  try {
    TrayModule& m = TrayModule::Instance();
    // One queue and one delivery thread per process.
    if (m.queue) return 1;
    m.initValue = value;
    {
      std::lock_guard<std::mutex> g(m.folderLock);
      m.defaultFolder = perchlight::ReadDefaultFolder();
    }
    m.queue = std::make_unique<perchlight::ResponseQueue>(perchlight::DispatchEngineResponse,
                                                          perchlight::HandOverReports);
    return 0;
  } catch (...) {
    return 1;
  }
}

PERCHLIGHT_API int config(const char* text) {
  TrayModule::Instance().messageNumber = text ? std::atoi(text) : 0;
  return 0;
}

PERCHLIGHT_API int run(void) {
  try {
    TrayModule& m = TrayModule::Instance();
    if (m.window) return 1;
    m.window = std::make_unique<perchlight::TrayWindow>(m.engine);
    return m.window->Start() ? 0 : 1;
  } catch (const std::exception& e) {
    perchlight::TrayLog("run failed: %s", e.what());
    return 1;
  }
}

PERCHLIGHT_API int terminal(void) {
  try {
    TrayModule& m = TrayModule::Instance();
    // The queue first: its handlers may still talk to the window.
    if (m.queue) {
      m.queue->Stop(5000);
      m.queue.reset();
    }
    // Normally the window has ended already; this ends one left by a failed start.
    if (m.window) {
      m.window->End(5000);
      m.window.reset();
    }
    std::lock_guard<std::mutex> g(m.folderLock);
    m.defaultFolder.clear();
  } catch (...) {
  }
  return 0;
}

PERCHLIGHT_API int sendcommand(void) { return 0; }
PERCHLIGHT_API int sendhttprequesttoprevinst(void) { return 0; }

PERCHLIGHT_API int PutResponse(const void* record) {
  try {
    TrayModule& m = TrayModule::Instance();
    if (m.queue) m.queue->Put(record);
  } catch (...) {
  }
  return 0;
}

PERCHLIGHT_API int putHawserInterface(perchlight::SendCommandFn send, perchlight::PostCommandFn post) {
  TrayModule::Instance().engine.Set(send, post);
  return 0;
}
}
