#pragma once
// Export macro of libHawser.so.
#if defined(HAWSER_API_BUILD)
#define HAWSER_API __attribute__((visibility("default")))
#else
#define HAWSER_API
#endif
