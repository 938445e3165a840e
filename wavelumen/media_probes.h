#pragma once
// The control's own look at a local media file before a player gets it: is it what its extension
// says, how long is it, can it be sought, how large is its picture, has it a picture at all. One
// probe per container; each reads only the header bytes it needs, bounded, from a ProbeSource.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wavelumen {

// Bytes of a file read at offsets: the file itself, or memory for tests and the fuzzers.
class ProbeSource {
 public:
  virtual ~ProbeSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to `n` bytes at `offset` into `out`; fewer at the end of the file, 0 past it.
  virtual size_t ReadAt(uint64_t offset, uint8_t* out, size_t n) = 0;
  // Up to `n` bytes at `offset` as a vector.
  std::vector<uint8_t> Read(uint64_t offset, size_t n);
};

// A file opened read-only; closed when the source goes, whatever the probe decided.
class CFileSource final : public ProbeSource {
 public:
  explicit CFileSource(const std::string& path);
  ~CFileSource() override;
  CFileSource(const CFileSource&) = delete;
  CFileSource& operator=(const CFileSource&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* out, size_t n) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class CMemorySource final : public ProbeSource {
 public:
  CMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* out, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

class CMediaProbe {
 public:
  virtual ~CMediaProbe() = default;
  // 1: accepted, the fields are set; 0: not a file of this kind (or not readable).
  int Probe(const std::string& path);
  int Probe(ProbeSource& source);

  uint64_t duration = 0;  // whole seconds
  uint32_t width = 0;
  uint32_t height = 0;
  bool seekable = false;
  bool audioOnly = false;

 protected:
  virtual int Read(ProbeSource& source) = 0;
};

// ASF, WMV, WMA: the Header Object's File Properties and Stream Properties.
class CAsfProbe final : public CMediaProbe {
 public:
  static constexpr uint64_t kMaxHeader = 4u << 20;

 protected:
  int Read(ProbeSource& source) override;
};

// AVI: the main header and the stream headers of "hdrl".
class CAviProbe final : public CMediaProbe {
 public:
  static constexpr uint32_t kMaxHeaderList = 1u << 20;

 protected:
  int Read(ProbeSource& source) override;
};

// MPEG audio: the Xing frame count, else a walk over every frame header and an estimate from
// the first frame's bit rate.
class CMp3Probe final : public CMediaProbe {
 public:
  static constexpr size_t kScanBytes = 102400;
  // The walk's total and its average bit rate (kbit/s), 0 when it found no frame.
  uint64_t walkSeconds = 0;
  uint32_t averageKbps = 0;
  // Where the first frame header starts.
  uint64_t firstFrame = 0;

 protected:
  int Read(ProbeSource& source) override;

 private:
  void WalkFrames(ProbeSource& source, uint64_t from);
};

// QuickTime leaves the size and the duration to its player; its movies can always be sought.
class CQuickTimeProbe final : public CMediaProbe {
 protected:
  int Read(ProbeSource&) override {
    seekable = true;
    return 1;
  }
};

// RealMedia: "PROP" for the duration and the index offset; one "INDX" chunk is audio only.
class CRealMediaProbe final : public CMediaProbe {
 public:
  static constexpr size_t kHeadBytes = 2048;

 protected:
  int Read(ProbeSource& source) override;
};

// Flash: the picture size by the bit width of the stage rectangle.
class CSwfProbe final : public CMediaProbe {
 public:
  static constexpr size_t kHeadBytes = 102400;

 protected:
  int Read(ProbeSource& source) override;
};

// One frame header of MPEG audio, taken only when every field is a valid one.
struct MpegAudioHeader {
  int version = 0;  // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
  int layer = 0;    // 1..3
  uint32_t kbps = 0;
  uint32_t rate = 0;
  uint32_t padding = 0;
  bool mono = false;
  // Bytes of the whole frame.
  uint32_t FrameBytes() const;
  // Seconds the frame plays.
  double Seconds() const;
};
bool ParseMpegAudioHeader(uint32_t word, MpegAudioHeader& out);

}  // namespace wavelumen
