#pragma once
// Export macro of libLanyard.so. Users see the names with default visibility too, so that
// libraries built with hidden visibility still bind to the ones in libLanyard.so.
#define LANYARD_API __attribute__((visibility("default")))
