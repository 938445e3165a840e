// A library with the registration entry of a COM library: it notes each call in the file named
// by KINDLER_FAKE_COM_MARK.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Of the type a COM library's registration entry has.
extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
  const char* mark = std::getenv("KINDLER_FAKE_COM_MARK");
  if (!mark) return 1;
  FILE* f = std::fopen(mark, "a");
  if (!f) return 1;
  std::fputs("registered\n", f);
  std::fclose(f);
  return 0;
}
