#pragma once
// Export macro of libWavelumen.so.
#if defined(WAVELUMEN_API_BUILD)
#define WAVELUMEN_API __attribute__((visibility("default")))
#else
#define WAVELUMEN_API
#endif
