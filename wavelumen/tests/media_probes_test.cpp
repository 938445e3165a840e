/*
 * Checks the media probes, which read length, picture size, seekability and audio-only state from
 * file headers. The first tests probe generated files and compare the results with values stored
 * beside them. The later ones build headers byte by byte, with sizes that may lie, and pass them
 * through an in-memory source, so that each walk is shown to end and to stay within its data. The
 * builders write the claimed size apart from the real bytes, which is how the broken files are
 * made.
 */
#include "wavelumen/media_probes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "testing/fixture_cache.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "wavelumen/local_probes.h"

namespace fs = std::filesystem;

namespace wavelumen {
namespace {

const fs::path& Media() {
  // A static, so the fixture script is asked for once per process and later calls reuse the
  // folder.
  static const fs::path dir =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("wavelumen/tests/make_probe_media.sh"));
  return dir;
}

struct Oracle {
  double duration = 0;
  uint32_t width = 0, height = 0;
};

Oracle ReadOracle(const std::string& name) {
  std::ifstream in(Media() / (name + ".oracle"));
  std::string duration;
  Oracle o;
  in >> duration >> o.width >> o.height;
  // A length given as "N/A" becomes 0, which makes the caller skip the length check. A missing
  // oracle file leaves the text empty, and std::stod then throws.
  o.duration = duration == "N/A" ? 0 : std::stod(duration);
  return o;
}

// Picks the probe by extension, in lower case only; whatever is not listed goes to the SWF probe.
std::unique_ptr<CMediaProbe> ProbeFor(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  if (ext == ".wmv" || ext == ".wma") return std::make_unique<CAsfProbe>();
  if (ext == ".avi") return std::make_unique<CAviProbe>();
  if (ext == ".mp3") return std::make_unique<CMp3Probe>();
  if (ext == ".rm") return std::make_unique<CRealMediaProbe>();
  return std::make_unique<CSwfProbe>();
}

TEST(MediaProbes, FfmpegFilesAgreeWithFfprobe) {
  enum Size { kOracleSize, kFixed };
  struct Case {
    const char* name;
    bool seekable;
    bool audioOnly;
    Size size;
    uint32_t width = 0, height = 0;  // when fixed by the probe
  };
  const Case cases[] = {
      {"asf_video.wmv", true, false, kOracleSize},
      {"asf_audio.wma", true, true, kOracleSize},
      // The audio stream comes first; the video one still gives the picture.
      {"asf_audio_first.wmv", true, false, kOracleSize},
      {"avi_index.avi", true, false, kOracleSize},
      {"avi_noindex.avi", false, false, kOracleSize},
      // The first stream list is audio: the video stream's rate and scale still give the length.
      {"avi_audio_first.avi", true, false, kOracleSize},
      {"mp3_cbr.mp3", true, true, kFixed, 300, 400},
      {"mp3_cbr_long.mp3", true, true, kFixed, 300, 400},
      {"mp3_vbr.mp3", true, true, kFixed, 300, 400},
      {"mp3_mpeg2.mp3", true, true, kFixed, 300, 400},
      {"mp3_mpeg2_vbr.mp3", true, true, kFixed, 300, 400},
      {"mp3_mpeg25.mp3", true, true, kFixed, 300, 400},
      {"mp3_mono_vbr.mp3", true, true, kFixed, 300, 400},
      {"mp3_mono_cbr.mp3", true, true, kFixed, 300, 400},
      {"mp3_id3_20k.mp3", true, true, kFixed, 300, 400},
      // The tag reaches past the first 100 KiB of the file.
      {"mp3_id3_300k.mp3", true, true, kFixed, 300, 400},
      // One index chunk per stream: two for video and audio, one for audio only, none named.
      {"rm_av.rm", true, false, kFixed, 400, 300},
      {"rm_audio_tail.rm", true, true, kFixed, 400, 300},
      // An index chunk that ends the file may be one cut short with more to come (a file still
      // downloading): the picture stays.
      {"rm_audio.rm", true, false, kFixed, 400, 300},
      {"rm_plain.rm", false, false, kFixed, 400, 300},
      // The stage rectangle's bit width picks the size; compressed, the zlib head stands there.
      {"swf_plain.swf", true, false, kFixed, 400, 320},
      {"swf_compressed.swf", true, false, kFixed, 550, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Oracle oracle = ReadOracle(c.name);
    auto probe = ProbeFor(c.name);
    ASSERT_EQ(probe->Probe((Media() / c.name).string()), 1);
    if (oracle.duration > 0) {
      // Probes report whole seconds, so a difference of up to one second is accepted.
      EXPECT_NEAR(double(probe->duration), oracle.duration, 1.0);
    }
    EXPECT_EQ(probe->seekable, c.seekable);
    EXPECT_EQ(probe->audioOnly, c.audioOnly);
    // Where the picture size is read from the file the oracle decides; otherwise the row carries
    // the size the probe is expected to give.
    EXPECT_EQ(probe->width, c.size == kOracleSize ? oracle.width : c.width);
    EXPECT_EQ(probe->height, c.size == kOracleSize ? oracle.height : c.height);
  }
}

TEST(MediaProbes, LongMpegAudioIsWalkedFrameByFrame) {
  // Over 69 s the walk's total is taken; MPEG-2 and 2.5 frames hold half an MPEG-1 frame's
  // samples, so their frames are half as long.
  for (const char* name : {"mp3_cbr_long.mp3", "mp3_mpeg2.mp3", "mp3_mpeg25.mp3"}) {
    SCOPED_TRACE(name);
    CMp3Probe probe;
    ASSERT_EQ(probe.Probe((Media() / name).string()), 1);
    EXPECT_NEAR(double(probe.walkSeconds), ReadOracle(name).duration, 1.0);
    EXPECT_EQ(probe.duration, probe.walkSeconds);
  }
  CMp3Probe tagged;
  ASSERT_EQ(tagged.Probe((Media() / "mp3_id3_300k.mp3").string()), 1);
  // The first frame must lie behind the whole tag, past byte 307200, and not at a chance match
  // inside it.
  EXPECT_GT(tagged.firstFrame, 300u * 1024);
}

TEST(MediaProbes, FilesOfAnotherKindAreRejectedAndClosed) {
  // The listing opens a descriptor of its own, but it does so in both counts, so equal numbers
  // mean that no probe left a file open. Twenty rounds make a leak on any rejecting path add up.
  const auto openFiles = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = openFiles();
  for (int i = 0; i < 20; ++i) {
    for (const char* name : {"asf_video.wmv", "avi_index.avi", "rm_av.rm", "swf_plain.swf", "mp3_cbr.mp3"}) {
      for (const char* as : {"a.wmv", "a.avi", "a.rm", "a.swf"}) {
        // A file read by its own kind would be accepted, so that pair is left out.
        if (fs::path(name).extension() == fs::path(as).extension()) continue;
        EXPECT_EQ(ProbeFor(as)->Probe((Media() / name).string()), 0) << name << " as " << as;
      }
    }
  }
  EXPECT_EQ(openFiles(), before);
  EXPECT_EQ(CMp3Probe().Probe("/nonexistent/a.mp3"), 0);
  EXPECT_EQ(CMp3Probe().Probe(Media().string()), 0);  // a folder
}

TEST(MediaProbes, TheControlAsksByKind) {
  CLocalProbes probes;
  const ProbeResult wmv = probes.Probe(5, (Media() / "asf_video.wmv").string());
  EXPECT_TRUE(wmv.ok);
  EXPECT_EQ(wmv.width, 160u);
  EXPECT_FALSE(probes.Probe(5, (Media() / "mp3_cbr.mp3").string()).ok);
  EXPECT_TRUE(probes.Probe(11, (Media() / "mp3_vbr.mp3").string()).ok);
  // QuickTime and MPEG files are left to their players.
  EXPECT_TRUE(probes.Probe(8, (Media() / "mp3_cbr.mp3").string()).ok);
  EXPECT_TRUE(probes.Probe(10, (Media() / "mp3_cbr.mp3").string()).ok);
}

// ---- hostile headers, in memory ----

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
// Adds the characters without the closing zero, as chunk names stand in a file.
void Append(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
void Le32(Bytes& b, uint32_t v) { plat::AppendLE32(b, v); }
void Le64(Bytes& b, uint64_t v) {
  plat::AppendLE32(b, uint32_t(v));
  plat::AppendLE32(b, uint32_t(v >> 32));
}
void Be32(Bytes& b, uint32_t v) { plat::AppendBE32(b, v); }
void Zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// The source is given a pointer into the vector, so the bytes must outlive the probe call. Returns
// the probe's own result, 1 for accepted and 0 for refused.
int ProbeBytes(CMediaProbe& probe, const Bytes& bytes) {
  CMemorySource source(bytes.data(), bytes.size());
  return probe.Probe(source);
}

// ASF objects as they stand in a file.
const Bytes kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Bytes kFilePropsGuid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                              0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kStreamPropsGuid = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kVideoGuid = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                          0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// The size goes into the head as given and need not match the body. A truthful one is 24 plus the
// body: 16 bytes of GUID and 8 of size.
Bytes AsfObject(const Bytes& guid, uint64_t size, size_t bodyBytes) {
  Bytes b = guid;
  Le64(b, size);
  Zeros(b, bodyBytes);
  return b;
}

// Places the packet count at offset 56, the length at 64 in units of 100 ns and the flags at 88,
// all counted from the object's start. 5 seconds are written as 50000000. A size below 92 changes
// only the claim, since the fields are still written.
Bytes FileProperties(uint64_t seconds, uint64_t packets, uint32_t flags, uint64_t size = 104) {
  Bytes b = AsfObject(kFilePropsGuid, size, 0);
  Zeros(b, 56 - 24);
  Le64(b, packets);
  Le64(b, seconds * 10000000);
  Zeros(b, 88 - 72);
  Le32(b, flags);
  Zeros(b, size > b.size() ? size - b.size() : 0);
  return b;
}

// The picture's width stands at offset 78 and its height at 82, so the object needs all of its 86
// bytes.
Bytes VideoStream(uint32_t w, uint32_t h) {
  Bytes b = AsfObject(kStreamPropsGuid, 86, 0);
  b.insert(b.end(), kVideoGuid.begin(), kVideoGuid.end());
  Zeros(b, 78 - 40);
  Le32(b, w);
  Le32(b, h);
  return b;
}

// The Header Object around `objects`; `headerSize` 0 gives it its true size.
Bytes AsfFile(const std::vector<Bytes>& objects, uint64_t headerSize = 0) {
  // The header's own 30 bytes count too: GUID 16, size 8 and 6 more. With one file properties
  // object the true size is 134.
  uint64_t size = 30;
  for (const Bytes& o : objects) size += o.size();
  Bytes b = kAsfHeaderGuid;
  Le64(b, headerSize == 0 ? size : headerSize);
  Zeros(b, 6);
  for (const Bytes& o : objects) b.insert(b.end(), o.begin(), o.end());
  return b;
}

TEST(MediaProbes, AsfWalkStaysInsideItsHeader) {
  struct Case {
    const char* what;
    Bytes file;
    int accepted;
  };
  // An object must claim at least its 24-byte head and must reach the fields that are read from
  // it; 60 falls short of the flags, which end at 92. In the row beyond 4 GiB the low half of the
  // size is 0x18, that is 24, so a 32-bit step would look valid.
  const Case cases[] = {
      {"an object of size 0 would never move", AsfFile({AsfObject(kFilePropsGuid, 0, 100)}), 0},
      {"an object smaller than its head", AsfFile({AsfObject(Bytes(16, 7), 23, 40)}), 0},
      {"a file properties object too short for its flags", AsfFile({FileProperties(5, 10, 2, 60)}), 0},
      {"a stream properties object too short for its picture", AsfFile({AsfObject(kStreamPropsGuid, 50, 26)}),
       0},
      {"an object running past the header's end",
       AsfFile({FileProperties(5, 10, 2), AsfObject(Bytes(16, 9), 5000, 0)}), 0},
      // Only the low 32 bits would step by 24 and find the next object.
      {"a size beyond 4 GiB", AsfFile({AsfObject(Bytes(16, 9), 0x100000018ull, 0), FileProperties(5, 10, 2)}),
       0},
      {"a header over 4 MiB", AsfFile({FileProperties(5, 10, 2)}, 5 << 20), 0},
      {"a header size that wraps", AsfFile({FileProperties(5, 10, 2)}, UINT64_MAX), 0},
      {"a header shorter than its own head", AsfFile({}, 20), 0},
      {"only the header object's GUID", kAsfHeaderGuid, 0},
      // What was read is walked; nothing past it.
      {"a header cut by the end of the file", AsfFile({FileProperties(5, 10, 2)}, 4000), 1},
      {"a header object alone", AsfFile({}), 1},
  };
  for (const Case& c : cases) {
    CAsfProbe probe;
    EXPECT_EQ(ProbeBytes(probe, c.file), c.accepted) << c.what;
  }
  // The header claims 4000 bytes but the file holds 30 + 104 + 86 = 220. Both objects lie within
  // what was read, so their values must still come through.
  CAsfProbe cut;
  ASSERT_EQ(ProbeBytes(cut, AsfFile({FileProperties(7, 10, 0), VideoStream(320, 200)}, 4000)), 1);
  EXPECT_EQ(cut.duration, 7u);
  EXPECT_EQ(cut.width, 320u);
}

TEST(MediaProbes, AsfSeekableByFlagOrByAKnownLengthAndPacketCount) {
  struct Case {
    uint64_t seconds, packets;
    uint32_t flags;
    bool seekable;
  };
  // Flag 2 is enough by itself. Without it the length must not be 0 and the packet count must not
  // be 0xFFFFFFFF. That count is compared in 64 bits: 0x1FFFFFFFF has the same low half and still
  // counts as known.
  for (const Case& c :
       {Case{10, 100, 2, true}, Case{10, 100, 0, true}, Case{10, 0xFFFFFFFF, 0, false},
        Case{0, 100, 0, false}, Case{0, 0xFFFFFFFF, 2, true}, Case{10, 0x1FFFFFFFF, 0, true}}) {
    CAsfProbe probe;
    ASSERT_EQ(ProbeBytes(probe, AsfFile({FileProperties(c.seconds, c.packets, c.flags)})), 1);
    EXPECT_EQ(probe.seekable, c.seekable)
        << c.seconds << " s, " << c.packets << " packets, flags " << c.flags;
  }
}

// The size field leaves out the pad byte: a body of 3 bytes is written with size 3 but takes 12
// bytes with head and pad. A walk has to add the pad itself or it lands one byte early.
Bytes Chunk(const char* id, const Bytes& body, bool pad = true) {
  Bytes b;
  Append(b, id);
  Le32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && (body.size() & 1)) b.push_back(0);
  return b;
}

// The list type is part of the body, so it adds 4 to the list's size.
Bytes List(const char* type, const std::vector<Bytes>& chunks) {
  Bytes body;
  Append(body, type);
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return Chunk("LIST", body);
}

// Within the body the flags stand at 12, the frame count at 16, the width at 32 and the height at
// 36.
Bytes MainHeader(uint32_t frames, uint32_t flags, uint32_t w, uint32_t h, uint32_t size = 56) {
  Bytes b;
  Zeros(b, 12);
  Le32(b, flags);
  Le32(b, frames);
  Zeros(b, 12);
  Le32(b, w);
  Le32(b, h);
  Zeros(b, size > b.size() ? size - b.size() : 0);
  // Cuts the body when a size under 40 is asked for, so with 24 the picture size is really absent
  // and not just undeclared.
  b.resize(size);
  return Chunk("avih", b);
}

// Scale and rate stand at offsets 20 and 24 of the body; a stream's length is frames times scale
// over rate.
Bytes StreamHeader(const char* type, uint32_t flags, uint32_t scale, uint32_t rate) {
  Bytes b;
  Append(b, type);
  Zeros(b, 4);
  Le32(b, flags);
  Zeros(b, 8);
  Le32(b, scale);
  Le32(b, rate);
  Zeros(b, 28);
  return Chunk("strh", b);
}

Bytes AviFile(const Bytes& hdrl, int64_t listSize = -1) {
  Bytes b;
  Append(b, "RIFF");
  Le32(b, uint32_t(4 + hdrl.size()));
  Append(b, "AVI ");
  b.insert(b.end(), hdrl.begin(), hdrl.end());
  // Offset 16 is the header list's size field, after the 12-byte RIFF head and the four letters of
  // LIST. A negative argument leaves the true size in place.
  if (listSize >= 0) plat::PutLE32(b.data() + 16, uint32_t(listSize));
  return b;
}

TEST(MediaProbes, AviFindsTheVideoStreamInAnyStreamList) {
  const Bytes audio = List("strl", {StreamHeader("auds", 0, 1, 44100), Chunk("strf", {1, 2, 3})});
  const Bytes video = List("strl", {StreamHeader("vids", 0, 2, 25)});
  // The low bit disables the stream, and the high one makes a comparison with exactly 1 miss it.
  // If it were used, the length would be 1000 * 1 / 10 = 100 s and not 80.
  const Bytes disabled = List("strl", {StreamHeader("vids", 0x10001, 1, 10)});
  struct Case {
    const char* what;
    std::vector<Bytes> lists;
    uint64_t duration;
    bool audioOnly;
  };
  const Case cases[] = {
      {"audio first", {audio, video}, 1000 * 2 / 25, false},
      {"a disabled video stream (other flag bits set too)", {disabled, video}, 1000 * 2 / 25, false},
      {"audio only", {audio}, 0, true},
      // An odd-sized chunk is followed by its pad byte; the walk keeps to it.
      {"junk of odd size between the lists", {Chunk("JUNK", {1, 2, 3}), video}, 1000 * 2 / 25, false},
  };
  for (const Case& c : cases) {
    // The main header gives 320 by 240 and the index flag 0x10 for every row, so the size and
    // seekability checks hold even where there is only audio.
    std::vector<Bytes> chunks = {MainHeader(1000, 0x10, 320, 240)};
    chunks.insert(chunks.end(), c.lists.begin(), c.lists.end());
    CAviProbe probe;
    ASSERT_EQ(ProbeBytes(probe, AviFile(List("hdrl", chunks))), 1) << c.what;
    EXPECT_EQ(probe.duration, c.duration) << c.what;
    EXPECT_EQ(probe.audioOnly, c.audioOnly) << c.what;
    EXPECT_EQ(probe.width, 320u);
    EXPECT_TRUE(probe.seekable);
  }
  // Frames times scale goes past 32 bits.
  CAviProbe large;
  ASSERT_EQ(ProbeBytes(large, AviFile(List("hdrl", {MainHeader(0xFFFFFFF0u, 0, 1, 1),
                                                    List("strl", {StreamHeader("vids", 0, 1000, 1000)})}))),
            1);
  EXPECT_EQ(large.duration, 0xFFFFFFF0u);
}

TEST(MediaProbes, AviWalkEndsOnEveryBrokenSize) {
  Bytes wrapping = List("strl", {StreamHeader("auds", 0, 1, 1)});
  // With the 8-byte chunk head added, 0xFFFFFFF9 becomes 1 in 32 bits, or 2 with the pad, so a
  // walk in that width would creep on through the same bytes.
  plat::PutLE32(wrapping.data() + 16, 0xFFFFFFF9u);  // the stream header's size: its advance wraps in 32 bits
  Bytes hugeList = List("strl", {StreamHeader("vids", 0, 1, 25)});
  plat::PutLE32(hugeList.data() + 4, 0xFFFFFFFFu);  // a list that claims more than was read
  struct Case {
    const char* what;
    Bytes file;
    int accepted;
  };
  // Damage inside a stream list leaves the file accepted, because the main header before it has
  // been read. A missing or short main header, or a header list of 2 MiB, refuses the file.
  const Case cases[] = {
      {"a stream header whose size wraps", AviFile(List("hdrl", {MainHeader(10, 0, 1, 1), wrapping})), 1},
      {"a stream list longer than the header list",
       AviFile(List("hdrl", {MainHeader(10, 0, 1, 1), hugeList})), 1},
      {"a header list over 1 MiB", AviFile(List("hdrl", {MainHeader(10, 0, 1, 1)}), 2 << 20), 0},
      {"a header list cut by the end of the file", AviFile(List("hdrl", {MainHeader(10, 0, 1, 1)}), 1000), 1},
      {"a main header too short for the picture size", AviFile(List("hdrl", {MainHeader(10, 0, 1, 1, 24)})),
       0},
      {"no main header", AviFile(List("hdrl", {Chunk("strh", {})})), 0},
      {"another list first", AviFile(List("movi", {MainHeader(10, 0, 1, 1)})), 0},
  };
  for (const Case& c : cases) {
    CAviProbe probe;
    EXPECT_EQ(ProbeBytes(probe, c.file), c.accepted) << c.what;
  }
}

// An MPEG-1 Layer III header: 128 kbit/s, 44100 Hz, stereo.
constexpr uint32_t kFrameHeader = 0xFFFB9000;

Bytes Mp3Frames(uint32_t header, int count) {
  MpegAudioHeader h;
  EXPECT_TRUE(ParseMpegAudioHeader(header, h));
  Bytes b;
  for (int i = 0; i < count; ++i) {
    Be32(b, header);
    // The frame length includes the 4 header bytes. The zeros hold no sync pattern, so the only
    // headers are those written here.
    Zeros(b, h.FrameBytes() - 4);
  }
  return b;
}

TEST(MediaProbes, MpegAudioHeadersNeedEveryFieldValid) {
  struct Case {
    uint32_t word;
    bool valid;
  };
  for (const Case& c :
       {Case{kFrameHeader, true}, Case{0xFFFB0000, false} /* free format */,
        Case{0xFFFBF000, false} /* bit-rate index 15 */, Case{0xFFFB9C00, false} /* rate index 3 */,
        Case{0xFFEB9000, false} /* reserved version */, Case{0xFFF99000, false} /* layer 0 */,
        Case{0xFFE39000, true} /* MPEG-2.5 Layer III */, Case{0xFFDB9000, false} /* no sync */}) {
    MpegAudioHeader h;
    EXPECT_EQ(ParseMpegAudioHeader(c.word, h), c.valid) << std::hex << c.word;
  }
  MpegAudioHeader h;
  ASSERT_TRUE(ParseMpegAudioHeader(kFrameHeader, h));
  // 144 * 128000 / 44100 is 417.96, cut to 417. MPEG-2 Layer III has half the samples per frame,
  // hence half the factor in the check below.
  EXPECT_EQ(h.FrameBytes(), 417u);
  ASSERT_TRUE(ParseMpegAudioHeader(0xFFF38000, h));  // MPEG-2 Layer III, 64 kbit/s, 22050 Hz
  EXPECT_EQ(h.FrameBytes(), 72000u * 64 / 22050);
}

TEST(MediaProbes, MpegAudioScanAndWalkEndOnHostileBytes) {
  Bytes onlySyncs(5000, 0xFF);
  Bytes falseSyncs;
  // Three words that carry the sync bits but are invalid headers, 12 bytes in all; the first real
  // frame behind them is therefore expected at 12.
  for (uint32_t w : {0xFFFB0000u, 0xFFFBF000u, 0xFFFB9C00u}) Be32(falseSyncs, w);
  Bytes afterFalse = falseSyncs;
  const Bytes frames = Mp3Frames(kFrameHeader, 10);
  afterFalse.insert(afterFalse.end(), frames.begin(), frames.end());
  Bytes tagPastEnd;
  Append(tagPastEnd, "ID3");
  // Tag sizes hold 7 bits per byte, so four times 0x7F claims 268435455 bytes. The valid frames
  // behind the tag head must not be found, as they lie inside the claimed tag.
  Append(tagPastEnd, {4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F});
  tagPastEnd.insert(tagPastEnd.end(), frames.begin(), frames.end());
  Bytes lone;
  Be32(lone, kFrameHeader);
  struct Case {
    const char* what;
    Bytes file;
    int accepted;
    uint64_t firstFrame;
  };
  const Case cases[] = {
      {"only sync bytes", onlySyncs, 0, 0},
      {"invalid headers before the frames", afterFalse, 1, 12},
      {"a tag that runs past the end", tagPastEnd, 0, 0},
      // The estimate's length term stops at 0 instead of wrapping.
      {"one header and nothing else", lone, 1, 0},
      {"nothing", {}, 0, 0},
  };
  for (const Case& c : cases) {
    CMp3Probe probe;
    ASSERT_EQ(ProbeBytes(probe, c.file), c.accepted) << c.what;
    // A refused file has no first frame or length to compare.
    if (c.accepted) {
      EXPECT_EQ(probe.firstFrame, c.firstFrame) << c.what;
      // Ten frames last about a quarter of a second, so a wrapped subtraction would show as a huge
      // number.
      EXPECT_LE(probe.duration, 2u) << c.what;
    }
  }
}

TEST(MediaProbes, MpegAudioWalkSkipsTheTagAndHeadersOfAnotherLayer) {
  // 3000 frames of 26 ms, with a Layer II header in the middle and a tag whose bytes look like
  // frame headers: the walk counts the Layer III frames only.
  Bytes file;
  Append(file, "ID3");
  Append(file, {4, 0, 0, 0, 0, 0x10, 0});  // 2048 bytes of tag
  // Fills the tag body exactly, 512 * 4 = 2048 bytes. A probe that ignored the tag would take
  // offset 10 as its first frame.
  for (int i = 0; i < 512; ++i) Be32(file, kFrameHeader);
  Bytes first = Mp3Frames(kFrameHeader, 1500), second = Mp3Frames(kFrameHeader, 1500);
  file.insert(file.end(), first.begin(), first.end());
  Be32(file, 0xFFFD9000);  // Layer II
  file.insert(file.end(), second.begin(), second.end());
  CMp3Probe probe;
  ASSERT_EQ(ProbeBytes(probe, file), 1);
  // The 10-byte tag head plus 2048.
  EXPECT_EQ(probe.firstFrame, 2058u);
  // 3000 * 417 * 8 / 128000 is 78.19, cut to 78, which is over the 69 s from which the walk's
  // total is used as the length.
  EXPECT_EQ(probe.walkSeconds, uint64_t(3000 * 417 * 8 / 128000.0));
  EXPECT_EQ(probe.duration, probe.walkSeconds);
  EXPECT_EQ(probe.averageKbps, 128u);
}

// As with the ASF objects, the claimed size is independent of the body; a truthful one is 8 plus
// the body. RealMedia numbers are big-endian.
Bytes RmChunk(const char* id, uint32_t size, size_t bodyBytes) {
  Bytes b;
  Append(b, id);
  Be32(b, size);
  Zeros(b, bodyBytes);
  return b;
}

// The file head takes 18 bytes, so the PROP chunk starts at offset 18.
Bytes RmFile(const Bytes& prop, const std::vector<Bytes>& tail) {
  Bytes b;
  Append(b, ".RMF");
  Be32(b, 18);
  Zeros(b, 10);
  b.insert(b.end(), prop.begin(), prop.end());
  for (const Bytes& t : tail) b.insert(b.end(), t.begin(), t.end());
  return b;
}

// The length in milliseconds stands at offset 30 of the chunk and the index offset at 38. A
// claimed size of 30 therefore ends before both, though the bytes are still written.
Bytes Prop(uint32_t durationMs, uint32_t indexOffset, uint32_t size = 50) {
  Bytes b = RmChunk("PROP", size, 0);
  Zeros(b, 30 - 8);
  Be32(b, durationMs);
  Zeros(b, 4);
  Be32(b, indexOffset);
  Zeros(b, size > b.size() ? size - b.size() : 0);
  return b;
}

TEST(MediaProbes, RealMediaReadsOnlyTheIndexChunkHeads) {
  const uint32_t at = 18 + 50;  // the index right after PROP
  struct Case {
    const char* what;
    Bytes file;
    int accepted;
    bool seekable, audioOnly;
  };
  // An index chunk of 40 bytes at 68 puts the next chunk at 108. Another full INDX there keeps the
  // picture, and DATA there means audio only. With size 37 the second chunk ends at 145 of 148
  // bytes, which also gives audio only.
  const Case cases[] = {
      {"two index chunks", RmFile(Prop(9000, at), {RmChunk("INDX", 40, 32), RmChunk("INDX", 40, 32)}), 1,
       true, false},
      {"one index chunk", RmFile(Prop(9000, at), {RmChunk("INDX", 40, 32), RmChunk("DATA", 40, 32)}), 1, true,
       true},
      {"an index chunk as long as the rest", RmFile(Prop(9000, at), {RmChunk("INDX", 4000, 32)}), 1, true,
       false},
      {"the second chunk ends 3 bytes short",
       RmFile(Prop(9000, at), {RmChunk("INDX", 40, 32), RmChunk("INDX", 37, 32)}), 1, true, true},
      {"an index chunk of size 0", RmFile(Prop(9000, at), {RmChunk("INDX", 0, 32)}), 1, false, false},
      {"the index past the end", RmFile(Prop(9000, 1u << 31), {}), 1, false, false},
      {"no index named", RmFile(Prop(9000, 0), {}), 1, false, false},
      {"a PROP too short for the index offset", RmFile(Prop(9000, at, 30), {}), 0, false, false},
      // A chunk of size 0 in the header would keep the walk where it is.
      {"a header chunk of size 0", RmFile(RmChunk("CONT", 0, 60), {}), 1, false, false},
      {"only the signature", {'.', 'R', 'M', 'F'}, 0, false, false},
  };
  for (const Case& c : cases) {
    CRealMediaProbe probe;
    ASSERT_EQ(ProbeBytes(probe, c.file), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(probe.seekable, c.seekable) << c.what;
    EXPECT_EQ(probe.audioOnly, c.audioOnly) << c.what;
  }
  CRealMediaProbe timed;
  ASSERT_EQ(ProbeBytes(timed, RmFile(Prop(9999, at), {RmChunk("INDX", 40, 32)})), 1);
  // 9999 ms are cut to 9 s, not rounded to 10.
  EXPECT_EQ(timed.duration, 9u);
}

TEST(MediaProbes, SwfSizeByTheRectanglesBitWidth) {
  struct Case {
    Bytes head;
    int accepted;
    uint32_t width, height;
  };
  // The top five bits of the ninth byte are the bit width: 0x50 >> 3 is 10, 0x68 gives 13 and 0x78
  // gives 15. 0x90 gives 18, which is refused although the size fields are already set to 550 by
  // 400, so a caller must look at the result before using them.
  const Case cases[] = {
      {{'F', 'W', 'S', 6, 0, 0, 0, 0, 0x50}, 1, 18, 18},
      {{'F', 'W', 'S', 6, 0, 0, 0, 0, 0x68}, 1, 160, 100},
      {{'C', 'W', 'S', 6, 0, 0, 0, 0, 0x78}, 1, 550, 400},  // bit width 15
      {{'F', 'W', 'S', 6, 0, 0, 0, 0, 0x90}, 0, 550, 400},
      {{'F', 'W', 'S', 6, 0}, 0, 0, 0},  // five bytes: no rectangle to read
      {{'G', 'W', 'S', 6, 0, 0, 0, 0, 0x50}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CSwfProbe probe;
    EXPECT_EQ(ProbeBytes(probe, c.head), c.accepted) << int(c.head.back());
    EXPECT_EQ(probe.width, c.width) << int(c.head.back());
    EXPECT_EQ(probe.height, c.height) << int(c.head.back());
  }
}

}  // namespace
}  // namespace wavelumen
