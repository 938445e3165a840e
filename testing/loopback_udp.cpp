/*
 * Binds a non-blocking UDP socket and can send it a datagram to wake code that waits on it.
 */
#include "testing/loopback_udp.h"

#include <arpa/inet.h>

namespace morvex::test {

LoopbackUdp::LoopbackUdp() {
  s = plat::socket(AF_INET, SOCK_DGRAM, 0);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  plat::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Bind was given port 0; this puts the port it chose into `addr`, where Poke sends.
  plat::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
}

void LoopbackUdp::Close() {
  if (s != plat::INVALID_SOCKET) plat::closesocket(s);
  s = plat::INVALID_SOCKET;
}

void LoopbackUdp::Poke(plat::SOCKET from) const {
  const plat::SOCKET out = from != plat::INVALID_SOCKET ? from : plat::socket(AF_INET, SOCK_DGRAM, 0);
  plat::sendto(out, "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Closes only a socket made here; the caller's stays open.
  if (out != from) plat::closesocket(out);
}

}  // namespace morvex::test
