#pragma once
// Loudness through the sound card's speaker volume, as the control's Volume and Mute properties
// and the bar's slider, mute buttons and channel icon set it. The device itself is behind
// MixerDevice.
#include <cstdint>

namespace wavelumen {

class MixerDevice {
 public:
  virtual ~MixerDevice() = default;
  // False when there is no device, speaker line or volume control: every operation is then void.
  virtual bool Available() const = 0;
  virtual uint32_t Minimum() const = 0;
  virtual uint32_t Maximum() const = 0;
  // The loudest channel; every channel at one value.
  virtual bool GetUniform(uint32_t& value) = 0;
  virtual bool SetUniform(uint32_t value) = 0;
  // The two sides of the line: every channel on the left follows `left`, every one on the right
  // `right` (the surround ones too); a line without sides takes the larger.
  virtual bool GetLeftRight(uint32_t& left, uint32_t& right) = 0;
  virtual bool SetLeftRight(uint32_t left, uint32_t right) = 0;
};

class CMixerVolume {
 public:
  explicit CMixerVolume(MixerDevice* device) : device_(device) {}

  enum ChannelMode { kBoth = 0, kLeftOnly = 1, kRightOnly = 2 };

  // Unmutes first; the channel mode decides which side gets the value.
  bool SetVolume(uint32_t value);
  // The uniform volume, 0 without a mixer.
  uint32_t GetUniformVolume() const;
  // The mute button: mutes by setting 0 (saving the current volume) or restores the slider's
  // position in the channel mode.
  void ToggleMute(uint32_t sliderPosition);
  // The button shown while muted: as ToggleMute, but muting does not save the volume.
  void ToggleMuteUnsaved(uint32_t sliderPosition);
  // The channel icon: both -> left only -> right only -> both, then the slider's position again.
  ChannelMode CycleChannelMode(uint32_t sliderPosition);
  // The Volume property: 0..100 is a percentage of the maximum, larger values are raw, every
  // value is clamped to the mixer's range.
  bool PutVolumeProperty(int32_t value);
  // The Mute property: sets the given state (no toggle when it already holds).
  void PutMuteProperty(bool mute, uint32_t sliderPosition);

  // The volume slider when the window is made: the mixer's range (0..0 without one) and the
  // louder side as its position, which also becomes the saved volume.
  struct Slider {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    uint32_t position = 0;
  };
  Slider OpenSlider();

  bool Muted() const { return muted_; }
  uint32_t Volume() const { return volume_; }
  ChannelMode Mode() const { return mode_; }
  void SetMode(ChannelMode mode) { mode_ = mode; }
  // The device behind it (null without one): the bar takes the volume slider's range from it.
  MixerDevice* Device() const { return device_; }

 private:
  bool Usable() const { return device_ && device_->Available(); }
  bool SetByMode(uint32_t value);
  void FlipMute(uint32_t sliderPosition, bool saveVolume);

  MixerDevice* device_;
  bool muted_ = false;
  uint32_t volume_ = 0;
  ChannelMode mode_ = kBoth;
};

}  // namespace wavelumen
