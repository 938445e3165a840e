#pragma once
// What the bar asks of the loudness side: the volume slider's range and moves, the two mute
// buttons and the channel icon. CMixerVolume stands behind it in the control.
#include <cstdint>

#include "wavelumen/mixer_volume.h"

namespace wavelumen {

class BarMixer {
 public:
  virtual ~BarMixer() = default;
  // The volume slider's range; false without a mixer (the slider then keeps 0..0).
  virtual bool Range(uint32_t& minimum, uint32_t& maximum) const = 0;
  // The level the slider starts at.
  virtual uint32_t Volume() const = 0;
  // The slider moved (its WM_HSCROLL).
  virtual void SetVolume(uint32_t sliderPosition) = 0;
  // The sound-on button (32793) or the muted button (32789) was pressed.
  virtual void ToggleMute(uint32_t sliderPosition) = 0;
  virtual bool Muted() const = 0;
  // The channel icon: both -> left only -> right only -> both; the level follows the new mode.
  virtual int CycleChannelMode(uint32_t sliderPosition) = 0;
  virtual int ChannelMode() const = 0;
};

// Over the control's CMixerVolume and the device behind it (none: no range, every call void).
class CMixerVolumeBar final : public BarMixer {
 public:
  CMixerVolumeBar(CMixerVolume& volume, MixerDevice* device) : volume_(volume), device_(device) {}
  bool Range(uint32_t& minimum, uint32_t& maximum) const override {
    if (!device_ || !device_->Available()) return false;
    minimum = device_->Minimum();
    maximum = device_->Maximum();
    return true;
  }
  uint32_t Volume() const override { return volume_.GetUniformVolume(); }
  void SetVolume(uint32_t sliderPosition) override { volume_.SetVolume(sliderPosition); }
  void ToggleMute(uint32_t sliderPosition) override { volume_.ToggleMute(sliderPosition); }
  bool Muted() const override { return volume_.Muted(); }
  int CycleChannelMode(uint32_t sliderPosition) override {
    volume_.SetMode(CMixerVolume::ChannelMode((int(volume_.Mode()) + 1) % 3));
    volume_.SetVolume(sliderPosition);
    return int(volume_.Mode());
  }
  int ChannelMode() const override { return int(volume_.Mode()); }

 private:
  CMixerVolume& volume_;
  MixerDevice* device_;
};

}  // namespace wavelumen
