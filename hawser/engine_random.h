#pragma once
// The engine's shared random numbers: listen ports, the rendezvous messages' random words.
// Not for anything a peer must not guess (STUN transaction IDs take the system's randomness).
#include <cstdint>

namespace hawser {

// A draw of 15 bits (0..32767), as the runtime's generator gives them.
using RandomDraw15 = uint32_t (*)();

// First draw x 65536 + second draw: bits 15 and 31 are always clear.
uint32_t EngineRandom32();
// 0x4000 | (EngineRandom32() & 0x3FFF): a port in 16384..32767.
uint16_t EngineRandomPort();
// Replaces the generator (tests); nullptr restores the engine's own, which is seeded once.
void SetEngineRandomDraw(RandomDraw15 draw);

}  // namespace hawser
