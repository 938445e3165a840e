#pragma once
#include <cstdint>

#include "platform/export.h"

namespace plat {

// Milliseconds since an arbitrary start; wraps at 2^32 like the Windows tick count.
PLATFORM_API uint32_t GetTickCount();
PLATFORM_API uint64_t GetTickCount64();

// Wrap-aware difference: how many milliseconds lie between `earlier` and `later`.
inline uint32_t TickDiff(uint32_t later, uint32_t earlier) { return later - earlier; }

}  // namespace plat
