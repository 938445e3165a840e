#pragma once
// The environment the programs and tools under test read (HOME, the desktop, the display). Tests
// change it before they start threads or programs of their own; null removes a variable.
#include <cstdlib>

namespace kindler::test {

inline void SetTestEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): no thread of the test reads it meanwhile
  else
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): as above
}

}  // namespace kindler::test
