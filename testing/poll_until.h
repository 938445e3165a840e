#pragma once
// Waiting for what another thread or process does, in real time and bounded: the bound only
// keeps a broken test from hanging, it is never what a test measures (time-outs of the code
// under test run on the virtual clock).
#include <chrono>
#include <functional>

namespace morvex::test {

// Calls `done` every `interval` until it is true (true) or `limit` has passed (false).
bool PollUntil(const std::function<bool()>& done,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
               std::chrono::steady_clock::duration interval = std::chrono::milliseconds(1));

}  // namespace morvex::test
