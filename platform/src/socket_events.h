#pragma once
// What the socket calls tell the network-event monitor, so that it can report events again
// (a receive re-enables FD_READ, an accept FD_ACCEPT) and forget closed sockets. The monitor
// installs the hooks when the first socket is selected; until then the calls cost one load.
#include <atomic>

#include "platform/socket.h"

namespace plat::detail {

struct SocketEventHooks {
  void (*received)(SOCKET s);
  void (*accepted)(SOCKET listener);
  void (*connecting)(SOCKET s);
  void (*closing)(SOCKET s);
  void (*sendBlocked)(SOCKET s);
};

extern std::atomic<const SocketEventHooks*> g_socketEventHooks;

}  // namespace plat::detail
