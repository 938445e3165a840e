#pragma once
// Export macro of libBeaconry.so.
#if defined(BEACONRY_API_BUILD)
#define BEACONRY_API __attribute__((visibility("default")))
#else
#define BEACONRY_API
#endif
