// A video share library for the bridge's tests: Init keeps the callback (port 9999 refuses
// with 7), AddShare answers from a thread of its own, as the real one does. A variant lacks
// AddShare.
#include <cstring>
#include <string>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
using Callback = int (*)(const char*, int, const char*, int, int);
Callback gCallback = nullptr;
int gTerminated = 0;
}  // namespace

EXPORT int Init(Callback callback, const char*, int port) {
  if (port == 9999) return 7;
  gCallback = callback;
  return 0;
}

EXPORT int Terminate() {
  gCallback = nullptr;
  return ++gTerminated;
}

#ifndef LACK_ADD_SHARE
// "fail:N" reports failure code N without a name; other names come back with a URL.
EXPORT int AddShare(const char* name, int length) {
  const std::string n(name, static_cast<size_t>(length));
  std::thread([n] {
    if (!gCallback) return;
    if (n.rfind("fail:", 0) == 0) {
      gCallback(nullptr, 0, nullptr, 0, std::stoi(n.substr(5)));
      return;
    }
    const std::string url = "  http://share.example/" + n + "  ";
    gCallback(n.c_str(), static_cast<int>(n.size()), url.c_str(), static_cast<int>(url.size()), 3);
  }).join();
  return 0;
}
#endif
