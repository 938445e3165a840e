/*
 * Parses ASF, RealMedia, MP3 and MP4 headers and time indexes out of the pieces of a file being
 * downloaded, and works out how many seconds from the start can be played. OnPieceWritten drives
 * the flow: the format's ParseMediaHeader hands piece 0, and later the index bytes, to the free
 * Read functions, and the table they give is published under lock_. The base class then walks the
 * seconds, turning each into a byte position with PositionLocked and into a piece with
 * PieceOfPosition, and stops at the first piece that is missing. SetGeometry has to come first,
 * because that mapping needs the file size and piece length.
 */
#include "hawser/vod_media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hawser {

namespace {

using Guard = std::lock_guard<std::mutex>;

// These readers build values byte by byte, so neither the machine's byte order nor the alignment
// of `p` matters. They check no bounds; the caller must have done so.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// ASF object identifiers as they lie in the file.
struct Guid {
  uint8_t b[16];
};
// The first three fields are stored little-endian and the last eight bytes in written order, so
// 0x75B22630 becomes the bytes 30 26 B2 75. Is() can then compare with a plain memcmp.
constexpr Guid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g.b[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.b[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.b[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g.b[8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
  return g;
}
constexpr Guid kHeaderObject = MakeGuid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6Cull);
constexpr Guid kFileProperties = MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ull);
constexpr Guid kStreamProperties = MakeGuid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ull);
constexpr Guid kVideoMedia = MakeGuid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442Bull);
constexpr Guid kSimpleIndex = MakeGuid(0x33000890, 0xE5B1, 0x11CF, 0x89F400A0C90349CBull);
constexpr Guid kIndexObject = MakeGuid(0xD6E229D3, 0x35DA, 0x11D1, 0x903400A0C90349BEull);

bool Is(const uint8_t* p, const Guid& g) { return std::memcmp(p, g.b, 16) == 0; }

constexpr uint32_t kAsfObjectHeader = 24;

}  // namespace

// ---------------------------------------------------------------- ASF

bool ReadAsfHeader(const uint8_t* p, uint32_t n, uint64_t fileSize, AsfHeader& out) {
  out = AsfHeader{};
  if (n < 30 || !Is(p, kHeaderObject)) return false;
  const uint64_t headerSize = Le64(p + 16);
  // The header must lie in the bytes at hand.
  if (headerSize < 30 || headerSize > n) return false;
  out.headerSize = headerSize;
  uint64_t at = 30;
  bool haveFileProperties = false;
  while (at + kAsfObjectHeader <= headerSize) {
    const uint8_t* o = p + at;
    const uint64_t size = Le64(o + 16);
    if (size < kAsfObjectHeader || size > headerSize - at) return false;
    if (Is(o, kFileProperties)) {
      // The last field read below ends at byte 96, at 92 + 4.
      if (size < 96) return false;
      out.packetCount = Le32(o + 56);
      // The play duration and the index count the preroll too, which is not media time.
      out.prerollSeconds = static_cast<uint32_t>(std::min<uint64_t>(Le64(o + 80) / 1000, kVodMaxSeconds));
      // The preroll is stored in milliseconds and the play duration in 100-ns units, hence the
      // factor of 10000. A preroll of 3000 becomes 30000000 units, or 3 seconds.
      const uint64_t preroll = Le64(o + 80) * 10000;
      out.duration = Le64(o + 64);
      out.duration = out.duration > preroll ? out.duration - preroll : 0;
      const uint32_t flags = Le32(o + 88);
      out.packetSize = Le32(o + 92);
      // Without the seekable flag, a file still counts as seekable when it has a duration and its
      // packet count is not all ones.
      out.seekable = (flags & 2) != 0 || (out.duration != 0 && out.packetCount != 0xFFFFFFFFu);
      haveFileProperties = true;
    } else if (Is(o, kStreamProperties) && size >= 86 && Is(o + 24, kVideoMedia)) {
      // Width and height are the first eight bytes of the video stream's type-specific data, which
      // is why the object must reach byte 86.
      out.width = Le32(o + 78);
      out.height = Le32(o + 82);
    }
    at += size;
  }
  if (at != headerSize || !haveFileProperties) return false;
  if (out.seekable) {
    // The data object follows the header; the index follows the data object.
    if (headerSize + kAsfObjectHeader > n) {
      out.seekable = false;
    } else {
      const uint64_t dataSize = Le64(p + headerSize + 16);
      const uint64_t index = headerSize + dataSize;
      // The test against headerSize catches a sum that wrapped around 64 bits. An index at or past
      // the end of the file means there is none.
      if (dataSize < kAsfObjectHeader || index < headerSize || index >= fileSize)
        out.seekable = false;
      else
        out.indexOffset = index;
    }
  }
  return true;
}

