#pragma once
// The layer's own UDP socket (port 17000): every whole frame that arrives on it goes to the
// dispatcher. A bad datagram is dropped alone; the socket stays registered.
#include <cstdint>
#include <vector>

#include "lanyard/Reactor.h"
#include "platform/socket.h"

class CUDPSock {
 public:
  static constexpr int kReceiveSize = 1024;
  static constexpr uint16_t kDefaultPort = 17000;

  explicit CUDPSock(CReactor* reactor) : reactor_(reactor), buf_(kReceiveSize) {}
  virtual ~CUDPSock();
  CUDPSock(const CUDPSock&) = delete;
  CUDPSock& operator=(const CUDPSock&) = delete;

  // Port in host order. False when open already or when neither that port nor the next is free.
  bool Init(uint16_t port);
  void ShutDown();
  // The received count, 0 for nothing or a dropped datagram, -1 for a foreign socket.
  int handle_input(plat::SOCKET s);

  plat::SOCKET Handle() const { return socket_; }
  uint16_t BoundPort() const { return port_; }  // network order

 private:
  class Reader;
  plat::SOCKET Open(uint16_t portHostOrder);

  CReactor* reactor_;
  std::vector<unsigned char> buf_;
  plat::SOCKET socket_ = plat::INVALID_SOCKET;
  uint16_t port_ = 0;
  Reader* reader_ = nullptr;
};
