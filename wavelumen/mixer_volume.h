#pragma once
// Loudness through the sound card's speaker volume, as the control's Volume and Mute properties
// and the bar's slider and mute buttons set it. The device itself is behind MixerDevice.
#include <cstdint>
#include <vector>

namespace wavelumen {

class MixerDevice {
 public:
  virtual ~MixerDevice() = default;
  // False when there is no device, speaker line or volume control: every operation is then void.
  virtual bool Available() const = 0;
  virtual uint32_t Minimum() const = 0;
  virtual uint32_t Maximum() const = 0;
  virtual uint32_t Channels() const = 0;
  virtual bool GetUniform(uint32_t& value) = 0;
  virtual bool SetUniform(uint32_t value) = 0;
  virtual bool SetChannels(const std::vector<uint32_t>& values) = 0;
};

class CMixerVolume {
 public:
  explicit CMixerVolume(MixerDevice* device) : device_(device) {}

  enum ChannelMode { kBoth = 0, kLeftOnly = 1, kRightOnly = 2 };

  // Unmutes first; the channel mode decides which channels get the value.
  bool SetVolume(uint32_t value);
  // The uniform volume, 0 without a mixer.
  uint32_t GetUniformVolume() const;
  // Mutes by setting 0 (saving the current volume) or restores the slider's position.
  void ToggleMute(uint32_t sliderPosition);
  // The Volume property: 0..100 is a percentage of the maximum, larger values are raw, every
  // value is clamped to the mixer's range.
  bool PutVolumeProperty(int32_t value);
  // The Mute property: sets the given state (no toggle when it already holds).
  void PutMuteProperty(bool mute, uint32_t sliderPosition);

  bool Muted() const { return muted_; }
  uint32_t Volume() const { return volume_; }
  ChannelMode Mode() const { return mode_; }
  void SetMode(ChannelMode mode) { mode_ = mode; }
  // The device behind it (null without one): the bar takes the volume slider's range from it.
  MixerDevice* Device() const { return device_; }

 private:
  bool Usable() const { return device_ && device_->Available(); }

  MixerDevice* device_;
  bool muted_ = false;
  uint32_t volume_ = 0;
  ChannelMode mode_ = kBoth;
};

}  // namespace wavelumen
