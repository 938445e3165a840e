// The picture object: GIF frames against ImageMagick's coalesced frames, timing, limits,
// broken files and the shared cache.
#include "outside/picture/picture_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "outside/picture/gif_writer.h"
#include "testing/command.h"
#include "testing/prerequisites.h"
#include "testing/temp_folder.h"

using morvex::test::RunCommand;
using morvex::test::TempFolder;

namespace {

// Colours are 0xRRGGBB, so indices 0 to 3 are red, green, blue and yellow.
const std::vector<uint32_t> kPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// A frame of one colour index. The delay is in hundredths of a second, so 10 means 100 ms.
TGifFrameSpec Fill(int left, int top, int w, int h, uint8_t index, int disposal = 0) {
  TGifFrameSpec f;
  f.left = left, f.top = top, f.width = w, f.height = h, f.disposal = disposal, f.delayCs = 10;
  f.indices.assign(static_cast<size_t>(w) * h, index);
  return f;
}

// Index (i + 2 * row) % 4: every row differs, so an interlace mix-up shows.
TGifFrameSpec Pattern(int left, int top, int w, int h) {
  TGifFrameSpec f = Fill(left, top, w, h, 0);
  // The start of a row moves on by 2 or 3 from one row to the next, never by a multiple of 4, so
  // neighbouring rows always differ. Rows 0 to 5 begin with 0, 2, 0, 3, 1 and 3.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.indices[y * w + x] = static_cast<uint8_t>((x + 2 * y + y / 3) % 4);
  return f;
}

struct GifCase {
  const char* name;
  TGifSpec spec;
};

// Builds small animations that each exercise one part of frame composition. They are compared with
// another decoder, so no expected pixels are written down here.
std::vector<GifCase> Cases() {
  std::vector<GifCase> cases;
  {
    TGifSpec s{8, 6, kPalette, 0, {}};
    // Disposal tells what happens to a frame before the next one is drawn: 1 leaves it, 2 clears
    // its rectangle, 3 brings back what was there before. The last frame shows whether the third
    // was undone.
    s.frames = {Fill(0, 0, 8, 6, 0, 1), Fill(2, 1, 3, 3, 1, 2), Fill(1, 1, 2, 2, 2, 3),
                Fill(4, 2, 3, 3, 3, 0)};
    cases.push_back({"disposals", s});
  }
  {
    TGifSpec s{8, 6, kPalette, 0, {}};
    TGifFrameSpec holes = Pattern(0, 0, 8, 6);
    // Pixels with index 1 are not drawn, so the yellow of the first frame must show through there.
    holes.transparent = 1;
    s.frames = {Fill(0, 0, 8, 6, 3, 1), holes, Fill(0, 0, 8, 6, 0, 0)};
    s.frames[2].transparent = 0;  // all transparent: shows the frame before
    cases.push_back({"transparency", s});
  }
  {
    // Eleven rows give each of the four interlace passes something to do: rows 0 and 8, then 4,
    // then 2, 6 and 10, then the odd rows.
    TGifSpec s{5, 11, kPalette, -1, {}};
    TGifFrameSpec f = Pattern(0, 0, 5, 11);
    f.interlace = true;
    s.frames = {f};
    cases.push_back({"interlace", s});
  }
  {
    TGifSpec s{6, 4, kPalette, 3, {}};
    TGifFrameSpec local = Pattern(1, 1, 4, 3);
    // Five colours do not fill a GIF colour table, whose size is a power of two. The frame after
    // this one has no palette of its own, so its index 1 must be the global green again and not
    // 0x808080.
    local.palette = {0x101010, 0x808080, 0xC0C0C0, 0xFFFFFF, 0x123456};
    s.frames = {Fill(0, 0, 6, 4, 2, 1), local, Fill(0, 0, 2, 2, 1, 1)};
    cases.push_back({"local palettes", s});
  }
  {
    // Frames that stick out of the canvas are clipped.
    TGifSpec s{8, 6, kPalette, 0, {}};
    // On the 8 x 6 canvas only 2 x 2 pixels of the second frame and 3 x 2 of the third are
    // visible. The third has disposal 2, so clearing must be clipped as well as drawing.
    s.frames = {Fill(0, 0, 8, 6, 0, 1), Pattern(6, 4, 5, 5), Fill(5, 0, 9, 2, 2, 2), Fill(0, 0, 2, 2, 3, 0)};
    cases.push_back({"off canvas", s});
  }
  return cases;
}

// Returns the full path, ready to be passed to Load or to a command.
std::string WriteFile(const TempFolder& dir, const std::string& name, const std::string& bytes) {
  dir.WriteFile(name, bytes);
  return dir.Path(name).string();
}

// Frames of `convert -coalesce`, each the whole canvas in RGBA.
std::vector<std::vector<uint8_t>> Coalesced(const std::string& path, int w, int h) {
  auto r = RunCommand({"convert", path, "-coalesce", "-depth", "8", "rgba:-"});
  std::vector<std::vector<uint8_t>> frames;
  size_t frameBytes = static_cast<size_t>(w) * h * 4;
  // A failed command gives an empty list, which then fails the caller's comparison of frame
  // counts.
  if (r.exitCode != 0 || frameBytes == 0) return frames;
  // The output is one run of bytes without separators, so it is cut by the canvas size; an
  // incomplete frame at the end is dropped.
  for (size_t at = 0; at + frameBytes <= r.output.size(); at += frameBytes)
    frames.emplace_back(r.output.begin() + at, r.output.begin() + at + frameBytes);
  return frames;
}

// Equal where both are opaque, and equally transparent elsewhere.
::testing::AssertionResult SamePixels(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs,
                                      int w) {
  if (ours.size() != theirs.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < ours.size(); i += 4) {
    // Any alpha other than 255 counts as transparent. Colour is compared only for opaque pixels,
    // because the colour stored under a transparent one is not visible and may differ between
    // decoders.
    bool opaque = theirs[i + 3] == 255;
    if ((ours[i + 3] == 255) != opaque || (opaque && !std::equal(&ours[i], &ours[i + 3], &theirs[i])))
      return ::testing::AssertionFailure() << "pixel (" << (i / 4) % w << ", " << (i / 4) / w << ") differs";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(PictureGif, FramesEqualImageMagicksCoalescedFrames) {
  ASSERT_EQ(morvex::test::MissingProgram("convert", "imagemagick"), "");
  TempFolder dir("picture");
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string bytes = EncodeGif(c.spec);
    ASSERT_FALSE(bytes.empty());
    std::string path = WriteFile(dir, "case.gif", bytes);
    TPictureFrames ours;
    std::string error;
    ASSERT_TRUE(DecodeGif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &ours, &error))
        << error;
    EXPECT_FALSE(ours.truncated);
    auto theirs = Coalesced(path, c.spec.width, c.spec.height);
    // Checked before the loop, which indexes our frames by the other decoder's count.
    ASSERT_EQ(ours.frames.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i)
      EXPECT_TRUE(SamePixels(ours.frames[i].rgba, theirs[i], ours.width)) << "frame " << i;
  }
}

// ImageMagick fills what the first frame leaves uncovered with the background colour unless
// the file has transparency somewhere; browsers, and the chat boxes, leave it transparent.
TEST(PictureGif, CanvasOutsideTheFirstFrameIsTransparent) {
  // The frame covers columns and rows 1 to 3, so (0, 0) and (4, 4) are the nearest corners outside
  // it.
  TGifSpec s{8, 6, kPalette, -1, {Fill(1, 1, 3, 3, 2)}};
  std::string bytes = EncodeGif(s);
  TPictureFrames f;
  ASSERT_TRUE(DecodeGif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f, nullptr));
  ASSERT_EQ(f.frames.size(), 1u);
  const auto& px = f.frames[0].rgba;
  EXPECT_EQ(px[3], 0);                      // (0, 0)
  // Pixel (x, y) starts at (y * 8 + x) * 4; adding 2 reaches blue and adding 3 reaches alpha.
  EXPECT_EQ(px[(1 * 8 + 1) * 4 + 2], 255);  // (1, 1) blue
  EXPECT_EQ(px[(1 * 8 + 1) * 4 + 3], 255);
  EXPECT_EQ(px[(4 * 8 + 4) * 4 + 3], 0);  // (4, 4)
}

