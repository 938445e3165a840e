// The picture libmpv draws for the GUI: its first frame at the video's own size, whether the
// player was told to play or stays paused on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "outside/mediaplayers/mpv_backend.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/message.h"
#include "testing/poll_until.h"

namespace mediaplayers {
namespace {

using morvex::test::PollUntil;
using test::Media;

bool PumpUntil(const std::function<bool()>& done) {
  return PollUntil(
      [&] {
        plat::MSG m;
        while (plat::PeekMessage(&m, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&m);
        return done();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
}

struct PictureCase {
  const char* media;
  bool play;
  int width, height;
};

class MpvPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(MpvPicture, TheFirstFrameIsDrawnAtTheVideosSize) {
  MpvOptions options;
  options.videoOutput = "libmpv";
  options.audioOutput = "null";
  CMpvBackend backend(options);
  ASSERT_TRUE(backend.Ready());
  backend.Load((Media() / GetParam().media).string(), false);
  if (GetParam().play) backend.Play();
  ASSERT_TRUE(PumpUntil([&] { return backend.Picture().serial > 0 && backend.Picture().width > 1; }));
  const PictureFrame& frame = backend.Picture();
  EXPECT_EQ(frame.width, GetParam().width);
  EXPECT_EQ(frame.height, GetParam().height);
  ASSERT_GE(frame.pixels.size(), frame.stride * std::size_t(frame.height));
  // The test picture is coloured all over: a frame left black was never drawn.
  EXPECT_TRUE(std::any_of(frame.pixels.begin(), frame.pixels.end(), [](uint8_t b) { return b > 64; }));
}

INSTANTIATE_TEST_SUITE_P(Media, MpvPicture,
                         ::testing::Values(PictureCase{"clip.mp4", false, 320, 240},
                                           PictureCase{"clip.mp4", true, 320, 240},
                                           PictureCase{"clip640x360.mp4", true, 640, 360}),
                         [](const auto& info) {
                           std::string name = info.param.media;
                           name = name.substr(0, name.find('.'));
                           return name + (info.param.play ? "Playing" : "Paused");
                         });

}  // namespace
}  // namespace mediaplayers
