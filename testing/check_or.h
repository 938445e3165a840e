#pragma once
// For tests that run in a forked child (a network namespace): a failed check ends the test
// function with `code`, which the parent sees as the child's exit code.
#include <cstdio>

#define CHECK_OR(cond, code)                                        \
  do {                                                              \
    if (!(cond)) {                                                  \
      std::fprintf(stderr, "check failed (%d): %s\n", code, #cond); \
      return code;                                                  \
    }                                                               \
  } while (0)