TEST(PictureGif, DelaysAndLoopCountsGiveTheTimeline) {
  TGifSpec s{2, 2, kPalette, -1, {Fill(0, 0, 2, 2, 0), Fill(0, 0, 2, 2, 1), Fill(0, 0, 2, 2, 2)}};
  s.frames[0].delayCs = 0;  // counts 100 ms
  s.frames[1].delayCs = 1;  // 10 ms: counts 100 ms
  s.frames[2].delayCs = 30;
  // The loop count in the file tells how often to repeat after the first play, so 2 means three
  // plays. Zero means forever, and -1 writes no count, which plays once.
  struct Case {
    int loopCount;
    int plays;
  } loops[] = {{-1, 1}, {0, 0}, {2, 3}};
  for (auto [loopCount, plays] : loops) {
    SCOPED_TRACE(loopCount);
    s.loopCount = loopCount;
    std::string bytes = EncodeGif(s);
    TPictureFrames f;
    ASSERT_TRUE(DecodeGif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f, nullptr));
    EXPECT_EQ(f.plays, plays);
    ASSERT_EQ(f.frames.size(), 3u);
    EXPECT_EQ(f.frames[0].delayMs, 100u);
    EXPECT_EQ(f.frames[1].delayMs, 100u);
    EXPECT_EQ(f.frames[2].delayMs, 300u);
    // 100 + 100 + 300: the frames start at 0, 100 and 200 ms of each cycle.
    EXPECT_EQ(f.CycleMs(), 500u);
    EXPECT_EQ(f.FrameAt(0), 0u);
    EXPECT_EQ(f.FrameAt(99), 0u);
    EXPECT_EQ(f.FrameAt(100), 1u);
    EXPECT_EQ(f.FrameAt(499), 2u);
    EXPECT_EQ(f.NextChangeAfter(0), 100u);
    EXPECT_EQ(f.NextChangeAfter(150), 200u);
    // After the last play the last frame stays.
    uint64_t end = 500u * (plays ? plays : 1000);
    // With three plays end is 1500, and 1550 still shows the last frame. An endless animation is
    // 50 ms into a new cycle, so it shows frame 0.
    EXPECT_EQ(f.FrameAt(end + 50), plays ? 2u : 0u);
    if (plays) {
      // This is the moment the last frame of the last play appears, 1200 ms for three plays. Its
      // delay runs out at 1500, but nothing follows it, so there is no further change.
      EXPECT_EQ(f.NextChangeAfter(end - 300), UINT64_MAX);
      EXPECT_EQ(f.NextChangeAfter(end + 50), UINT64_MAX);
    }
  }
}

