#pragma once
// Export macro of libSeedling.so.
#if defined(SEEDLING_API_BUILD)
#define SEEDLING_API __attribute__((visibility("default")))
#else
#define SEEDLING_API
#endif
