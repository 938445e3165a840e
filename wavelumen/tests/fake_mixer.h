#pragma once
// A speaker volume control in memory: what the control sets, per channel. A line of one channel
// takes the louder side; of two, left and right.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "wavelumen/mixer_volume.h"

namespace wavelumen::test {

class FakeMixer : public MixerDevice {
 public:
  bool available = true;
  uint32_t minimum = 0;
  uint32_t maximum = 65535;
  std::vector<uint32_t> channels = {20000, 20000};
  bool failCalls = false;

  uint32_t Channels() const { return uint32_t(channels.size()); }
  bool Available() const override { return available; }
  uint32_t Minimum() const override { return minimum; }
  uint32_t Maximum() const override { return maximum; }
  bool GetUniform(uint32_t& value) override {
    if (failCalls) return false;
    value = *std::max_element(channels.begin(), channels.end());
    return true;
  }
  bool SetUniform(uint32_t value) override {
    if (failCalls) return false;
    for (auto& c : channels) c = value;
    return true;
  }
  bool GetLeftRight(uint32_t& left, uint32_t& right) override {
    if (failCalls) return false;
    left = channels[0];
    right = channels.size() > 1 ? channels[1] : channels[0];
    return true;
  }
  bool SetLeftRight(uint32_t left, uint32_t right) override {
    if (failCalls) return false;
    if (channels.size() == 1) {
      channels[0] = std::max(left, right);
    } else {
      channels[0] = left;
      channels[1] = right;
    }
    return true;
  }
};

}  // namespace wavelumen::test
