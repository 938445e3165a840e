#include "wavelumen/mixer_volume.h"

#include <algorithm>

namespace wavelumen {

bool CMixerVolume::SetVolume(uint32_t value) {
  if (muted_) ToggleMute(value);
  volume_ = value;
  if (!Usable()) return false;
  std::vector<uint32_t> values(std::max<uint32_t>(device_->Channels(), 1), 0);
  values[0] = mode_ == kRightOnly ? 0 : value;
  if (values.size() > 1) values[1] = mode_ == kLeftOnly ? 0 : value;
  return device_->SetChannels(values);
}

uint32_t CMixerVolume::GetUniformVolume() const {
  uint32_t value = 0;
  if (!Usable() || !device_->GetUniform(value)) return 0;
  return value;
}

void CMixerVolume::ToggleMute(uint32_t sliderPosition) {
  if (Usable()) {
    if (muted_) {
      device_->SetUniform(sliderPosition);
    } else {
      uint32_t current = 0;
      if (device_->GetUniform(current)) volume_ = current;
      device_->SetUniform(0);
    }
  }
  // The flag flips even when the mixer call fails.
  muted_ = !muted_;
}

bool CMixerVolume::PutVolumeProperty(int32_t value) {
  if (!Usable()) return false;
  const uint64_t lo = device_->Minimum(), hi = device_->Maximum();
  uint64_t raw;
  if (value <= 0) {
    raw = 0;
  } else if (value <= 100) {
    raw = uint64_t(value) * hi / 100;
  } else {
    raw = uint64_t(value);
  }
  return SetVolume(uint32_t(std::clamp(raw, lo, std::max(lo, hi))));
}

void CMixerVolume::PutMuteProperty(bool mute, uint32_t sliderPosition) {
  if (mute != muted_) ToggleMute(sliderPosition);
}

}  // namespace wavelumen