TEST(PictureGif, BrokenStreamsKeepWhatWasRead) {
  TGifSpec s{16, 16, kPalette, 0, {Pattern(0, 0, 16, 16), Pattern(0, 0, 16, 16)}};
  std::string whole = EncodeGif(s);
  TPictureFrames full;
  ASSERT_TRUE(DecodeGif(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), &full, nullptr));
  ASSERT_EQ(full.frames.size(), 2u);
  // Cut every few bytes: never more frames than the whole file, the truncated flag when any
  // were kept from a broken file, and no picture from a head alone.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    TPictureFrames f;
    std::string error;
    bool ok = DecodeGif(reinterpret_cast<const uint8_t*>(whole.data()), cut, &f, &error);
    // A failed decode must explain itself and must not leave half a picture in the output.
    if (!ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(f.frames.empty());
      continue;
    }
    EXPECT_LE(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[0].rgba.size(), 16u * 16 * 4);
    // A cut behind the second frame loses no picture data, so the flag is not required there.
    EXPECT_TRUE(f.truncated || f.frames.size() == 2);
  }
  // A cut inside the second frame keeps the first as it was.
  TPictureFrames half;
  ASSERT_TRUE(DecodeGif(reinterpret_cast<const uint8_t*>(whole.data()), whole.size() - 12, &half, nullptr));
  EXPECT_TRUE(half.truncated);
  EXPECT_EQ(half.frames[0].rgba, full.frames[0].rgba);
}

