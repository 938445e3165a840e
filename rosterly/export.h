#pragma once
// Export macro of libRosterly.so. Users see the names with default visibility too, so that
// libraries built with hidden visibility still bind to the ones in libRosterly.so.
#define ROSTERLY_API __attribute__((visibility("default")))
