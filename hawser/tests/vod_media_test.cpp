// The media readers of play-while-downloading, fed ffmpeg's files piece by piece from memory
// (checked against what ffprobe reads of them), and crafted files for the corners.
#include "hawser/vod_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {

// The media object's probe inside a written piece's step.
class VodMediaSeam {
 public:
  static void SetPieceStepProbe(CVodMedia& media, std::function<void()> probe) {
    media.pieceStepProbe_ = std::move(probe);
  }
};

namespace {

using Kind = CVodMedia::Kind;

// A media file whose pieces arrive one by one, in any order.
class MemoryPieces : public IVodPieces {
 public:
  MemoryPieces(std::string bytes, uint32_t pieceLength, Kind kind)
      : bytes_(std::move(bytes)), pieceLength_(pieceLength), media_(CVodMedia::Make(kind)) {
    have_.assign((bytes_.size() + pieceLength - 1) / pieceLength, false);
    media_->SetGeometry(this, bytes_.size(), pieceLength);
  }
  bool HasPiece(uint32_t piece) override { return piece < have_.size() && have_[piece]; }
  bool ReadRange(uint64_t offset, uint8_t* out, uint32_t length) override {
    if (offset + length > bytes_.size()) return false;
    for (uint64_t p = offset / pieceLength_; length && p <= (offset + length - 1) / pieceLength_; ++p)
      if (!HasPiece(static_cast<uint32_t>(p))) return false;
    std::memcpy(out, bytes_.data() + offset, length);
    ++reads_;
    return true;
  }
  int Arrive(uint32_t piece) {
    have_[piece] = true;
    const uint64_t at = uint64_t(piece) * pieceLength_;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(pieceLength_, bytes_.size() - at));
    return media_->OnPieceWritten(reinterpret_cast<const uint8_t*>(bytes_.data()) + at, n, piece);
  }
  void ArriveAll() {
    for (uint32_t p = 0; p < Count(); ++p)
      if (!HasPiece(p)) Arrive(p);
  }
  uint32_t Count() const { return static_cast<uint32_t>(have_.size()); }
  CVodMedia& Media() { return *media_; }
  int Reads() const { return reads_; }

 private:
  std::string bytes_;
  uint32_t pieceLength_;
  std::vector<bool> have_;
  std::unique_ptr<CVodMedia> media_;
  int reads_ = 0;
};

std::filesystem::path MediaFolder() {
  static const std::filesystem::path folder =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("hawser/tests/make_vod_media.sh"));
  return folder;
}

struct Packet {
  int stream;
  double time;
  int64_t pos;
};
std::vector<Packet> Packets(const std::string& name) {
  std::vector<Packet> out;
  std::istringstream in(morvex::test::ReadWholeFile(MediaFolder() / (name + ".packets")));
  std::string line;
  while (std::getline(in, line)) {
    Packet p{};
    char c1, c2;
    std::istringstream l(line);
    if (l >> p.stream >> c1 >> p.time >> c2 >> p.pos && p.pos >= 0) out.push_back(p);
  }
  return out;
}

// ---------------------------------------------------------------- ffmpeg's files

struct FixtureCase {
  const char* file;
  Kind kind;
  bool indexed;  // a time index is read (else the duration comes from the header)
  int stream;    // the stream whose packets the entries point at; -1 any
  // How many seconds an entry may lag: ASF entries stand for whole seconds of a preroll of
  // 3.1 s, and the RealMedia walk takes a second's first record for the next second too.
  double lag;
};

class VodMediaFixture : public ::testing::TestWithParam<FixtureCase> {};