TEST(PictureGif, LimitsOnCanvasFramesAndComposedSize) {
  TPictureFrames f;
  std::string error;
  // Every call decodes into the same f, so the single frame expected after the picture with 1000
  // frames also shows that a decode replaces the earlier result.
  auto decode = [&](const TGifSpec& s) {
    std::string b = EncodeGif(s);
    return DecodeGif(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &f, &error);
  };
  // A width of 4096 is over the default side limit of 2048, however low the picture is.
  EXPECT_FALSE(decode(TGifSpec{4096, 16, kPalette, -1, {Fill(0, 0, 1, 1, 0)}}));
  EXPECT_NE(error.find("too large"), std::string::npos);

  TGifSpec many{1, 1, kPalette, 0, {}};
  // Each canvas takes 4 bytes, so the limit on frames is reached long before the one on composed
  // bytes.
  many.frames.assign(kMaxPictureFrames + 5, Fill(0, 0, 1, 1, 0));
  ASSERT_TRUE(decode(many));
  EXPECT_EQ(f.frames.size(), kMaxPictureFrames);
  EXPECT_TRUE(f.truncated);

  // Two canvases of 2048 x 2048 exceed the composed limit: the first frame alone, still.
  TGifSpec big{2048, 2048, kPalette, 0, {Fill(0, 0, 2048, 2048, 1), Fill(0, 0, 8, 8, 2)}};
  // One canvas takes 2048 * 2048 * 4 = 16777216 bytes, which is exactly kMaxComposedBytes, so the
  // first frame just fits and the second does not.
  ASSERT_TRUE(decode(big));
  EXPECT_EQ(f.frames.size(), 1u);
  EXPECT_FALSE(f.Animated());
  EXPECT_EQ(f.frames[0].rgba[1], 0xFF);  // green

  // No palette anywhere: nothing to draw with.
  EXPECT_FALSE(decode(TGifSpec{2, 2, {}, -1, {Fill(0, 0, 2, 2, 0)}}));
}

TEST(PictureJpeg, DecodesAsImageMagickDoesAndRefusesDamage) {
  ASSERT_EQ(morvex::test::MissingProgram("convert", "imagemagick"), "");
  TempFolder dir("picture");
  std::string jpg = dir.Path("p.jpg").string();
  // The second mode writes a progressive JPEG, which takes another path through a decoder than the
  // baseline one.
  for (const char* mode : {"", "-interlace Plane"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(morvex::test::RunShell(std::string("convert -size 37x21 gradient:red-blue ") + mode + " '" +
                                     jpg + "'")
                  .exitCode,
              0);
    std::string bytes = dir.ReadFile("p.jpg");
    TPictureFrames f;
    std::string error;
    ASSERT_TRUE(DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f, &error))
        << error;
    // Neither side is a multiple of 8, so the blocks at the right and bottom edges are only partly
    // used.
    ASSERT_EQ(f.width, 37);
    ASSERT_EQ(f.height, 21);
    auto theirs = RunCommand({"convert", jpg, "-depth", "8", "rgba:-"}).output;
    ASSERT_EQ(theirs.size(), f.frames[0].rgba.size());
    // JPEG decoders may round differently, so the largest difference of any byte is bounded
    // instead of asking for equality.
    int worst = 0;
    for (size_t i = 0; i < theirs.size(); ++i)
      worst = std::max(worst, std::abs(int(uint8_t(theirs[i])) - int(f.frames[0].rgba[i])));
    EXPECT_LE(worst, 2);
  }
  std::string bytes = dir.ReadFile("p.jpg");
  TPictureFrames f;
  std::string error;
  // Forty bytes end inside the headers, before any picture data.
  EXPECT_FALSE(DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), 40, &f, &error));
  EXPECT_FALSE(error.empty());
  std::string notJpeg = "GIF89a";
  EXPECT_FALSE(DecodeJpeg(reinterpret_cast<const uint8_t*>(notJpeg.data()), notJpeg.size(), &f, &error));
}

