/*
 * Applies volume, mute and channel mode to a MixerDevice and remembers all three. The Volume
 * property and the channel icon end in SetVolume, which first lifts a mute and then writes the
 * sides the mode allows. FlipMute serves both mute buttons, writing zero or the slider's value.
 * Device access waits for Usable, so without a device only the remembered state changes.
 */
#include "wavelumen/mixer_volume.h"

#include <algorithm>

namespace wavelumen {

// Callers check Usable first, since device_ is used unchecked here. With kLeftOnly, 500 goes out
// as (500, 0).
bool CMixerVolume::SetByMode(uint32_t value) {
  return device_->SetLeftRight(mode_ == kRightOnly ? 0 : value, mode_ == kLeftOnly ? 0 : value);
}

bool CMixerVolume::SetVolume(uint32_t value) {
  // This clears muted_ and writes the value; volume_ is then stored even when no mixer can take
  // it.
  if (muted_) ToggleMute(value);
  volume_ = value;
  if (!Usable()) return false;
  return SetByMode(value);
}

uint32_t CMixerVolume::GetUniformVolume() const {
  uint32_t value = 0;
  if (!Usable() || !device_->GetUniform(value)) return 0;
  return value;
}

void CMixerVolume::FlipMute(uint32_t sliderPosition, bool saveVolume) {
  if (Usable()) {
    if (muted_) {
      // Back in the channel mode: a uniform value would sound on both sides in "left only".
      SetByMode(sliderPosition);
    } else {
      uint32_t current = 0;
      if (saveVolume && device_->GetUniform(current)) volume_ = current;
      device_->SetUniform(0);
    }
  }
  // The flag flips even when the mixer call fails.
  muted_ = !muted_;
}

void CMixerVolume::ToggleMute(uint32_t sliderPosition) { FlipMute(sliderPosition, true); }

void CMixerVolume::ToggleMuteUnsaved(uint32_t sliderPosition) { FlipMute(sliderPosition, false); }

CMixerVolume::ChannelMode CMixerVolume::CycleChannelMode(uint32_t sliderPosition) {
  mode_ = mode_ == kBoth ? kLeftOnly : mode_ == kLeftOnly ? kRightOnly : kBoth;
  SetVolume(sliderPosition);
  return mode_;
}

bool CMixerVolume::PutVolumeProperty(int32_t value) {
  if (!Usable()) return false;
  const uint64_t lo = device_->Minimum(), hi = device_->Maximum();
  uint64_t raw;
  if (value <= 0) {
    raw = 0;
  } else if (value <= 100) {
    // The 64-bit product cannot overflow: 50 with a maximum of 65535 gives 32767.
    raw = uint64_t(value) * hi / 100;
  } else {
    raw = uint64_t(value);
  }
  // std::clamp requires lo <= hi, so an inverted range collapses to lo.
  return SetVolume(uint32_t(std::clamp(raw, lo, std::max(lo, hi))));
}

void CMixerVolume::PutMuteProperty(bool mute, uint32_t sliderPosition) {
  if (mute != muted_) ToggleMute(sliderPosition);
}

CMixerVolume::Slider CMixerVolume::OpenSlider() {
  Slider slider;
  if (!Usable()) return slider;
  slider.minimum = device_->Minimum();
  slider.maximum = device_->Maximum();
  uint32_t left = 0, right = 0;
  if (device_->GetLeftRight(left, right)) {
    volume_ = std::clamp(std::max(left, right), slider.minimum, std::max(slider.minimum, slider.maximum));
  }
  slider.position = volume_;
  return slider;
}

}  // namespace wavelumen
