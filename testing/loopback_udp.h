#pragma once
// A non-blocking UDP socket of the platform layer bound to 127.0.0.1 at a free port, for code
// under test that must see its own sockets (made through plat::socket); closed on destruction.
#include <netinet/in.h>

#include "platform/socket.h"

namespace morvex::test {

struct LoopbackUdp {
  plat::SOCKET s = plat::INVALID_SOCKET;
  sockaddr_in addr{};  // where it is bound

  LoopbackUdp();
  ~LoopbackUdp() { Close(); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  void Close();
  // Makes it readable with one byte sent from `from` (a socket of its own where none is given).
  void Poke(plat::SOCKET from = plat::INVALID_SOCKET) const;
};

}  // namespace morvex::test