TEST(PictureObject, LoadsShareOneDecodedCopyPerFile) {
  TempFolder dir("picture");
  TGifSpec s{4, 4, kPalette, 0, {Fill(0, 0, 4, 4, 0), Fill(0, 0, 4, 4, 1)}};
  std::string path = WriteFile(dir, "Smile.GIF", EncodeGif(s));
  // The cache belongs to the whole process, so the test compares with the count found at the start
  // and not with fixed numbers.
  size_t before = CPictureObject::CachedFiles();
  {
    // The objects live in this inner block so that their frames are released before the count is
    // taken again after it.
    CPictureObject a, b, c;
    ASSERT_TRUE(a.Load(path)) << a.Error();
    // The name is matched without regard to case, as the chat boxes' files are named.
    ASSERT_TRUE(b.Load(dir.Path("smile.gif").string())) << b.Error();
    EXPECT_EQ(a.Frames().get(), b.Frames().get());
    EXPECT_EQ(CPictureObject::CachedFiles(), before + 1);
    // A file changed on disk is decoded afresh.
    s.frames.push_back(Fill(0, 0, 4, 4, 2));
    // The third frame makes the file longer, so its cache key differs even if the clock is too
    // coarse to change the modification time.
    WriteFile(dir, "Smile.GIF", EncodeGif(s));
    ASSERT_TRUE(c.Load(path));
    // The first object still holds the old frames; loading the new content does not touch them.
    EXPECT_NE(c.Frames().get(), a.Frames().get());
    EXPECT_EQ(c.Frames()->frames.size(), 3u);
  }
  EXPECT_EQ(CPictureObject::CachedFiles(), before);

  // These stop at different steps of Load: the search for the file, the test for a regular file
  // (the device and the folder), the size check, and the GIF decoder, which the last one reaches
  // because it begins with the right three letters.
  struct Bad {
    std::string path;
    const char* why;
  } bad[] = {{dir.Path("missing.gif").string(), "missing"},
             {"/dev/zero", "not a regular file"},
             {dir.Root().string(), "a folder"},
             {WriteFile(dir, "empty.gif", ""), "empty"},
             {WriteFile(dir, "junk.gif", "GIF89a\x01"), "junk"}};
  for (const auto& b : bad) {
    CPictureObject o;
    EXPECT_FALSE(o.Load(b.path)) << b.why;
    EXPECT_FALSE(o.Error().empty()) << b.why;
    EXPECT_EQ(o.Frames(), nullptr);
  }
}

TEST(PictureObject, AnnexPicturesHaveLargerLimitsThanChatPictures) {
  ASSERT_EQ(morvex::test::MissingProgram("convert", "imagemagick"), "");
  TempFolder dir("picture");
  struct Case {
    const char* file;
    const char* make;
    bool chat, annex;
  };
  // 3000 lies between the two side limits of 2048 and 4096, and 4100 is over both. With 8 rows the
  // pictures stay far below the byte limits, so the side alone decides.
  const Case cases[] = {
      {"wide.jpg", "convert -size 3000x8 xc:red", false, true},
      {"wider.jpg", "convert -size 4100x8 xc:red", false, false},
      {"wide.gif", "convert -size 3000x8 xc:red", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Path(c.file).string();
    ASSERT_EQ(morvex::test::RunShell(std::string(c.make) + " '" + path + "'").exitCode, 0);
    // Separate objects load the same file under both limits, and the limits are part of the cache
    // key, so neither result can stand in for the other.
    CPictureObject chat, annex;
    EXPECT_EQ(chat.Load(path), c.chat) << chat.Error();
    EXPECT_EQ(annex.Load(path, kAnnexPictureLimits), c.annex) << annex.Error();
  }
}
