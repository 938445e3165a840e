#pragma once
// The speaker volume of this desktop: the default sink of the PulseAudio server (PulseAudio
// itself or pipewire-pulse), looked up again at each call so that a change of output device is
// followed. The control's 16-bit scale (0..65535) maps onto 0..PA_VOLUME_NORM. Every call waits
// at most kCallMs on the platform clock; a server that is gone or hangs makes the call fail, never
// the caller wait.
#include <cstdint>
#include <memory>
#include <string>

#include "wavelumen/mixer_volume.h"

namespace wavelumen {

class CPulseMixer final : public MixerDevice {
 public:
  static constexpr uint32_t kCallMs = 500;
  static constexpr uint32_t kMaximum = 65535;

  // `server` as PULSE_SERVER spells it ("unix:/path"); empty: the user's own server. Connects and
  // looks for the default sink: without both the mixer is not available.
  explicit CPulseMixer(const std::string& server = {});
  ~CPulseMixer() override;
  CPulseMixer(const CPulseMixer&) = delete;
  CPulseMixer& operator=(const CPulseMixer&) = delete;

  bool Available() const override { return available_; }
  uint32_t Minimum() const override { return 0; }
  uint32_t Maximum() const override { return kMaximum; }
  bool GetUniform(uint32_t& value) override;
  bool SetUniform(uint32_t value) override;
  bool GetLeftRight(uint32_t& left, uint32_t& right) override;
  bool SetLeftRight(uint32_t left, uint32_t right) override;

  // The scale: down on the way in, up on the way out, so every value below the top comes back as
  // itself and the top is the server's 100 %.
  static uint32_t ToServer(uint32_t value);
  static uint32_t FromServer(uint32_t volume);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool available_ = false;
};

}  // namespace wavelumen
