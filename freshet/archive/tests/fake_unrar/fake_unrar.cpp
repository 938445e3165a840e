// A stand-in for the outside RAR library: the seven names of its interface, answering with
// values the binding test can recognise. Deliberately not named like the real library, so
// that no program folder ever mistakes it for one.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) void* RAROpenArchive(void*) {
  return reinterpret_cast<void*>(uintptr_t(0x1001));
}
__attribute__((visibility("default"))) void* RAROpenArchiveEx(void*) {
  return reinterpret_cast<void*>(uintptr_t(0x1002));
}
__attribute__((visibility("default"))) int RARCloseArchive(void* h) {
  return h == reinterpret_cast<void*>(uintptr_t(0x1001)) ? 0 : 17;
}
__attribute__((visibility("default"))) int RARReadHeader(void*, void*) { return 10; }
__attribute__((visibility("default"))) int RARReadHeaderEx(void*, void*) { return 10; }
__attribute__((visibility("default"))) int RARProcessFile(void*, int operation, char*, char*) {
  return 100 + operation;
}

static int (*g_callback)(unsigned, long, long, long) = nullptr;
static long g_user = 0;
__attribute__((visibility("default"))) void RARSetCallback(void*, int (*cb)(unsigned, long, long, long),
                                                           long user) {
  g_callback = cb;
  g_user = user;
  if (g_callback) g_callback(1, g_user, 2, 3);
}
}