// Accepts either of the two index kinds and fills only the matching vector of `out`. The object's
// stated size and the bytes at hand both limit what is read, and the smaller of the two wins.
bool ReadAsfIndex(const uint8_t* p, uint32_t n, const AsfHeader& header, AsfIndex& out) {
  out = AsfIndex{};
  if (n < kAsfObjectHeader) return false;
  const uint64_t size = Le64(p + 16);
  if (size < kAsfObjectHeader) return false;
  const uint64_t end = std::min<uint64_t>(size, n);
  if (Is(p, kSimpleIndex)) {
    if (end < 56) return false;
    uint32_t count = Le32(p + 52);
    if (count < 2) {
      // One entry says nothing: an even index over the duration.
      const uint64_t seconds = header.duration / 10000000 + 1;
      if (seconds > kVodMaxSeconds) return false;
      // With 600 packets and a duration of 10 seconds, count is 11 and entry 1 is packet 600 * 1 /
      // 11 = 54.
      count = static_cast<uint32_t>(seconds);
      out.simple.resize(count);
      for (uint32_t j = 0; j < count; ++j)
        out.simple[j] = {static_cast<uint32_t>(double(header.packetCount) * j / count), 1};
      return true;
    }
    // The fixed part is 56 bytes and each entry 6: a 32-bit packet number and a 16-bit packet
    // count. The 64-bit product keeps a huge count from wrapping past the check.
    if (count > kVodMaxSeconds || 56 + uint64_t(count) * 6 > end) return false;
    out.simple.resize(count);
    for (uint32_t j = 0; j < count; ++j) out.simple[j] = {Le32(p + 56 + 6 * j), Le16(p + 60 + 6 * j)};
    return true;
  }
  if (Is(p, kIndexObject)) {
    if (end < 34) return false;
    const uint32_t s = Le16(p + 28);
    if (s == 0) return false;
    // The entry count follows `s` specifiers of 4 bytes, and the entries follow `s` block
    // positions of 8 bytes. For s = 2 the count is at 42 and the entries start at 62. Checking
    // entriesAt against `end` covers the read of the count as well.
    const uint64_t countAt = 34 + 4 * uint64_t(s), entriesAt = 38 + 12 * uint64_t(s);
    if (entriesAt > end) return false;
    const uint32_t count = Le32(p + countAt);
    if (count > kVodMaxSeconds || entriesAt + uint64_t(count) * 4 * s > end) return false;
    out.offsets.resize(count);
    for (uint32_t j = 0; j < count; ++j) {
      const uint8_t* e = p + entriesAt + uint64_t(j) * 4 * s;
      // Each entry holds one offset per specifier. The lowest is kept, so that reading from it
      // misses none of the streams' data for that second.
      uint32_t least = Le32(e);
      for (uint32_t k = 1; k < s; ++k) least = std::min(least, Le32(e + 4 * k));
      out.offsets[j] = least;
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- RealMedia

bool ReadRmHeader(const uint8_t* p, uint32_t n, RmHeader& out) {
  out = RmHeader{};
  if (n < 8 || std::memcmp(p, ".RMF", 4) != 0) return false;
  uint64_t at = Be32(p + 4);
  if (at < 8) return false;
  while (at + 8 <= n) {
    const uint8_t* c = p + at;
    const uint32_t size = Be32(c + 4);
    if (size < 8) break;
    if (std::memcmp(c, "DATA", 4) == 0) {
      // DATA and PROP both set dataStart, and whichever comes later in the file wins.
      out.dataStart = static_cast<uint32_t>(at);
    } else if (std::memcmp(c, "PROP", 4) == 0 && size >= 46 && at + 46 <= n) {
      out.duration = Be32(c + 30);
      out.indexOffset = Be32(c + 38);
      out.dataStart = Be32(c + 42);
    }
    at += size;
  }
  return true;
}

namespace {
struct RmRecord {
  uint32_t time, offset;
};
// The records of one INDX chunk at `at`; its size through `size`.
bool RmChunk(const uint8_t* p, uint64_t n, uint64_t at, std::vector<RmRecord>& records, uint32_t& size) {
  if (at + 20 > n || std::memcmp(p + at, "INDX", 4) != 0) return false;
  size = Be32(p + at + 4);
  const uint32_t count = Be32(p + at + 10);
  // The fixed part of the chunk is 20 bytes and each record 14, with the time at 2 and the offset
  // at 6 within the record. A count that does not fit the chunk is refused before the vector is
  // sized by it.
  if (size < 20 || at + size > n || 20 + uint64_t(count) * 14 > size) return false;
  records.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = p + at + 20 + 14 * uint64_t(i);
    records[i] = {Be32(r + 2), Be32(r + 6)};
  }
  return true;
}
}  // namespace

// Needs two INDX chunks back to back and merges them into one offset per whole second of the
// duration; 4500 ms gives 4 entries. A duration under one second, or over kVodMaxSeconds, fails.
bool ReadRmIndex(const uint8_t* p, uint32_t n, uint32_t durationMs, std::vector<uint32_t>& table) {
  table.clear();
  std::vector<RmRecord> first, second;
  uint32_t size1 = 0, size2 = 0;
  if (!RmChunk(p, n, 0, first, size1) || size1 >= n || !RmChunk(p, n, size1, second, size2)) return false;
  const uint32_t count = durationMs / 1000;
  if (count == 0 || count > kVodMaxSeconds) return false;
  table.assign(count, 0);
  size_t c1 = 0, c2 = 0;
  uint64_t off = 0;
  // Consumes the records due by `off` but stays on the last one due while the next is still ahead,
  // so later seconds can use it again. With records at 0 and 2500 ms, seconds 0 to 2 use the
  // first. Second 3 also starts from the first, as an entry already set is only replaced when
  // `lower` is true and the new offset is smaller. An entry of 0 means not set yet.
  auto walk = [&](const std::vector<RmRecord>& recs, size_t& c, uint32_t& entry, bool lower) {
    while (c < recs.size() && recs[c].time <= off) {
      if (entry == 0)
        entry = recs[c].offset;
      else if (lower)
        entry = std::min(entry, recs[c].offset);
      if (c + 1 < recs.size() && recs[c + 1].time > off) break;
      ++c;
    }
  };
  for (uint32_t k = 0; k < count; ++k) {
    walk(first, c1, table[k], false);
    walk(second, c2, table[k], true);
    // Once a chunk's records run out, its walk adds nothing and the entry may still be 0. Carrying
    // the previous value forward fills such gaps and keeps the table from ever going backwards.
    if (k > 0 && table[k] < table[k - 1]) table[k] = table[k - 1];
    off += 1000;
  }
  return true;
}

// ---------------------------------------------------------------- MP3

namespace {
// kbit/s by [MPEG-1 ? 0 : 1][layer 0..2][index]
constexpr uint16_t kMp3Bitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr uint32_t kMp3Rates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
}  // namespace

// Skips an ID3v2 tag, takes the first position that looks like a frame sync and judges the file by
// that one header. If its fields are reserved the read fails; no later sync is tried.
bool ReadMp3Header(const uint8_t* p, uint32_t n, Mp3Header& out) {
  out = Mp3Header{};
  uint64_t at = 0;
  // The tag size is stored in 7-bit groups and leaves out the tag's own 10 bytes. A tag reaching
  // past the buffer puts `at` beyond n, and the check after the scan then fails.
  if (n >= 10 && std::memcmp(p, "ID3", 3) == 0)
    at = 10 + (uint32_t(p[6] & 0x7F) << 21 | uint32_t(p[7] & 0x7F) << 14 | uint32_t(p[8] & 0x7F) << 7 |
               (p[9] & 0x7F));
  for (; at + 4 <= n; ++at)
    if (p[at] == 0xFF && (p[at + 1] & 0xE0) == 0xE0) break;
  if (at + 4 > n) return false;
  const uint8_t* h = p + at;
  const int version = 3 - ((h[1] >> 3) & 3);  // 0 MPEG-1, 1 MPEG-2, 2 reserved, 3 MPEG-2.5
  const int layer = 3 - ((h[1] >> 1) & 3);    // 0 Layer I .. 2 Layer III, 3 reserved
  const int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  const bool mono = (h[3] >> 6) == 3;
  // Reserved values and free format carry no rate to divide by.
  if (version > 1 || layer > 2 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  out.dataStart = static_cast<uint32_t>(at);
  const uint32_t bitrate = kMp3Bitrates[version][layer][bitrateIndex];
  // For MPEG-1 at 128 kbit/s and 44100 Hz without padding this is 144 * 128000 / 44100 = 417
  // bytes.
  out.frameSize = (version == 0 ? 144u : 72u) * bitrate * 1000 / kMp3Rates[version][rateIndex] + padding;
  // The Xing tag sits after the 4-byte frame header and the side information, whose length depends
  // on version and channels: 4 + 32 for MPEG-1 stereo, 4 + 17 for MPEG-1 mono or MPEG-2 stereo, 4
  // + 9 for MPEG-2 mono. Bit 0 of its flags says that a frame count follows.
  const uint32_t xing = version == 0 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  if (at + xing + 12 <= n && std::memcmp(h + xing, "Xing", 4) == 0 && (Be32(h + xing + 4) & 1) != 0)
    out.xingFrames = Be32(h + xing + 8);
  return true;
}

// A body of 1000000 bytes with 417-byte frames gives 62.35 + 1, cut to 63 seconds. A file too
// short for a body gives 1, while a zero frame size or a result above kVodMaxSeconds gives 0,
// which callers store as no entries.
uint32_t Mp3Seconds(uint64_t fileSize, uint32_t dataStart, uint32_t frameSize) {
  if (frameSize == 0) return 0;
  const uint64_t body = fileSize > 128 + uint64_t(dataStart) ? fileSize - 128 - dataStart : 0;
  const double seconds = double(body) * 0.026 / frameSize + 1;
  return seconds > kVodMaxSeconds ? 0 : static_cast<uint32_t>(seconds);
}

// ---------------------------------------------------------------- MP4

namespace {
// While looking for the moov, a box of at least this size is taken to be the media data.
constexpr uint64_t kSmallBox = 10240;

// Size of the box at `at` within `n` bytes, 0 when it cannot be read or is below 8.
uint64_t BoxSize(const uint8_t* p, uint64_t n, uint64_t at) {
  if (at + 8 > n) return 0;
  uint64_t size = Be32(p + at);
  if (size == 1) {
    if (at + 16 > n) return 0;
    size = Be64(p + at + 8);
    return size < 16 ? 0 : size;
  }
  return size < 8 ? 0 : size;
}
// Only meaningful once BoxSize has accepted the box, since nothing is checked here.
uint64_t BoxHeader(const uint8_t* p, uint64_t at) { return Be32(p + at) == 1 ? 16 : 8; }
bool IsType(const uint8_t* p, uint64_t at, const char* type) { return std::memcmp(p + at + 4, type, 4) == 0; }

// The first child of `type` among the boxes in [from, to); on success `at` and `size` name it.
bool Child(const uint8_t* p, uint64_t from, uint64_t to, const char* type, uint64_t& at, uint64_t& size) {
  for (uint64_t c = from; c + 8 <= to;) {
    const uint64_t s = BoxSize(p, to, c);
    if (s == 0 || s > to - c) return false;
    if (IsType(p, c, type)) {
      at = c;
      size = s;
      return true;
    }
    c += s;
  }
  return false;
}

// What ReadTrack collects from one trak box: the media header's clock, and the tables that lead
// from time to sample, sample to chunk and chunk to file offset.
struct TrackTables {
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // count, delta
  // A run holds from its firstChunk, counted from 1, up to the firstChunk of the next run.
  struct Run {
    uint32_t firstChunk, samplesPerChunk;
  };
  std::vector<Run> stsc;
  std::vector<uint32_t> stco;
};

// A full box's entries: count at 12, `width` bytes each from 16, all inside the box.
bool Entries(const uint8_t* p, uint64_t at, uint64_t size, uint32_t width, uint32_t& count) {
  if (size < 16) return false;
  count = Be32(p + at + 12);
  return count <= size / width && 16 + uint64_t(count) * width <= size;
}

// Descends from trak through mdia and minf to stbl, bounding each search by the box found before
// it. Any box that is absent or too short fails the track, including a missing stco.
bool ReadTrack(const uint8_t* p, uint64_t trak, uint64_t trakSize, TrackTables& t) {
  uint64_t mdia, mdiaSize, hdr, hdrSize, minf, minfSize, stbl, stblSize, b, bs;
  uint64_t end = trak + trakSize;
  if (!Child(p, trak + BoxHeader(p, trak), end, "mdia", mdia, mdiaSize)) return false;
  end = mdia + mdiaSize;
  const uint64_t in = mdia + BoxHeader(p, mdia);
  if (!Child(p, in, end, "mdhd", hdr, hdrSize) || hdrSize < 12) return false;
  // Version 1 of the media header has 64-bit times, which moves the time scale from 20 to 28 and
  // the duration from 24 to 32.
  if (p[hdr + 8] == 1) {
    if (hdrSize < 40) return false;
    t.timeScale = Be32(p + hdr + 28);
    t.duration = Be64(p + hdr + 32);
  } else {
    if (hdrSize < 28) return false;
    t.timeScale = Be32(p + hdr + 20);
    t.duration = Be32(p + hdr + 24);
  }
  if (!Child(p, in, end, "minf", minf, minfSize)) return false;
  if (!Child(p, minf + BoxHeader(p, minf), minf + minfSize, "stbl", stbl, stblSize)) return false;
  const uint64_t from = stbl + BoxHeader(p, stbl), to = stbl + stblSize;
  uint32_t count = 0;
  if (!Child(p, from, to, "stts", b, bs) || !Entries(p, b, bs, 8, count)) return false;
  for (uint32_t i = 0; i < count; ++i)
    t.stts.emplace_back(Be32(p + b + 16 + 8 * i), Be32(p + b + 20 + 8 * i));
  if (!Child(p, from, to, "stsc", b, bs) || !Entries(p, b, bs, 12, count)) return false;
  for (uint32_t i = 0; i < count; ++i)
    t.stsc.push_back({Be32(p + b + 16 + 12 * uint64_t(i)), Be32(p + b + 20 + 12 * uint64_t(i))});
  if (!Child(p, from, to, "stco", b, bs) || !Entries(p, b, bs, 4, count)) return false;
  for (uint32_t i = 0; i < count; ++i) t.stco.push_back(Be32(p + b + 16 + 4 * uint64_t(i)));
  return true;
}
}  // namespace

int64_t FindMp4Box(const uint8_t* p, uint64_t n, const char type[4]) {
  for (uint64_t at = 0; at + 8 <= n;) {
    const uint64_t size = BoxSize(p, n, at);
    if (size == 0) return -1;
    if (IsType(p, at, type)) return static_cast<int64_t>(at);
    if (size > n - at) return -1;
    at += size;
  }
  return -1;
}

// Three layouts are told apart: moov first or right after ftyp, moov after a few small boxes, and
// media before the moov. With a 24-byte ftyp, an 8-byte box and then media of 5000000 bytes,
// dataStart is 32 and moovOffset is 5000032, where the region search later begins.
int ReadMp4Start(const uint8_t* p, uint32_t n, Mp4Start& out) {
  out = Mp4Start{};
  uint64_t at = 0;
  if (n >= 8 && IsType(p, 0, "ftyp")) {
    const uint64_t size = BoxSize(p, n, 0);
    if (size == 0) return -1;
    out.ftyp = true;
    at = size;
  }
  if (out.ftyp && !(at + 8 <= n && IsType(p, at, "moov"))) {
    // Boxes before the media; the first large one (the media data) ends the walk.
    uint64_t size = 0;
    while (at + 8 <= n) {
      // Tested before BoxSize, which returns 0 for this and for an unreadable box alike, while the
      // caller needs -2 here.
      if (Be32(p + at) == 0) return -2;
      size = BoxSize(p, n, at);
      if (size == 0) return -1;
      // The type is tested before the box is judged by size, so a large moov ends the walk as a
      // moov and not as media.
      if (IsType(p, at, "moov") || size >= kSmallBox || size > n - at) break;
      at += size;
    }
    if (at + 8 > n) return -1;
    if (!IsType(p, at, "moov")) {
      out.dataStart = at;
      out.moovOffset = at + size;
      out.moovAfterMedia = true;
      return 0;
    }
  } else if (!out.ftyp && !(n >= 8 && IsType(p, 0, "moov"))) {
    return -1;
  }
  const uint64_t size = BoxSize(p, n, at);
  if (size == 0) return -1;
  out.moovOffset = at;
  out.moovSize = size;
  out.dataStart = at + size;
  out.moovHere = size <= n - at;
  return 0;
}

// Looks at no more than the first two tracks. Offsets come from the first one, while the last one
// found sets how many seconds the table has. One unreadable track among them fails the whole box.
bool ReadMp4Moov(const uint8_t* p, uint32_t n, std::vector<uint32_t>& table) {
  table.clear();
  const uint64_t moovSize = BoxSize(p, n, 0);
  if (moovSize == 0 || moovSize > n || !IsType(p, 0, "moov")) return false;
  TrackTables tracks[2];
  int found = 0;
  for (uint64_t c = BoxHeader(p, 0); c + 8 <= moovSize && found < 2;) {
    const uint64_t s = BoxSize(p, moovSize, c);
    if (s == 0 || s > moovSize - c) break;
    if (IsType(p, c, "trak")) {
      if (!ReadTrack(p, c, s, tracks[found])) return false;
      ++found;
    }
    c += s;
  }
  if (found == 0) return false;
  const TrackTables& t = tracks[0];
  const TrackTables& last = tracks[found - 1];
  if (t.timeScale == 0 || last.timeScale == 0 || t.stsc.empty() || t.stco.empty()) return false;
  const uint64_t seconds = last.duration / last.timeScale;
  if (seconds == 0 || seconds > kVodMaxSeconds) return false;
  // These values are used below as a divisor and as a chunk number counted from 1, so neither may
  // be 0.
  for (const auto& run : t.stsc)
    if (run.samplesPerChunk == 0 || run.firstChunk == 0) return false;
  table.resize(seconds);
  // All cursors carry over from one second to the next, so each table is passed through only once
  // however long the media is.
  uint64_t sample = 0, time = 0, before = 0;  // samples before the current run
  size_t tts = 0, run = 0;
  uint32_t usedInEntry = 0;
  for (uint64_t l = 0; l < seconds; ++l) {
    const uint64_t target = l * t.timeScale;
    // Samples that start before second l, counted within each time-to-sample entry.
    while (time < target && tts < t.stts.size()) {
      const auto [count, delta] = t.stts[tts];
      const uint32_t left = count - usedInEntry;
      uint64_t take = left;
      // Rounds up to the first sample at or after the target. With a time scale of 1000 and a
      // delta of 40, second 1 takes (1000 + 39) / 40 = 25 samples. A delta of 0 moves no time, so
      // the rest of that entry is taken whole and the loop still advances.
      if (delta != 0) take = std::min<uint64_t>(left, (target - time + delta - 1) / delta);
      sample += take;
      time += take * delta;
      usedInEntry += static_cast<uint32_t>(take);
      if (usedInEntry >= count) {
        ++tts;
        usedInEntry = 0;
      }
    }
    // The run that holds that sample.
    while (run + 1 < t.stsc.size()) {
      const auto& cur = t.stsc[run];
      const auto& next = t.stsc[run + 1];
      // Runs must start at rising chunks; otherwise the unsigned subtraction below would wrap.
      if (next.firstChunk <= cur.firstChunk) return table.clear(), false;
      const uint64_t nextBefore = before + uint64_t(next.firstChunk - cur.firstChunk) * cur.samplesPerChunk;
      if (nextBefore > sample) break;
      before = nextBefore;
      ++run;
    }
    const auto& cur = t.stsc[run];
    // With 10 samples per chunk from chunk 1 on, sample 25 gives 25 / 10 + 1 - 1 = 2, the index of
    // the third chunk. A result beyond stco drops the whole table, so a caller never gets a
    // half-filled one.
    const uint64_t chunk = (sample - before) / cur.samplesPerChunk + cur.firstChunk - 1;
    if (chunk >= t.stco.size()) return table.clear(), false;
    table[l] = t.stco[chunk];
  }
  return true;
}

// ---------------------------------------------------------------- the task's view

void CVodMedia::SetGeometry(IVodPieces* pieces, uint64_t fileSize, uint32_t pieceLength) {
  Guard g(lock_);
  // Set once: what is read without the lock afterwards never changes.
  if (geometry_.load()) return;
  pieces_ = pieces;
  fileSize_ = fileSize;
  pieceLength_ = pieceLength;
  // Rounds up, so a shorter last piece is counted: 10 bytes in pieces of 4 make 3.
  pieceCount_ = pieceLength == 0 ? 0 : static_cast<uint32_t>((fileSize + pieceLength - 1) / pieceLength);
  // Stored last: whoever sees the flag set also sees the fields written before it. A piece length
  // of 0 leaves it unset, so a later call can still supply the geometry.
  geometry_.store(pieceLength != 0);
}

// The walk stores -1 when even second 0 lies in a missing piece.
uint32_t CVodMedia::PlayableSeconds() const { return static_cast<uint32_t>(std::max(playable_.load(), 0)); }

int32_t CVodMedia::PieceOfPosition(int64_t position) const {
  if (position < 0 || pieceLength_ == 0 || pieceCount_ == 0) return -1;
  return static_cast<int32_t>(std::min<uint64_t>(uint64_t(position) / pieceLength_, pieceCount_ - 1));
}

int64_t CVodMedia::PositionOf(uint32_t t) {
  // lock_ is not recursive, so code that already holds it must call PositionLocked directly.
  Guard g(lock_);
  return PositionLocked(t);
}

int32_t CVodMedia::PlayablePiece() { return PieceOfPosition(PositionOf(PlayableSeconds())); }

int32_t CVodMedia::PieceOfSecond(uint32_t t) {
  Guard g(lock_);
  if (!HasTableLocked()) return -1;
  return PieceOfPosition(PositionLocked(t));
}

// Both ends are included.
bool CVodMedia::PiecesPresent(uint32_t first, uint32_t last) {
  for (uint32_t i = first; i <= last; ++i)
    if (!pieces_->HasPiece(i)) return false;
  return true;
}

void CVodMedia::SeekTo(uint32_t second, bool userSeek) {
  if (!HasGeometry()) return;
  Guard g(lock_);
  MoveLocked(second, userSeek);
}

// Without entries there is no table to walk, so `a` is not used and the estimate, for the formats
// that have one, starts from the current position instead.
void CVodMedia::MoveLocked(uint32_t a, bool userSeek) {
  if (entries_.load() == 0) {
    if (Estimates()) EstimateLocked();
    return;
  }
  WalkLocked(a, userSeek);
}

void CVodMedia::WalkLocked(uint32_t a, bool userSeek) {
  const uint32_t entries = entries_.load();
  // A seek at or past the end names no piece that could ever clear its target.
  if (a >= entries || !HasTableLocked()) return;
  const int32_t first = PieceOfPosition(PositionLocked(a));
  if (first < 0) return;
  // Only a piece that is still to come clears a target: a seek to one already here holds none.
  if (userSeek && SetsSeekTarget())
    seekTarget_.store(pieces_->HasPiece(static_cast<uint32_t>(first)) ? 0 : a);
  // `checked` is the highest piece known to be present. Seconds sharing a piece ask about it once,
  // and pieces lying between two seconds are checked too: if second 10 is in piece 4 and second 11
  // in piece 6, piece 5 must be there before 11 counts.
  int64_t checked = int64_t(first) - 1;
  for (uint32_t t = a; t < entries; ++t) {
    const int32_t piece = PieceOfPosition(PositionLocked(t));
    for (int64_t q = checked + 1; q <= piece; ++q) {
      if (!pieces_->HasPiece(static_cast<uint32_t>(q))) {
        const int32_t now = playable_.load();
        const bool keep = KeepsTAtMissing() && static_cast<int64_t>(t) <= now;
        // Second t needs the missing piece, so t - 1 is the last playable one. The format that
        // keeps t does so only if the position had already reached it, so the walk never moves
        // that far forward without the piece.
        playable_.store(keep ? static_cast<int32_t>(t) : static_cast<int32_t>(t) - 1);
        return;
      }
      checked = q;
    }
  }
  playable_.store(static_cast<int32_t>(entries - 1));
}

// Applies only once the file is known to have no usable index, and converts between bytes and
// seconds at the average rate. For 10000000 bytes over 100 seconds the rate is 100000; with pieces
// of 250000 bytes, position 0 and pieces 1 and 2 present, p ends at 2 and the position becomes
// 500000 / 100000 = 5. Both callers check the geometry first, so pieceLength_ is not 0 here.
void CVodMedia::EstimateLocked() {
  if (Seekable()) return;
  const uint32_t seconds = EstimateDurationSeconds();
  if (seconds == 0) return;
  const uint64_t rate = fileSize_ / seconds;
  if (rate == 0) return;
  uint64_t p = rate * PlayableSeconds() / pieceLength_;
  while (p + 1 < pieceCount_ && pieces_->HasPiece(static_cast<uint32_t>(p + 1))) ++p;
  playable_.store(static_cast<int32_t>(std::min<uint64_t>(p * pieceLength_ / rate, INT32_MAX)));
}

int CVodMedia::OnPieceWritten(const uint8_t* bytes, uint32_t length, uint32_t piece) {
  // Must run before lock_ is taken, because the parsers take the same lock to publish their
  // tables.
  const int parsed = ParseMediaHeader(bytes, length, piece);
  if (!HasGeometry()) return parsed;
  // Where to move from and the move are one step against a user's seek: a seek between them
  // would be undone by a walk from the second before it, and with its target set no later
  // piece would walk again.
  Guard g(lock_);
  if (const uint32_t target = seekTarget_.load(); target != 0) {
    if (HasTableLocked() && PieceOfPosition(PositionLocked(target)) == static_cast<int32_t>(piece))
      seekTarget_.store(0);
    return parsed;
  }
  const uint32_t from = PlayableSeconds();
  if (pieceStepProbe_) pieceStepProbe_();
  MoveLocked(from, false);
  return parsed;
}

// Without an index the position stays where it is.
void CVodMedia::CompleteAtEnd() {
  const uint32_t entries = IndexEntries();
  if (entries != 0) playable_.store(static_cast<int32_t>(entries - 1));
}

template <typename Parse>
void CVodMedia::ReadIndexRegionWhenPresent(uint32_t arrived, Parse parse) {
  const uint64_t index = IndexOffset();
  // A table that was read, or an index given up on, ends the matter here, so the region is not
  // loaded again with every further piece.
  if (!Seekable() || IndexEntries() != 0) return;
  if (index == 0 || index >= fileSize_) {
    seekable_.store(0);
    return;
  }
  const uint32_t first = static_cast<uint32_t>(index / pieceLength_);
  if (arrived < first || !PiecesPresent(first, LastPiece())) return;
  const uint64_t length = fileSize_ - index;
  std::vector<uint8_t> region;
  // The region stays empty if it is too large or cannot be read. Both then end like a failed
  // parse: seekable is cleared for good, and ASF and RealMedia fall back to the estimate. `parse`
  // runs without lock_ held and takes it itself.
  if (length <= kVodMaxIndexRegion) {
    region.resize(length);
    if (!pieces_->ReadRange(index, region.data(), static_cast<uint32_t>(length))) region.clear();
  }
  if (region.empty() || !parse(region.data(), static_cast<uint32_t>(region.size()))) seekable_.store(0);
}

namespace {

// ASF keeps its index as read and trims it by skip_ and the entry count, rather than building a
// table of positions.
class CAsfMedia : public CVodMedia {
 public:
  int ParseMediaHeader(const uint8_t* bytes, uint32_t length, uint32_t piece) override {
    if (piece == 0) {
      AsfHeader h;
      if (!ReadAsfHeader(bytes, length, fileSize_, h)) return -1;
      {
        // PositionLocked reads header_ from other threads under the lock, so it is replaced under
        // it too.
        Guard g(lock_);
        header_ = h;
      }
      width_.store(h.width);
      height_.store(h.height);
      durationSeconds_.store(
          static_cast<uint32_t>(std::min<uint64_t>(h.duration / 10000000, kVodMaxSeconds)));
      dataStart_.store(h.headerSize);
      indexOffset_.store(h.indexOffset);
      seekable_.store(h.seekable ? 1 : 0);
      headerParsed_ = true;
    }
    if (!headerParsed_) return 0;
    ReadIndexRegionWhenPresent(piece, [&](const uint8_t* p, uint32_t n) {
      AsfIndex index;
      AsfHeader h;
      {
        Guard g(lock_);
        h = header_;
      }
      if (!ReadAsfIndex(p, n, h, index) || index.Count() == 0) return false;
      // Entries before the preroll's end lie before the media's first second.
      const uint32_t skip = index.Count() > h.prerollSeconds ? h.prerollSeconds : 0;
      // Entries past the media's end (the muxer indexes the preroll's last seconds too) name
      // nothing to play.
      uint32_t count = index.Count() - skip;
      if (h.duration != 0)
        count = std::min<uint32_t>(count, static_cast<uint32_t>(h.duration / 10000000) + 1);
      Guard g(lock_);
      // The index, the skip and the entry count change under one lock, since a walk that saw only
      // some of them would map seconds to wrong positions.
      index_ = std::move(index);
      skip_ = skip;
      entries_.store(count);
      return true;
    });
    return 0;
  }
  // While an index is still expected this is 0 until it has been read; the header's duration is
  // used only once seekable is cleared.
  uint32_t Duration() override { return Seekable() ? IndexEntries() : EstimateDurationSeconds(); }

 protected:
  int64_t PositionLocked(uint32_t t) override {
    // Checked before skip_ is added, because the entry count is that of the trimmed index.
    if (t >= entries_.load()) return -1;
    t += skip_;
    if (t < index_.simple.size())
      return int64_t(index_.simple[t].first) * header_.packetSize + int64_t(header_.headerSize) + 30;
    if (t < index_.offsets.size()) return int64_t(index_.offsets[t]) + int64_t(header_.headerSize) + 30;
    return -1;
  }
  bool HasTableLocked() override { return index_.Count() != 0; }
  bool Estimates() const override { return true; }
  uint32_t EstimateDurationSeconds() override { return durationSeconds_.load(); }
  bool SetsSeekTarget() const override { return true; }

 private:
  AsfHeader header_;
  AsfIndex index_;
  uint32_t skip_ = 0;
  std::atomic<uint32_t> durationSeconds_{0};
};

// RealMedia resolves its index into byte offsets while parsing, so a position is a plain table
// lookup.
class CRmMedia : public CVodMedia {
 public:
  int ParseMediaHeader(const uint8_t* bytes, uint32_t length, uint32_t piece) override {
    if (piece == 0) {
      RmHeader h;
      if (!ReadRmHeader(bytes, length, h)) return -1;
      durationMs_.store(h.duration);
      dataStart_.store(h.dataStart);
      indexOffset_.store(h.indexOffset);
      // Clearing this at once lets the estimate start with the first piece instead of waiting for
      // an index that will not come.
      if (h.indexOffset == 0 || h.indexOffset >= fileSize_) seekable_.store(0);
      headerParsed_ = true;
    }
    if (!headerParsed_) return 0;
    ReadIndexRegionWhenPresent(piece, [&](const uint8_t* p, uint32_t n) {
      std::vector<uint32_t> table;
      if (!ReadRmIndex(p, n, durationMs_.load(), table)) return false;
      Guard g(lock_);
      table_.swap(table);
      entries_.store(static_cast<uint32_t>(table_.size()));
      return true;
    });
    return 0;
  }
  uint32_t Duration() override { return Seekable() ? IndexEntries() : EstimateDurationSeconds(); }

 protected:
  int64_t PositionLocked(uint32_t t) override { return t < table_.size() ? int64_t(table_[t]) : -1; }
  bool HasTableLocked() override { return !table_.empty(); }
  bool Estimates() const override { return true; }
  uint32_t EstimateDurationSeconds() override { return std::min(durationMs_.load() / 1000, kVodMaxSeconds); }
  bool KeepsTAtMissing() const override { return true; }

 private:
  std::atomic<uint32_t> durationMs_{0};
  std::vector<uint32_t> table_;
};

// MP3 has no index to load: positions are computed from a frame size, and only the number of
// seconds waits for the last piece.
class CMp3Media : public CVodMedia {
 public:
  int ParseMediaHeader(const uint8_t* bytes, uint32_t length, uint32_t piece) override {
    if (piece == 0) {
      Mp3Header h;
      if (!ReadMp3Header(bytes, length, h)) return -1;
      dataStart_.store(h.dataStart);
      uint32_t seconds = 0;
      if (h.xingFrames != 0) {
        const double s = h.xingFrames * 0.026 + 1;
        if (s > kVodMaxSeconds) return -1;
        seconds = static_cast<uint32_t>(s);
        const uint64_t body = fileSize_ > 128 + uint64_t(h.dataStart) ? fileSize_ - 128 - h.dataStart : 0;
        // Here the frame size is an average over the body. 2300 frames give 59.8 + 1, cut to 60
        // seconds; a body of 1000000 bytes then gives 433.3 + 1, cut to 434. `seconds` is at least
        // 1, as the frame count is not 0.
        frameSize_.store(static_cast<uint32_t>(double(body) * 0.026 / seconds + 1));
      } else {
        frameSize_.store(h.frameSize);
      }
      // Fetched right after the header, for the length of the body.
      indexOffset_.store(fileSize_ == 0 ? 0 : fileSize_ - 1);
      headerParsed_ = true;
      // If the last piece is not here yet, the entry count stays 0 and is set when that piece is
      // written, from the frame size stored above.
      if (!pieces_->HasPiece(LastPiece())) return 0;
      if (h.xingFrames == 0) seconds = Mp3Seconds(fileSize_, h.dataStart, h.frameSize);
      entries_.store(seconds);
      return 0;
    }
    if (headerParsed_ && piece == LastPiece() && frameSize_.load() != 0)
      entries_.store(Mp3Seconds(fileSize_, static_cast<uint32_t>(DataStart()), frameSize_.load()));
    return 0;
  }
  uint32_t Duration() override { return IndexEntries(); }
  uint32_t FrameSize() const { return frameSize_.load(); }

 protected:
  // The factor is 1 / 0.026, the frames in a second. With 417-byte frames and data from byte 100,
  // second 10 is at 160484. `t` is not held to the entry count, so a position may lie past the
  // file; PieceOfPosition maps that to the last piece.
  int64_t PositionLocked(uint32_t t) override {
    if (frameSize_.load() == 0) return -1;
    return static_cast<int64_t>(t * 38.4615384615385 * frameSize_.load() + double(DataStart()));
  }
  // True from the first piece on, so PieceOfSecond can answer before the entry count is known.
  bool HasTableLocked() override { return frameSize_.load() != 0; }

 private:
  std::atomic<uint32_t> frameSize_{0};
};

// MP4 has two ways to its moov: through the pieces before the media, or through the index region
// at the end of the file. Either way Take turns it into the table.
class CMp4Media : public CVodMedia {
 public:
  int ParseMediaHeader(const uint8_t* bytes, uint32_t length, uint32_t piece) override {
    if (piece == 0) {
      Mp4Start s;
      const int r = ReadMp4Start(bytes, length, s);
      if (r != 0) return r;
      start_ = s;
      dataStart_.store(s.dataStart);
      indexOffset_.store(s.moovOffset);
      headerParsed_ = true;
      // A moov that lies wholly in the first piece is read from it now.
      if (s.moovHere) Take(bytes + s.moovOffset, static_cast<uint32_t>(s.moovSize));
    }
    if (!headerParsed_ || IndexEntries() != 0 || !Seekable()) return 0;
    if (start_.moovAfterMedia) {
      ReadIndexRegionWhenPresent(piece, [&](const uint8_t* p, uint32_t n) {
        // Other boxes may stand between the media and the moov.
        const int64_t at = FindMp4Box(p, n, "moov");
        if (at < 0) return false;
        // Until now this was only where the moov was expected, right after the media; it now names
        // the box itself.
        indexOffset_.store(IndexOffset() + uint64_t(at));
        return Take(p + at, static_cast<uint32_t>(n - at));
      });
      return 0;
    }
    // The moov comes first: it lies in the pieces before the media.
    const uint64_t end = start_.dataStart;
    if (end == 0 || end > fileSize_ || end > kVodMaxIndexRegion) {
      seekable_.store(0);
      return 0;
    }
    // `end` is exclusive, so the last byte needed is end - 1. With an end of 1000 and pieces of
    // 500 bytes, pieces 0 and 1 are enough.
    if (!PiecesPresent(0, static_cast<uint32_t>((end - 1) / pieceLength_))) return 0;
    std::vector<uint8_t> head(end);
    if (!pieces_->ReadRange(0, head.data(), static_cast<uint32_t>(end)) ||
        !Take(head.data() + start_.moovOffset, static_cast<uint32_t>(start_.moovSize)))
      seekable_.store(0);
    return 0;
  }
  uint32_t Duration() override { return IndexEntries(); }

 protected:
  int64_t PositionLocked(uint32_t t) override { return t < table_.size() ? int64_t(table_[t]) : -1; }
  bool HasTableLocked() override { return !table_.empty(); }

 private:
  // Parses into a local table and holds the lock only for the swap, so readers are not kept
  // waiting by a long moov. A table that parsed is never empty, so the entry count set here stops
  // further attempts.
  bool Take(const uint8_t* moov, uint32_t n) {
    std::vector<uint32_t> table;
    if (!ReadMp4Moov(moov, n, table)) return false;
    Guard g(lock_);
    table_.swap(table);
    entries_.store(static_cast<uint32_t>(table_.size()));
    return true;
  }
  Mp4Start start_;
  std::vector<uint32_t> table_;
};

}  // namespace

std::unique_ptr<CVodMedia> CVodMedia::Make(Kind kind) {
  switch (kind) {
    case Kind::Asf:
      return std::make_unique<CAsfMedia>();
    case Kind::Rm:
      return std::make_unique<CRmMedia>();
    case Kind::Mp3:
      return std::make_unique<CMp3Media>();
    case Kind::Mp4:
      return std::make_unique<CMp4Media>();
  }
  // Reached only by a value outside the enumeration; the caller then gets no object.
  return nullptr;
}

}  // namespace hawser
