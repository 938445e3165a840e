#pragma once
// Export macro of libPlatform.so.
#if defined(PLATFORM_API_BUILD)
#define PLATFORM_API __attribute__((visibility("default")))
#else
#define PLATFORM_API
#endif
