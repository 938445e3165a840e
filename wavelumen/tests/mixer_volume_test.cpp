#include "wavelumen/mixer_volume.h"

#include <gtest/gtest.h>

#include "wavelumen/tests/fake_mixer.h"

namespace wavelumen {
namespace {

using test::FakeMixer;

TEST(MixerVolume, VolumePropertyIsPercentUpTo100RawAboveAndClamped) {
  struct Case {
    int32_t put;
    uint32_t expected;
  };
  // 100 is full volume, not near silence; negatives do not wrap to loud.
  for (const Case& c : {Case{50, 32767}, Case{99, 64879}, Case{100, 65535}, Case{0, 0}, Case{-5, 0},
                        Case{101, 101}, Case{40000, 40000}, Case{70000, 65535}}) {
    FakeMixer device;
    CMixerVolume mixer(&device);
    EXPECT_TRUE(mixer.PutVolumeProperty(c.put)) << c.put;
    EXPECT_EQ(device.channels, (std::vector<uint32_t>{c.expected, c.expected})) << c.put;
  }
  FakeMixer narrow;
  narrow.minimum = 1000;
  narrow.maximum = 5000;
  CMixerVolume mixer(&narrow);
  mixer.PutVolumeProperty(10);
  EXPECT_EQ(narrow.channels[0], 1000u);  // below the range: its minimum
}

TEST(MixerVolume, ChannelModesAndMuteRoundTrip) {
  FakeMixer device;
  CMixerVolume mixer(&device);
  mixer.SetMode(CMixerVolume::kLeftOnly);
  mixer.SetVolume(40000);
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{40000, 0}));
  mixer.SetMode(CMixerVolume::kRightOnly);
  mixer.SetVolume(30000);
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{0, 30000}));
  mixer.SetMode(CMixerVolume::kBoth);
  mixer.SetVolume(30000);

  // The Mute property sets the state it is given: twice TRUE stays muted.
  mixer.PutMuteProperty(true, 30000);
  mixer.PutMuteProperty(true, 30000);
  EXPECT_TRUE(mixer.Muted());
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{0, 0}));
  // Moving the slider while muted unmutes first.
  mixer.SetVolume(12000);
  EXPECT_FALSE(mixer.Muted());
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{12000, 12000}));
  mixer.PutMuteProperty(false, 12000);
  EXPECT_FALSE(mixer.Muted());

  // Without a mixer nothing happens, but the flag still flips.
  FakeMixer none;
  none.available = false;
  CMixerVolume silent(&none);
  EXPECT_FALSE(silent.PutVolumeProperty(50));
  EXPECT_EQ(silent.GetUniformVolume(), 0u);
  silent.ToggleMute(0);
  EXPECT_TRUE(silent.Muted());
  EXPECT_EQ(none.channels, (std::vector<uint32_t>{20000, 20000}));
}

}  // namespace
}  // namespace wavelumen
