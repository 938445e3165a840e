/*
 * Reads duration, picture size and seekability from the headers of local media files.
 * CMediaProbe::Probe opens the file, clears the common fields and hands the source to the
 * container's Read, which returns 0 to refuse the file. A source returns fewer bytes than asked at
 * the end of the file, so the parsers check the length they got before using an offset. Their
 * walks step by sizes the file itself states, so each loop must move forward on every pass and
 * stop at the end of its data.
 */
#include "wavelumen/media_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"

using plat::GetBE32;
using plat::GetLE32;
using plat::GetLE64;

namespace wavelumen {

// ---- sources ----

std::vector<uint8_t> ProbeSource::Read(uint64_t offset, size_t n) {
  std::vector<uint8_t> bytes(n);
  // Shrunk to what was read, so callers see a short read in size().
  bytes.resize(ReadAt(offset, bytes.data(), n));
  return bytes;
}

CFileSource::CFileSource(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // native path: play list names are UTF-8
  struct stat st {};
  // Only a regular file is kept, since reads at offsets need one and st_size is its length.
  // Anything else is closed and leaves IsOpen false.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = uint64_t(st.st_size);
  } else if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

CFileSource::~CFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

size_t CFileSource::ReadAt(uint64_t offset, uint8_t* out, size_t n) {
  if (fd_ < 0 || offset >= size_) return 0;
  size_t done = 0;
  // pread may return less than asked or be interrupted by a signal. The loop makes a short count
  // mean the end of the file or an error.
  while (done < n) {
    const ssize_t got = ::pread(fd_, out + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

size_t CMemorySource::ReadAt(uint64_t offset, uint8_t* out, size_t n) {
  if (offset >= size_) return 0;
  const size_t count = std::min<uint64_t>(n, size_ - offset);
  // With n = 0 the target may be the null data() of an empty vector, which memcpy must not be
  // given.
  if (count) std::memcpy(out, data_ + offset, count);
  return count;
}

int CMediaProbe::Probe(const std::string& path) {
  CFileSource file(path);
  if (!file.IsOpen()) return 0;
  return Probe(file);
}

int CMediaProbe::Probe(ProbeSource& source) {
  // Cleared here so that a probe object used again keeps nothing of the previous file.
  duration = 0;
  width = height = 0;
  seekable = audioOnly = false;
  return Read(source) ? 1 : 0;
}

namespace {

// The caller must have made sure that four bytes are there.
bool Tag(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// ---- ASF ----

// GUIDs as they stand in the file: the first three fields little-endian.
using Guid = uint8_t[16];
constexpr Guid kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

bool IsGuid(const uint8_t* p, const Guid& g) { return std::memcmp(p, g, 16) == 0; }

// A 16-byte GUID and a 64-bit size. The Header Object's own head adds an object count and two
// reserved bytes, 30 in all.
constexpr uint64_t kAsfObjectHead = 24;
constexpr uint64_t kAsfHeaderHead = 30;
// The last field each object is read to: File Properties' flags, the video's encoded height.
constexpr uint64_t kFilePropertiesEnd = 92;
constexpr uint64_t kStreamPropertiesEnd = 86;

}  // namespace

// Walks the objects inside the header. The first video stream gives the picture size and ends the
// walk; if other streams are met and no video one, the file is audio only.
int CAsfProbe::Read(ProbeSource& source) {
  const std::vector<uint8_t> head = source.Read(0, kAsfHeaderHead);
  if (head.size() < kAsfObjectHead || !IsGuid(head.data(), kAsfHeader)) return 0;
  const uint64_t headerSize = GetLE64(head.data() + 16);
  // Bounds the memory taken below before any of it is allocated.
  if (headerSize < kAsfHeaderHead || headerSize > kMaxHeader) return 0;
  // A header cut short by the end of the file is walked as far as it goes.
  const std::vector<uint8_t> h = source.Read(0, size_t(headerSize));
  const uint64_t got = h.size();
  const uint8_t* p = h.data();

  audioOnly = false;
  uint64_t at = kAsfHeaderHead;
  while (at < headerSize) {
    // std::min keeps the unsigned difference from wrapping: with 100 bytes read and at = 120 it is
    // 0, and the walk ends with what it has.
    if (got - std::min(got, at) < kAsfObjectHead) break;
    const uint64_t size = GetLE64(p + at + 16);
    // An object smaller than its own head would stand still or walk into itself.
    if (size < kAsfObjectHead) return 0;
    const bool file = IsGuid(p + at, kFileProperties), stream = IsGuid(p + at, kStreamProperties);
    const uint64_t need = file ? kFilePropertiesEnd : stream ? kStreamPropertiesEnd : 0;
    // An object that states too small a size for its fields refuses the file; one cut off by the
    // end of the file, tested next, only ends the walk.
    if (need && size < need) return 0;
    if (need && got - at < need) break;
    if (file) {
      // The play duration counts units of 100 ns: 605000000 gives 60 s, the fraction dropped.
      duration = GetLE64(p + at + 64) / 10000000;
      const uint64_t packets = GetLE64(p + at + 56);
      // Without the seekable flag a file still counts as seekable when it has a duration and its
      // packet count is not 0xFFFFFFFF.
      seekable = (GetLE32(p + at + 88) & 2) != 0 || (duration != 0 && packets != 0xFFFFFFFFull);
    } else if (stream) {
      if (IsGuid(p + at + 24, kVideoMedia)) {
        width = GetLE32(p + at + 78);
        height = GetLE32(p + at + 82);
        audioOnly = false;
        return 1;
      }
      audioOnly = true;
    }
    // Written as a subtraction because at + size could overflow with a 64-bit size from the file;
    // at is below headerSize here.
    if (size > headerSize - at) return 0;  // past the header's end
    at += size;
  }
  return 1;
}

// ---- AVI ----

namespace {

constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvisfDisabled = 0x1;
constexpr uint64_t kMainHeaderBytes = 40;    // up to dwHeight
constexpr uint64_t kStreamHeaderBytes = 28;  // up to dwRate

// RIFF chunks are padded to an even size.
uint64_t ChunkSpan(uint32_t size) { return 8 + uint64_t(size) + (size & 1); }

struct AviStream {
  bool video = false;
  uint32_t scale = 0;
  uint32_t rate = 0;
};

// The first enabled video stream header in one "strl" list (bytes p[0..n)).
bool FindVideoHeader(const uint8_t* p, uint64_t n, AviStream& out) {
  uint64_t at = 0;
  while (n - std::min(n, at) >= 8) {
    const uint32_t size = GetLE32(p + at + 4);
    if (Tag(p + at, "strh") && size >= kStreamHeaderBytes && n - at - 8 >= kStreamHeaderBytes) {
      const uint8_t* h = p + at + 8;
      if (Tag(h, "vids") && (GetLE32(h + 8) & kAvisfDisabled) == 0) {
        out = {true, GetLE32(h + 20), GetLE32(h + 24)};
        return true;
      }
    }
    at += ChunkSpan(size);
  }
  return false;
}

}  // namespace

int CAviProbe::Read(ProbeSource& source) {
  // Twenty bytes reach through "RIFF", its size, "AVI ", "LIST" and that list's size.
  const std::vector<uint8_t> head = source.Read(0, 20);
  if (head.size() < 20 || !Tag(head.data(), "RIFF") || !Tag(head.data() + 8, "AVI ") ||
      !Tag(head.data() + 12, "LIST"))
    return 0;
  const uint32_t listSize = GetLE32(head.data() + 16);
  if (listSize > kMaxHeaderList) return 0;
  const std::vector<uint8_t> list = source.Read(20, listSize);
  const uint64_t n = list.size();
  const uint8_t* p = list.data();
  if (n < 12 || !Tag(p, "hdrl") || !Tag(p + 4, "avih")) return 0;
  const uint32_t avihSize = GetLE32(p + 8);
  if (avihSize < kMainHeaderBytes || n - 12 < kMainHeaderBytes) return 0;
  const uint8_t* avih = p + 12;
  width = GetLE32(avih + 32);
  height = GetLE32(avih + 36);
  const uint32_t frames = GetLE32(avih + 16);
  seekable = (GetLE32(avih + 12) & kAvifHasIndex) != 0;
  // Holds until an enabled video stream is found below.
  audioOnly = true;

  // Every stream list: an audio stream may come before the video one.
  uint64_t at = 4 + ChunkSpan(avihSize);
  while (n - std::min(n, at) >= 12) {
    const uint32_t size = GetLE32(p + at + 4);
    if (Tag(p + at, "LIST") && Tag(p + at + 8, "strl")) {
      // The part of the list that was really read, should its stated size run past the buffer.
      // Four of these bytes are the "strl" tag, hence inner - 4 below.
      const uint64_t inner = std::min<uint64_t>(size, n - at - 8);
      AviStream video;
      if (inner >= 4 && FindVideoHeader(p + at + 12, inner - 4, video)) {
        // Rate over scale is frames per second: 3000 frames at scale 1001 and rate 30000 make
        // 100.1, cut to 100 s. A rate of 0 leaves the duration 0.
        if (video.rate != 0) duration = uint64_t(frames) * video.scale / video.rate;
        audioOnly = false;
        break;
      }
    }
    at += ChunkSpan(size);
  }
  return 1;
}

// ---- MPEG audio ----

namespace {

// kbit/s by [MPEG-1 or not][layer - 1][index]; MPEG-2.5 uses the MPEG-2 rows.
constexpr uint16_t kKbps[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
// Rows go by version - 1, columns by the header's sampling-rate index.
constexpr uint32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

constexpr uint64_t kId3Head = 10;
constexpr uint64_t kTrailingTag = 128;  // ID3v1 at the end, left out of the estimate
constexpr double kFrameSeconds = 0.026;
// Misses allowed in a row, one byte each, before the walk gives up looking for another frame. The
// count starts anew after each frame.
constexpr int kMaxFailedReads = 10000;
constexpr size_t kWalkBuffer = 64 * 1024;

// Reads big-endian words at any offset through one window of the file.
class WordReader {
 public:
  explicit WordReader(ProbeSource& source) : source_(source), buffer_(kWalkBuffer) {}
  bool Word(uint64_t at, uint32_t& word) {
    // A word that is not wholly inside the window reloads it from that word on, so one lying
    // across the edge is never read in halves. The empty window at the start makes the first call
    // load it.
    if (at < start_ || at + 4 > start_ + filled_) {
      start_ = at;
      filled_ = source_.ReadAt(at, buffer_.data(), buffer_.size());
      if (filled_ < 4) return false;
    }
    word = GetBE32(buffer_.data() + (at - start_));
    return true;
  }

 private:
  ProbeSource& source_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

}  // namespace

bool ParseMpegAudioHeader(uint32_t word, MpegAudioHeader& out) {
  // The eleven sync bits at the top must all be set.
  if ((word & 0xFFE00000u) != 0xFFE00000u) return false;
  const uint32_t versionBits = (word >> 19) & 3, layerBits = (word >> 17) & 3;
  const uint32_t rateIndex = (word >> 10) & 3, kbpsIndex = (word >> 12) & 15;
  // Reserved version and layer, free format (no size to step by) and the invalid bit-rate and
  // sampling-rate indexes are not frames.
  if (versionBits == 1 || layerBits == 0 || kbpsIndex == 0 || kbpsIndex == 15 || rateIndex == 3) return false;
  // The bits run opposite to the numbers: 0xFFFB9000 has version bits 3 and layer bits 1, so it is
  // MPEG-1 Layer III, with 128 kbit/s, 44100 Hz and no padding.
  out.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
  out.layer = 4 - int(layerBits);
  out.kbps = kKbps[out.version == 1 ? 0 : 1][out.layer - 1][kbpsIndex];
  out.rate = kRates[out.version - 1][rateIndex];
  out.padding = (word >> 9) & 1;
  out.mono = ((word >> 6) & 3) == 3;
  return true;
}

uint32_t MpegAudioHeader::FrameBytes() const {
  if (layer == 1) return (12000 * kbps / rate + padding) * 4;
  // A Layer III frame of MPEG-2 and 2.5 holds half the samples of an MPEG-1 one.
  const uint32_t factor = layer == 3 && version != 1 ? 72000 : 144000;
  // MPEG-1 Layer III at 128 kbit/s and 44100 Hz gives 144000 * 128 / 44100 = 417 bytes, 418 with
  // padding.
  return factor * kbps / rate + padding;
}

// Taken from the whole bytes of the frame: 417 at 128 kbit/s play for about 0.02606 s.
double MpegAudioHeader::Seconds() const { return FrameBytes() * 8.0 / (kbps * 1000.0); }

int CMp3Probe::Read(ProbeSource& source) {
  walkSeconds = 0;
  averageKbps = 0;
  // The scan starts after an ID3v2 tag however large it is (cover pictures make them large).
  uint64_t tagEnd = 0;
  const std::vector<uint8_t> id3 = source.Read(0, kId3Head);
  if (id3.size() == kId3Head && std::memcmp(id3.data(), "ID3", 3) == 0) {
    // The tag's size has 7 bits in each byte: 00 00 02 01 is 2 * 128 + 1 = 257, and with the
    // 10-byte head the scan starts at 267.
    tagEnd = kId3Head + (uint64_t(id3[6] & 0x7F) << 21 | uint64_t(id3[7] & 0x7F) << 14 |
                         uint64_t(id3[8] & 0x7F) << 7 | uint64_t(id3[9] & 0x7F));
  }
  const std::vector<uint8_t> buf = source.Read(tagEnd, kScanBytes);
  const size_t n = buf.size();
  const uint8_t* p = buf.data();
  size_t at = 0;
  MpegAudioHeader first;
  for (;; ++at) {
    // Also refuses a file that ends within its tag, since the buffer is then empty.
    if (at + 4 > n) return 0;
    if (p[at] == 0xFF && p[at + 1] >= 0xE0 && ParseMpegAudioHeader(GetBE32(p + at), first)) break;
  }
  firstFrame = tagEnd + at;

  // The Xing tag follows the 4-byte frame header and the side information, whose length depends on
  // version and channels: 32 bytes for MPEG-1 stereo, 17 for MPEG-1 mono or MPEG-2 stereo, 9 for
  // MPEG-2 mono.
  const size_t xingAt = at + (first.version == 1 ? (first.mono ? 21 : 36) : (first.mono ? 13 : 21));
  bool xing = false;
  // Bit 0 of the flags says that a frame count follows; a tag without it is passed over and the
  // frames are walked.
  if (xingAt + 12 <= n && Tag(p + xingAt, "Xing") && (GetBE32(p + xingAt + 4) & 1)) {
    const uint32_t frames = GetBE32(p + xingAt + 8);
    // 1001 frames give 26.026 + 1, cut to 27 s.
    duration = uint64_t(frames * kFrameSeconds + 1);
    xing = true;
  }
  if (!xing) {
    WalkFrames(source, firstFrame);
    const uint64_t size = source.Size();
    const uint64_t frameBytes =
        uint64_t(first.version == 1 ? 144 : 72) * first.kbps * 1000 / first.rate + first.padding;
    // A file too short to hold anything between the first frame and the trailing tag counts as 0
    // bytes, not as a wrapped difference.
    const uint64_t media = size - std::min(size, firstFrame + kTrailingTag);
    // Example: 4000000 bytes in frames of 417 give 249.4 + 1, cut to 250 s.
    const auto estimate = uint64_t(double(media) * kFrameSeconds / double(frameBytes) + 1);
    // The walk's total is used from 70 s up; a shorter one gives way to the estimate.
    duration = walkSeconds > 69 ? walkSeconds : estimate;
  }
  width = 300;
  height = 400;
  seekable = true;
  audioOnly = true;
  return 1;
}

// Steps a whole frame after a hit and one byte after a miss, so stray bytes between frames are
// skipped.
void CMp3Probe::WalkFrames(ProbeSource& source, uint64_t from) {
  WordReader reader(source);
  double total = 0;
  uint64_t kbpsSum = 0, count = 0;
  bool fixed = false;
  int version = 0, layer = 0;
  uint64_t at = from;
  for (;;) {
    MpegAudioHeader h;
    int failed = 0;
    uint32_t word = 0;
    bool found = false;
    // No reply from the reader means that fewer than four bytes are left, which ends the walk as
    // well.
    while (failed < kMaxFailedReads && reader.Word(at, word)) {
      // Once fixed, version and layer hold for the whole walk; another is not a frame of it.
      if (ParseMpegAudioHeader(word, h) && (!fixed || (h.version == version && h.layer == layer))) {
        found = true;
        break;
      }
      ++failed;
      ++at;
    }
    if (!found) break;
    if (!fixed) {
      fixed = true;
      version = h.version;
      layer = h.layer;
    }
    total += h.Seconds();
    kbpsSum += h.kbps;
    ++count;
    // Never 0 for a header the parser accepts, so the walk moves on.
    at += h.FrameBytes();
  }
  walkSeconds = uint64_t(total);
  averageKbps = count ? uint32_t(kbpsSum / count) : 0;
}

// ---- RealMedia ----

namespace {
constexpr uint64_t kRmChunkHead = 8;
constexpr uint64_t kPropEnd = 42;  // up to the index offset
}  // namespace

int CRealMediaProbe::Read(ProbeSource& source) {
  const std::vector<uint8_t> head = source.Read(0, kHeadBytes);
  const uint64_t n = head.size();
  const uint8_t* p = head.data();
  if (n < 8 || !Tag(p, ".RMF")) return 0;
  width = 400;
  height = 300;
  uint64_t indexOffset = 0;
  // The size of the ".RMF" chunk is also the offset of the chunk after it.
  uint64_t at = GetBE32(p + 4);
  while (n - std::min(n, at) >= kRmChunkHead) {
    const uint32_t size = GetBE32(p + at + 4);
    if (size < kRmChunkHead) break;  // would stand still
    if (Tag(p + at, "PROP")) {
      // As in the ASF walk, a chunk stated too small refuses the file, while one cut off by the
      // end of the buffer only ends the search.
      if (size < kPropEnd) return 0;
      if (n - at < kPropEnd) break;
      // The file states milliseconds.
      duration = GetBE32(p + at + 30) / 1000;
      seekable = true;
      indexOffset = GetBE32(p + at + 38);
      break;
    }
    at += size;
  }

  // Only the heads of the one or two index chunks are read, never the whole index.
  const uint64_t fileSize = source.Size();
  // Without a "PROP" chunk the offset is still 0, where ".RMF" stands and not "INDX", so the file
  // is accepted as not seekable.
  const std::vector<uint8_t> first = source.Read(indexOffset, 8);
  const uint64_t block = fileSize - std::min(fileSize, indexOffset);
  if (indexOffset > fileSize || first.size() < 4 || !Tag(first.data(), "INDX")) {
    seekable = false;
    audioOnly = false;
    return 1;
  }
  // An index head cut off by the end of the file has no size to read and is taken to fill what is
  // left.
  const uint64_t firstSize = first.size() == 8 ? GetBE32(first.data() + 4) : block;
  if (firstSize >= block) {
    seekable = true;
    audioOnly = false;
    return 1;
  }
  if (firstSize < kRmChunkHead) {
    seekable = false;
    audioOnly = false;
    return 1;
  }
  seekable = true;
  // firstSize is below block here, so this offset lies inside the file.
  const std::vector<uint8_t> second = source.Read(indexOffset + firstSize, 8);
  if (second.size() < 4 || !Tag(second.data(), "INDX")) {
    audioOnly = true;
    return 1;
  }
  const uint64_t rest = block - firstSize;
  const uint64_t secondSize = second.size() == 8 ? GetBE32(second.data() + 4) : UINT64_MAX;
  // With 100 bytes left, a second chunk of 100 or of up to 94 bytes means there is a picture; 95
  // to 99 or more than 100 does not. A size that could not be read is UINT64_MAX and fails both
  // tests.
  audioOnly = !(rest >= 26 && (secondSize == rest || (secondSize < rest && rest - secondSize > 5)));
  return 1;
}

// ---- Flash ----

int CSwfProbe::Read(ProbeSource& source) {
  // The ninth byte is the first after signature, version and file length; it alone selects the
  // picture size.
  const std::vector<uint8_t> head = source.Read(0, 9);
  if (head.size() < 9 || (std::memcmp(head.data(), "FWS", 3) != 0 && std::memcmp(head.data(), "CWS", 3) != 0))
    return 0;
  audioOnly = false;
  seekable = true;
  static const struct {
    uint8_t byte;
    uint32_t w, h;
  } sizes[] = {{0x50, 18, 18},   {0x58, 36, 18},   {0x60, 100, 148}, {0x68, 160, 100},
               {0x70, 400, 320}, {0x78, 550, 400}, {0x80, 550, 400}, {0x88, 550, 400}};
  width = 550;
  height = 400;
  for (const auto& s : sizes) {
    if (head[8] == s.byte) {
      width = s.w;
      height = s.h;
      return 1;
    }
  }
  // A byte that is not in the table refuses the file, although a size has been set by then.
  return 0;
}

}  // namespace wavelumen
