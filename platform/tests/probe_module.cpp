// A library for the module tests: it reports which file it was loaded from, so a test can tell
// two copies apart and see that each resolves its own names.
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) int ProbeAnswer() { return 42; }

extern "C" __attribute__((visibility("default"))) const char* ProbeSelf() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ProbeSelf), &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}
