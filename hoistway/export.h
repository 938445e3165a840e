#pragma once
// Export macro of libHoistway.so.
#if defined(HOISTWAY_API_BUILD)
#define HOISTWAY_API __attribute__((visibility("default")))
#else
#define HOISTWAY_API
#endif
