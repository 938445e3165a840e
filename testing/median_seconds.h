#pragma once
// Benchmarks time a run several times and take the median, so that one disturbed round (another
// process, a page fault) does not decide the result.
#include <algorithm>
#include <chrono>
#include <vector>

namespace morvex::test {

// The middle of a set of measurements (the upper middle of an even count); `v` is not empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `f` `rounds` times, adding each result to `check` (so the work cannot be left out), and
// returns the median time of one run in seconds.
template <typename F, typename Sum>
double MedianSeconds(int rounds, F&& f, Sum& check) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    check += f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace morvex::test
