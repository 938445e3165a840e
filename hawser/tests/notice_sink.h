#pragma once
// The notices the engine hands its host, copied as they arrive.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"

namespace hawser::test {

// Listens in place of the host while it lives; one at a time.
class NoticeSink {
 public:
  NoticeSink() {
    std::lock_guard<std::mutex> g(Lock());
    Records().clear();
    Engine().callback = [](const void* record) {
      const auto* r = static_cast<const uint8_t*>(record);
      if (plat::GetLE32(r + 4) != RespNotice) return;
      std::lock_guard<std::mutex> g(Lock());
      Records().emplace_back(reinterpret_cast<const char*>(r), plat::GetLE32(r));
    };
  }
  ~NoticeSink() { Engine().callback = nullptr; }
  NoticeSink(const NoticeSink&) = delete;
  NoticeSink& operator=(const NoticeSink&) = delete;
  // Caption and text of each notice, in UTF-8.
  std::vector<std::pair<std::string, std::string>> Texts() {
    std::lock_guard<std::mutex> g(Lock());
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& rec : Records()) {
      const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
      out.emplace_back(plat::GbkToUtf8Lossy(GetText(p + notice::kCaption, notice::kCaptionSize)),
                       plat::GbkToUtf8Lossy(GetText(p + notice::kText, notice::kTextSize)));
    }
    return out;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Records() {
    static std::vector<std::string> records;
    return records;
  }
};

}  // namespace hawser::test
