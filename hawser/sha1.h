#pragma once
// SHA-1 for piece hashes and info-hashes. Uses the processor's SHA instructions when
// present, a portable implementation otherwise.
#include <cstddef>
#include <cstdint>

namespace hawser {

class Sha1Context {
 public:
  enum Result : int { kOk = 0, kNullArgument = 1, kStateError = 3 };

  Sha1Context() { Reset(); }
  void Reset();
  // Feeds bytes; kStateError once the result was taken or the length overflowed.
  int Input(const void* data, size_t length);
  // Finishes and writes the 20-byte digest; later calls give the same digest.
  int Result(uint8_t digest[20]);

 private:
  uint32_t h_[5];
  uint64_t lengthBits_;
  uint8_t block_[64];
  uint32_t blockFill_;
  bool computed_;
  int error_;
};

// One-shot digest.
void Sha1(const void* data, size_t length, uint8_t digest[20]);

// Whether the SHA instruction path is in use (for the benchmark's report).
bool Sha1UsesShaExtensions();
// Forces the portable path (tests compare both).
void Sha1ForcePortable(bool portable);

}  // namespace hawser
