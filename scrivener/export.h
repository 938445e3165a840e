#pragma once
// Export macro of libScrivener.so. Users see the names with default visibility too, so that
// libraries built with hidden visibility still bind to the ones in libScrivener.so.
#define SCRIVENER_API __attribute__((visibility("default")))
