#pragma once
// The engine as its host sees it: command records written field by field, the callback that
// records what the engine reports, and the eight exports bound by name.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/engine_records.h"
#include "platform/byte_order.h"
#include "platform/module.h"

namespace hawser::host_test {

// ---- records, written field by field ----
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  plat::PutLE32(&b[off], v);
}
inline void PutStr(std::vector<uint8_t>& b, size_t off, const std::string& s, size_t slot) {
  if (b.size() < off + slot) b.resize(off + slot);
  std::memcpy(&b[off], s.data(), std::min(s.size(), slot));
}
inline std::string GetStr(const uint8_t* p, size_t slot) {
  size_t n = 0;
  while (n < slot && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A command record of `size` bytes: length, category, command, 0, then parameters.
inline std::vector<uint8_t> Command(uint32_t category, uint32_t command, size_t size = 2080) {
  std::vector<uint8_t> r(size, 0);
  Put32(r, 0, uint32_t(size));
  Put32(r, 4, category);
  Put32(r, 8, command);
  Put32(r, 12, 0);
  return r;
}

// ---- the host's callback ----
struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> records;
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  static void Callback(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    uint32_t len = plat::GetLE32(b);
    // A status record holds 641 bytes plus its entries; its count word says how many.
    if (plat::GetLE32(b + 4) == 1) len = 641 + 8 * std::min<uint32_t>(plat::GetLE32(b + 629), 47);
    std::lock_guard<std::mutex> g(Get().lock);
    Get().records.emplace_back(b, b + len);
    Get().cv.notify_all();
  }
  size_t Count(uint32_t type) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto& r : records) n += plat::GetLE32(&r[4]) == type;
    return n;
  }
  std::vector<uint8_t> Last(uint32_t type) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (plat::GetLE32(&(*it)[4]) == type) return *it;
    return {};
  }
  bool WaitFor(uint32_t type, size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] {
      size_t c = 0;
      for (auto& r : records) c += plat::GetLE32(&r[4]) == type;
      return c >= n;
    });
  }
};

struct Exports {
  int (*PostCommand)(const void*);
  int (*SendCommand2)(const void*, void*);
  int (*config)(const void*);
  int (*init)();
  intptr_t (*putKestroInterface)(ResponseCallback);
  int (*run)();
  int (*sendcommand)();
  int (*terminal)();
};

// Binds the exports of a loaded engine; false when one is missing.
inline bool BindExports(plat::HMODULE lib, Exports* x) {
  auto get = [&](const char* name) { return plat::GetProcAddress(lib, name); };
  x->PostCommand = reinterpret_cast<int (*)(const void*)>(get("PostCommand"));
  x->SendCommand2 = reinterpret_cast<int (*)(const void*, void*)>(get("SendCommand2"));
  x->config = reinterpret_cast<int (*)(const void*)>(get("config"));
  x->init = reinterpret_cast<int (*)()>(get("init"));
  x->putKestroInterface = reinterpret_cast<intptr_t (*)(ResponseCallback)>(get("putKestroInterface"));
  x->run = reinterpret_cast<int (*)()>(get("run"));
  x->sendcommand = reinterpret_cast<int (*)()>(get("sendcommand"));
  x->terminal = reinterpret_cast<int (*)()>(get("terminal"));
  return x->PostCommand && x->SendCommand2 && x->config && x->init && x->putKestroInterface && x->run &&
         x->sendcommand && x->terminal;
}

// The folder of the running test program, where the build put libHawser.so.
inline std::string OwnFolder() {
  char buf[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? size_t(n) : 0);
  return p.substr(0, p.rfind('/') + 1);
}

}  // namespace hawser::host_test
