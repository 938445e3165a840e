#pragma once
// Export macro of libPerchlight.so.
#if defined(PERCHLIGHT_API_BUILD)
#define PERCHLIGHT_API __attribute__((visibility("default")))
#else
#define PERCHLIGHT_API
#endif
