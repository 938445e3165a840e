#pragma once
// One node client in this process against the operator emulator on port 16000 inside the test's
// network namespace: the layer started over TCP, a GUI thread registered as the main window that
// records the platform events, and a way to run the client's operations on that thread while the
// virtual clock moves.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lanyard/CommLayProxy.h"
#include "rosterly/Rosterly.h"
#include "testing/emulator_client.h"
#include "testing/gui_thread.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace rosterly_test {

// alice has two friends, bob and carol; dave has none.
inline constexpr const char* kAccounts = R"({
  "alice": {"password": "apw", "id": 1001, "friends": ["bob", "carol"], "question": "q1", "answer": "a1",
            "texts": {"nick": "Ali", "city": "Hangzhou"},
            "oem": {"code": 77, "texts": ["t1", "t2", "http://site.example", "t4", "Title"]}},
  "bob": {"password": "bpw", "id": 1002, "friends": ["alice"], "texts": {"nick": "Bobby"}},
  "carol": {"password": "cpw", "id": 1003, "friends": ["alice"]},
  "dave": {"password": "dpw", "id": 1004, "friends": []}
})";

// The platform events the main window received, as texts: "2006/601", "2001/bob",
// "310/bob>hello", "315/dave,alice,0,hi", "317/dave,alice,1".
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& x : events_) n += x == e;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

std::string DescribeEvent(plat::WPARAM code, plat::LPARAM value);

class NodeRig {
 public:
  // Without a clock, time is real: for tests with other processes whose timers run on it.
  explicit NodeRig(morvex::test::VirtualClockGuard& clock) : clock_(&clock) {}
  NodeRig() = default;
  ~NodeRig();

  // Starts the emulator (unless `withServer` is false), the layer and the client; false when
  // something did not come up.
  bool Start(bool withServer = true, uint16_t control = 16090);
  bool WaitContacted();

  template <class R>
  struct Pending {
    std::atomic<bool> done{false};
    std::optional<R> value;
  };
  // Starts `fn` on the GUI thread; Finish moves the clock until it has ended.
  template <class F>
  auto Begin(F fn) -> std::shared_ptr<Pending<std::invoke_result_t<F>>> {
    auto slot = std::make_shared<Pending<std::invoke_result_t<F>>>();
    gui_->Post([slot, fn] {
      slot->value.emplace(fn());
      slot->done = true;
    });
    return slot;
  }
  template <class R>
  std::optional<R> Finish(const std::shared_ptr<Pending<R>>& slot, uint64_t limitMs = 130000) {
    if (!Until([&] { return slot->done.load(); }, limitMs)) return std::nullopt;
    return slot->value;
  }
  // Runs `fn` on the GUI thread while the clock moves; empty when it did not end in time.
  template <class F>
  auto OnGui(F fn, uint64_t limitMs = 130000) {
    return Finish(Begin(fn), limitMs);
  }
  // Queues `fn` to the GUI thread, where a waiting operation's pump runs it.
  void Post(std::function<void()> fn) { gui_->Post(std::move(fn)); }
  // Moves the clock until `done` holds (the layer's own timers included); in real time, waits
  // for it up to 30 s at most.
  bool Until(const std::function<bool()>& done, uint64_t limitMs = 60000);

  // Where the client finds the server, the local address it binds its tunnels to (empty:
  // found), and what the emulator is started with besides its port and accounts.
  std::string serverHost = "127.0.0.1";
  std::string localAddr;
  std::vector<std::string> emulatorArgs;

  morvex::test::Sandbox sandbox;
  morvex::test::Emulator em;
  EventLog events;
  CNodeClient client;
  CCommLayProxy* proxy = CCommLayProxy::instance();

 private:
  morvex::test::VirtualClockGuard* clock_ = nullptr;
  std::unique_ptr<morvex::test::GuiThread> gui_;
  bool started_ = false;
};

inline user_base_info LoginRecord(const char* name, const char* password) {
  user_base_info info;
  rosterly::CopyGbkText(info.e164Name, sizeof info.e164Name, name);
  rosterly::CopyGbkText(info.password, sizeof info.password, password);
  return info;
}

}  // namespace rosterly_test
