#pragma once
// What the reactor's registrations reach: the interface of the layer's transports, links and
// tunnels. Their common base class gives the defaults; each overrides what it needs.
#include <netinet/in.h>

#include <cstdint>

#include "platform/socket.h"

class CCommHandler {
 public:
  virtual bool IsValid() { return true; }
  virtual void close() = 0;
  virtual bool IsContacted() = 0;
  virtual ~CCommHandler() = default;
  virtual plat::SOCKET get_handle() = 0;
  // Addresses and ports in network byte order.
  virtual void set_server(uint32_t addr, uint16_t port) = 0;
  // The frame that the last handle_input completed.
  virtual char* get_frame() = 0;
  virtual int initialize(uint32_t addr, uint16_t port) = 0;
  virtual int handle_timeout(int ticks) = 0;
  virtual int send_to(const char* bytes, int len, uint32_t addr, uint16_t port) = 0;
  virtual int handle_output(const char* bytes, int len, bool queued) = 0;
  virtual int handle_input(plat::SOCKET s, sockaddr_in* sender) = 0;
  virtual int handle_close(plat::SOCKET s) = 0;
  virtual bool IsWriteBlocked() = 0;
};
