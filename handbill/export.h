#pragma once
// Export macro of libHandbill.so.
#if defined(HANDBILL_API_BUILD)
#define HANDBILL_API __attribute__((visibility("default")))
#else
#define HANDBILL_API
#endif
