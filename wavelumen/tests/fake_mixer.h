#pragma once
// A speaker volume control in memory: what the control sets, per channel.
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

  bool Available() const override { return available; }
  uint32_t Minimum() const override { return minimum; }
  uint32_t Maximum() const override { return maximum; }
  uint32_t Channels() const override { return uint32_t(channels.size()); }
  bool GetUniform(uint32_t& value) override {
    if (failCalls) return false;
    value = channels[0];
    return true;
  }
  bool SetUniform(uint32_t value) override {
    if (failCalls) return false;
    for (auto& c : channels) c = value;
    return true;
  }
  bool SetChannels(const std::vector<uint32_t>& values) override {
    if (failCalls || values.size() != channels.size()) return false;
    channels = values;
    return true;
  }
};

}  // namespace wavelumen::test
