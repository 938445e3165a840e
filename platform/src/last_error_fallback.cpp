// Stand-in last-error slot, used only until the synchronisation sources provide theirs; the
// strong definitions there take precedence at link time.
#include "platform/sync.h"

namespace plat {
namespace {
thread_local DWORD tLastError = 0;
}
__attribute__((weak)) DWORD GetLastError() { return tLastError; }
__attribute__((weak)) void SetLastError(DWORD err) { tLastError = err; }
}  // namespace plat