// Pieces come as the task asks for them: the header, the index region, then in order. The
// position only grows, the duration agrees with ffprobe, and every entry lies at or before
// the first packet of its second, at most one piece before it.
TEST_P(VodMediaFixture, HeaderIndexDurationAndEntriesAgreeWithFfprobe) {
  const FixtureCase& c = GetParam();
  constexpr uint32_t kPiece = 16384;
  MemoryPieces file(morvex::test::ReadWholeFile(MediaFolder() / c.file), kPiece, c.kind);
  CVodMedia& m = file.Media();
  ASSERT_EQ(file.Arrive(0), 0);
  if (file.Count() > 1) file.Arrive(1);
  if (c.indexed && m.IndexEntries() == 0) {
    EXPECT_TRUE(m.DurationUnknown()) << "seekable until the index says otherwise";
    const uint32_t from = static_cast<uint32_t>(m.IndexOffset() / kPiece);
    for (uint32_t p = from; p < file.Count(); ++p)
      if (!file.HasPiece(p)) file.Arrive(p);
  }
  ASSERT_EQ(m.Seekable() || c.kind == Kind::Mp3, c.indexed);
  const uint32_t entries = m.IndexEntries();
  if (c.indexed) {
    ASSERT_GT(entries, 0u);
  }
  const double probed =
      std::stod(morvex::test::ReadWholeFile(MediaFolder() / (std::string(c.file) + ".duration")));
  EXPECT_NEAR(m.Duration(), probed, 1.0) << "entries " << entries;

  uint32_t last = m.PlayableSeconds(), grew = 0;
  for (uint32_t p = 0; p < file.Count(); ++p) {
    if (file.HasPiece(p)) continue;
    file.Arrive(p);
    EXPECT_GE(m.PlayableSeconds(), last) << "piece " << p;
    grew += m.PlayableSeconds() > last;
    last = m.PlayableSeconds();
  }
  EXPECT_GE(grew, 2u);
  EXPECT_GE(last + 2, m.Duration());

  if (!c.indexed || c.kind == Kind::Mp3) return;
  const std::vector<Packet> packets = Packets(c.file);
  for (uint32_t t = 0; t < entries; ++t) {
    int64_t first = -1;
    for (const Packet& p : packets)
      if ((c.stream < 0 || p.stream == c.stream) && p.time >= t - 1e-6 && (first < 0 || p.pos < first))
        first = p.pos;
    if (first < 0) continue;
    int64_t early = -1;
    for (const Packet& p : packets)
      if ((c.stream < 0 || p.stream == c.stream) && p.time >= t - c.lag - 1e-6 &&
          (early < 0 || p.pos < early))
        early = p.pos;
    const int64_t at = m.PositionOf(t);
    EXPECT_LE(at, first) << c.file << " second " << t;
    EXPECT_GE(at + kPiece, early) << c.file << " second " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(VodMediaFiles, VodMediaFixture,
                         ::testing::Values(FixtureCase{"asf.wmv", Kind::Asf, true, -1, 1},
                                           FixtureCase{"asf_noindex.wmv", Kind::Asf, false, -1, 0},
                                           FixtureCase{"rm.rm", Kind::Rm, true, -1, 1},
                                           FixtureCase{"mp3_vbr.mp3", Kind::Mp3, true, -1, 0},
                                           FixtureCase{"mp3_cbr.mp3", Kind::Mp3, true, -1, 0},
                                           FixtureCase{"mp3_cbr_id3.mp3", Kind::Mp3, true, -1, 0},
                                           FixtureCase{"mp4_end.mp4", Kind::Mp4, true, 0, 0},
                                           FixtureCase{"mp4_fast.mp4", Kind::Mp4, true, 0, 0},
                                           FixtureCase{"mov_end.mov", Kind::Mp4, true, 0, 0},
                                           FixtureCase{"3gp_fast.3gp", Kind::Mp4, true, 0, 0}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// The long WMV with its head and its index in, the pieces between them still missing.
constexpr uint32_t kLongWmvPiece = 16384;
void TakeInHeadAndIndex(MemoryPieces& file) {
  CVodMedia& m = file.Media();
  ASSERT_EQ(file.Arrive(0), 0);
  for (auto p = static_cast<uint32_t>(m.IndexOffset() / kLongWmvPiece); p < file.Count(); ++p) file.Arrive(p);
  ASSERT_GE(m.IndexEntries(), 700u);
}

// A seek to second 600 of a long file whose pieces there are missing: the position is 599 and
// its piece is the one asked for next; a seek past the end changes nothing.
TEST(VodMediaSeek, SeekIntoMissingPiecesOfALongWmv) {
  MemoryPieces file(morvex::test::ReadWholeFile(MediaFolder() / "asf_long.wmv"), kLongWmvPiece, Kind::Asf);
  CVodMedia& m = file.Media();
  ASSERT_NO_FATAL_FAILURE(TakeInHeadAndIndex(file));
  const int32_t at600 = m.PieceOfSecond(600);
  ASSERT_GT(at600, 1);
  m.SeekTo(600, true);
  EXPECT_EQ(m.PlayablePosition(), 599);
  EXPECT_EQ(m.SeekTarget(), 600u);
  EXPECT_EQ(m.PlayablePiece(), m.PieceOfSecond(599));
  // Pieces of other places leave the position where the seek put it until the target's piece.
  file.Arrive(1);
  EXPECT_EQ(m.PlayablePosition(), 599);
  for (uint32_t p = static_cast<uint32_t>(m.PieceOfSecond(599)); p <= static_cast<uint32_t>(at600); ++p)
    if (!file.HasPiece(p)) file.Arrive(p);
  EXPECT_EQ(m.SeekTarget(), 0u);
  // A seek back to a second whose piece is here holds no target, so pieces still move it on.
  m.SeekTo(1, true);
  EXPECT_EQ(m.SeekTarget(), 0u);
  const int32_t before = m.PlayablePosition();
  uint32_t missing = 0;
  while (file.HasPiece(missing)) ++missing;
  file.Arrive(missing);
  EXPECT_GT(m.PlayablePosition(), before);
  // Past the end: no target that no piece would ever clear.
  m.SeekTo(m.IndexEntries(), true);
  m.SeekTo(100000, true);
  EXPECT_EQ(m.SeekTarget(), 0u);
}

// A user's seek that comes while a written piece moves the playable position on: the piece's
// move happens wholly before or after it, so the seek is never undone by a walk from the second
// before it. The probe runs inside the piece's step and lets the seek run meanwhile if it can.
TEST(VodMediaSeek, ASeekWhileAPieceIsTakenInIsNotUndone) {
  MemoryPieces file(morvex::test::ReadWholeFile(MediaFolder() / "asf_long.wmv"), kLongWmvPiece, Kind::Asf);
  CVodMedia& m = file.Media();
  ASSERT_NO_FATAL_FAILURE(TakeInHeadAndIndex(file));
  ASSERT_LT(m.PlayablePosition(), 100) << "the pieces up to second 600 are still missing";
  std::future<void> seek;
  VodMediaSeam::SetPieceStepProbe(m, [&] {
    seek = std::async(std::launch::async, [&] { m.SeekTo(600, true); });
    // Long enough for the seek to land here if nothing holds it back; it is awaited below anyway.
    seek.wait_for(std::chrono::milliseconds(200));
  });
  file.Arrive(1);
  VodMediaSeam::SetPieceStepProbe(m, nullptr);
  seek.get();
  EXPECT_EQ(m.SeekTarget(), 600u);
  EXPECT_EQ(m.PlayablePosition(), 599) << "the piece walked back from where it started";
  EXPECT_EQ(m.PlayablePiece(), m.PieceOfSecond(599));
}

// ---------------------------------------------------------------- crafted files

void Le32(std::string& s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void Le64(std::string& s, size_t at, uint64_t v) {
  Le32(s, at, static_cast<uint32_t>(v));
  Le32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
void Le16(std::string& s, size_t at, uint16_t v) {
  if (s.size() < at + 2) s.resize(at + 2);
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Be32(std::string& s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}
std::string Hex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}
const std::string kHeaderGuid = Hex("3026b2758e66cf11a6d900aa0062ce6c");
const std::string kFilePropsGuid = Hex("a1dcab8c47a9cf118ee400c00c205365");
const std::string kSimpleIndexGuid = Hex("90080033b1e5cf1189f400a0c90349cb");
const std::string kIndexObjectGuid = Hex("d329e2d6da35d111903400a0c90349be");

// An ASF file: a header of `headerSize` bytes (file properties, then padding), a data object
// of `dataSize` bytes, then `index`.
std::string Asf(uint32_t headerSize, uint32_t packetSize, uint32_t packets, uint64_t duration100ns,
                uint64_t dataSize, const std::string& index) {
  std::string s = kHeaderGuid;
  Le64(s, 16, headerSize);
  Le32(s, 24, 2);
  s.resize(30);
  std::string fp = kFilePropsGuid;
  Le64(fp, 16, 104);
  Le64(fp, 56, packets);
  Le64(fp, 64, duration100ns);
  Le32(fp, 88, 2);  // seekable
  Le32(fp, 92, packetSize);
  Le32(fp, 96, packetSize);
  fp.resize(104);
  s += fp;
  std::string pad(16, '\x11');  // an object this engine does not read
  Le64(pad, 16, headerSize - s.size());
  pad.resize(headerSize - s.size());
  s += pad;
  std::string data(16, '\x22');
  Le64(data, 16, dataSize);
  data.resize(dataSize);
  return s + data + index;
}
std::string SimpleIndex(const std::vector<uint32_t>& packets) {
  std::string s = kSimpleIndexGuid;
  Le64(s, 16, 56 + 6 * packets.size());
  Le32(s, 52, static_cast<uint32_t>(packets.size()));
  for (size_t i = 0; i < packets.size(); ++i) {
    Le32(s, 56 + 6 * i, packets[i]);
    Le16(s, 60 + 6 * i, 1);
  }
  return s;
}

TEST(VodMediaCrafted, AsfSimpleIndexPositionsAndTheEvenIndex) {
  constexpr uint32_t kPiece = 8192;
  std::vector<uint32_t> packets;
  for (uint32_t i = 0; i < 30; ++i) packets.push_back(i);
  {
    // Entry 10 names packet 10: 10 × 8000 + 5000 + 30.
    MemoryPieces f(Asf(5000, 8000, 30, 30 * 10000000ull, 50 + 30 * 8000, SimpleIndex(packets)), kPiece,
                   Kind::Asf);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_TRUE(f.Media().DurationUnknown());
    f.ArriveAll();
    EXPECT_EQ(f.Media().IndexEntries(), 30u);
    EXPECT_EQ(f.Media().PositionOf(10), 10 * 8000 + 5030);
    EXPECT_EQ(f.Media().PieceOfSecond(10), (10 * 8000 + 5030) / int(kPiece));
  }
  {
    // Second 0 begins in piece 1, which is missing: the position is -1, reported as 0 seconds.
    const uint32_t piece = 5000 + 26;
    MemoryPieces f(Asf(5000, 8000, 30, 30 * 10000000ull, 50 + 30 * 8000, SimpleIndex(packets)), piece,
                   Kind::Asf);
    ASSERT_EQ(f.Arrive(0), 0);
    for (uint32_t p = static_cast<uint32_t>(f.Media().IndexOffset() / piece); p < f.Count(); ++p) f.Arrive(p);
    ASSERT_EQ(f.Media().IndexEntries(), 30u);
    f.Media().SeekTo(0, false);
    EXPECT_EQ(f.Media().PlayablePosition(), -1);
    EXPECT_EQ(f.Media().PlayableSeconds(), 0u);
  }
  {
    // One entry says nothing: duration + 1 even entries over the packets.
    MemoryPieces f(Asf(5000, 8000, 30, 30 * 10000000ull, 50 + 30 * 8000, SimpleIndex({0})), kPiece,
                   Kind::Asf);
    f.ArriveAll();
    EXPECT_EQ(f.Media().IndexEntries(), 31u);
    EXPECT_EQ(f.Media().PositionOf(0), 5030);
    EXPECT_EQ(f.Media().PositionOf(15), int64_t(30 * 15 / 31) * 8000 + 5030);
  }
  {
    // The data object reaches the end: no index, the duration from the header.
    MemoryPieces f(Asf(5000, 8000, 30, 30 * 10000000ull, 50 + 30 * 8000, ""), kPiece, Kind::Asf);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_FALSE(f.Media().Seekable());
    EXPECT_EQ(f.Media().Duration(), 30u);
  }
}

TEST(VodMediaCrafted, AsfIndexObjectTakesTheSmallestOffsetOfEachEntry) {
  std::string idx = kIndexObjectGuid;
  const uint16_t s = 2;
  const uint32_t count = 4;
  Le64(idx, 16, 38 + 12 * s + 4 * s * count);
  Le32(idx, 24, 1000);
  Le16(idx, 28, s);
  Le32(idx, 30, 1);
  Le32(idx, 34 + 4 * s, count);
  for (uint32_t j = 0; j < count; ++j) {
    Le32(idx, 38 + 12 * s + 8 * j, 1000 * j + 500);
    Le32(idx, 38 + 12 * s + 8 * j + 4, 1000 * j + 100);
  }
  MemoryPieces f(Asf(600, 1000, 4, 4 * 10000000ull, 50 + 4000, idx), 1024, Kind::Asf);
  f.ArriveAll();
  ASSERT_EQ(f.Media().IndexEntries(), count);
  EXPECT_EQ(f.Media().PositionOf(3), 3100 + 600 + 30);
}

// Objects that would loop, run backwards or be read past their end are refused.
TEST(VodMediaCrafted, AsfShortAndOversizedObjectsAreRefused) {
  const std::string good = Asf(600, 1000, 4, 4 * 10000000ull, 50 + 4000, SimpleIndex({0, 1, 2, 3}));
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    bool headerReads, seekable;
  } cases[] = {
      // Without a header the file stays as expected at the start: with an index to come.
      {"sub-object of size 0", 30 + 16, 0, false, true},
      {"file properties under 96 bytes", 30 + 16, 90, false, true},
      {"header larger than the piece", 16, 1u << 20, false, true},
      {"data object past the file", 600 + 16, 1u << 30, true, false},
      {"index count beyond its object", 600 + 4050 + 52, 100000, true, false},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    Le64(bytes, c.at, c.value);
    MemoryPieces f(bytes, 1024, Kind::Asf);
    EXPECT_EQ(f.Arrive(0) == 0, c.headerReads) << c.what;
    f.ArriveAll();
    EXPECT_EQ(f.Media().Seekable(), c.seekable) << c.what;
    EXPECT_EQ(f.Media().IndexEntries(), 0u) << c.what;
  }
}

std::string RmIndexChunk(const std::vector<std::pair<uint32_t, uint32_t>>& records, uint32_t next) {
  std::string s = "INDX";
  Be32(s, 4, static_cast<uint32_t>(20 + 14 * records.size()));
  s.resize(10);
  Be32(s, 10, static_cast<uint32_t>(records.size()));
  s.resize(16);
  Be32(s, 16, next);
  for (const auto& [time, offset] : records) {
    std::string r(2, '\0');
    Be32(r, 2, time);
    Be32(r, 6, offset);
    Be32(r, 10, 1);
    s += r;
  }
  return s;
}

TEST(VodMediaCrafted, RealMediaTableNeverDecreasesAndShortChunksEndTheWalk) {
  std::string s = ".RMF";
  Be32(s, 4, 18);
  s.resize(18);
  std::string prop = "PROP";
  Be32(prop, 4, 50);
  Be32(prop, 30, 6000);  // 6 s
  prop.resize(50);
  const size_t propAt = s.size();
  s += prop;
  std::string data = "DATA";
  Be32(data, 4, 4000);
  data.resize(4000);
  Be32(s, propAt + 42, static_cast<uint32_t>(s.size()));
  s += data;
  const auto indexAt = static_cast<uint32_t>(s.size());
  Be32(s, propAt + 38, indexAt);
  s += RmIndexChunk({{0, 100}, {2000, 1500}, {4000, 3000}}, 0);
  s += RmIndexChunk({{0, 80}, {2000, 1400}, {4000, 3100}}, 0);
  MemoryPieces f(s, 1024, Kind::Rm);
  ASSERT_EQ(f.Arrive(0), 0);
  EXPECT_TRUE(f.Media().DurationUnknown());
  f.ArriveAll();
  ASSERT_EQ(f.Media().IndexEntries(), 6u);
  int64_t before = 0;
  for (uint32_t t = 0; t < 6; ++t) {
    EXPECT_GE(f.Media().PositionOf(t), before) << t;
    before = f.Media().PositionOf(t);
  }
  EXPECT_EQ(f.Media().PositionOf(0), 80);

  // A chunk of size 4 after the header ends the walk instead of looping on it.
  std::string loop = s;
  Be32(loop, propAt + 4, 4);
  MemoryPieces g(loop, 1024, Kind::Rm);
  EXPECT_EQ(g.Arrive(0), 0);
}

std::string Mp3Frame(uint8_t b1, uint8_t b2, uint8_t b3, size_t size) {
  std::string f(size, '\0');
  f[0] = '\xFF';
  f[1] = static_cast<char>(b1);
  f[2] = static_cast<char>(b2);
  f[3] = static_cast<char>(b3);
  return f;
}

TEST(VodMediaCrafted, Mp3HeadersTagsAndXing) {
  constexpr uint32_t kPiece = 8192;
  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz, stereo: 417-byte frames.
  const std::string frame = Mp3Frame(0xFB, 0x90, 0x00, 417);
  std::string body;
  for (int i = 0; i < 100; ++i) body += frame;
  {
    // A tag of 4096 bytes: the audio starts at the first sync at or after 4106.
    std::string tag = "ID3";
    tag += std::string("\x04\x00\x00", 3);
    tag += std::string("\x00\x00\x20\x00", 4);  // 4096 in seven-bit bytes
    tag.resize(4106, '\xFF');                   // sync-looking bytes inside the tag are skipped
    MemoryPieces f(tag + std::string(7, '\0') + body, kPiece, Kind::Mp3);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_EQ(f.Media().DataStart(), 4113u);
    EXPECT_EQ(f.Media().IndexEntries(), 0u) << "the length comes with the last piece";
    f.Arrive(f.Count() - 1);
    const uint64_t size = 4113 + body.size();
    EXPECT_EQ(f.Media().IndexEntries(), static_cast<uint32_t>(double(size - 128 - 4113) * 0.026 / 417 + 1));
  }
  {
    // Xing counting 1000 frames: 27 s with the last piece present, 0 without.
    std::string x = frame;
    std::memcpy(&x[36], "Xing", 4);
    std::string tail;
    Be32(tail, 0, 1);
    Be32(tail, 4, 1000);
    x.replace(40, 8, tail);
    const std::string file = x + body + body + body;
    MemoryPieces late(file, kPiece, Kind::Mp3);
    ASSERT_EQ(late.Arrive(0), 0);
    EXPECT_EQ(late.Media().IndexEntries(), 0u);
    MemoryPieces early(file, kPiece, Kind::Mp3);
    early.Arrive(early.Count() - 1);
    early.Arrive(0);
    EXPECT_EQ(early.Media().IndexEntries(), 27u);
  }
  // Frames whose rate cannot be known, and a tag longer than the piece.
  struct Case {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"free format", Mp3Frame(0xFB, 0x00, 0x00, 417) + body},
      {"reserved sampling rate", Mp3Frame(0xFB, 0x9C, 0x00, 417) + body},
      {"reserved version", Mp3Frame(0xEB, 0x90, 0x00, 417) + body},
      {"bad bitrate", Mp3Frame(0xFB, 0xF0, 0x00, 417) + body},
      {"tag longer than the piece",
       std::string("ID3\x04\x00\x00\x00\x01\x00\x00", 10) + std::string(20000, '\0') + body},
  };
  for (const Case& c : refused) {
    MemoryPieces f(c.bytes, kPiece, Kind::Mp3);
    EXPECT_EQ(f.Arrive(0), -1) << c.what;
  }
}

std::string Box(const char* type, const std::string& body) {
  std::string s;
  Be32(s, 0, static_cast<uint32_t>(8 + body.size()));
  return s + std::string(type, 4) + body;
}
std::string FullBox(const char* type, const std::string& body) {
  return Box(type, std::string(4, '\0') + body);
}
std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) Be32(s, s.size(), w);
  return s;
}
// One track of `seconds` seconds at 1000 units per second, one sample per second, one chunk
// per sample at `chunk0 + 1000 × i`.
std::string Moov(uint32_t seconds, uint32_t timeScale, uint32_t chunk0) {
  std::string stco = Words({seconds});
  for (uint32_t i = 0; i < seconds; ++i) stco += Words({chunk0 + 1000 * i});
  const std::string stbl = Box("stbl", FullBox("stts", Words({1, seconds, 1000})) +
                                           FullBox("stsc", Words({1, 1, 1, 1})) + FullBox("stco", stco));
  const std::string mdhd = FullBox("mdhd", Words({0, 0, timeScale, seconds * 1000, 0}));
  return Box("moov", Box("trak", Box("mdia", mdhd + Box("minf", stbl))));
}

TEST(VodMediaCrafted, Mp4BoxesTablesAndBrokenSizes) {
  constexpr uint32_t kPiece = 4096;
  const std::string ftyp = Box("ftyp", "isom0000");
  {
    // moov after a large media box: found once the end of the file is here.
    const std::string mdat = Box("mdat", std::string(40000, '\0'));
    MemoryPieces f(ftyp + Box("free", "") + mdat + Moov(30, 1000, 100), kPiece, Kind::Mp4);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_EQ(f.Media().DataStart(), ftyp.size() + 8);
    EXPECT_EQ(f.Media().IndexOffset(), ftyp.size() + 8 + mdat.size());
    EXPECT_TRUE(f.Media().DurationUnknown());
    for (uint32_t p = 1; p + 1 < f.Count(); ++p) f.Arrive(p);
    EXPECT_EQ(f.Media().IndexEntries(), 0u);
    f.Arrive(f.Count() - 1);
    ASSERT_EQ(f.Media().IndexEntries(), 30u);
    EXPECT_EQ(f.Media().PositionOf(7), 7100);
    EXPECT_EQ(f.Media().PlayablePosition(), 29);
  }
  {
    // A 64-bit size (size 1) is read as such.
    std::string big = Words({1}) + "mdat" + Words({0, 16 + 40000}) + std::string(40000, '\0');
    MemoryPieces f(ftyp + big + Moov(30, 1000, 100), kPiece, Kind::Mp4);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_EQ(f.Media().IndexOffset(), ftyp.size() + big.size());
    f.ArriveAll();
    EXPECT_EQ(f.Media().IndexEntries(), 30u);
  }
  {
    // A box of size 0 on the way is a format error; the walk does not loop on it.
    MemoryPieces f(ftyp + Words({0}) + "free" + std::string(9000, '\0'), kPiece, Kind::Mp4);
    EXPECT_EQ(f.Arrive(0), -2);
  }
  {
    // Time scale 0 gives no table: not seekable.
    MemoryPieces f(Moov(30, 0, 100) + Box("mdat", std::string(9000, '\0')), kPiece, Kind::Mp4);
    ASSERT_EQ(f.Arrive(0), 0);
    f.ArriveAll();
    EXPECT_EQ(f.Media().IndexEntries(), 0u);
    EXPECT_FALSE(f.Media().Seekable());
  }
  {
    // A moov box that reaches past the first piece is read from the file once it is all here.
    MemoryPieces f(ftyp + Moov(2000, 1000, 100), kPiece, Kind::Mp4);
    ASSERT_EQ(f.Arrive(0), 0);
    EXPECT_EQ(f.Media().IndexEntries(), 0u);
    f.ArriveAll();
    EXPECT_EQ(f.Media().IndexEntries(), 2000u);
  }
}

}  // namespace
}  // namespace hawser
