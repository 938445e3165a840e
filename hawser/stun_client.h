#pragma once
// The NAT type probe: the classic STUN tests against the operator's server and, when that one
// is silent, a public one. The outcome becomes the engine-wide NAT type.
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace hawser {

constexpr const char* kStunHostName = "stun.rivlo.net";
constexpr const char* kPublicStunHostName = "stunserver.stunprotocol.org";
constexpr uint16_t kStunServerPort = 3478;

// Port and address in host order.
struct StunAddress {
  uint16_t port = 0;
  uint32_t address = 0;
};

enum StunNatKind {
  StunOpen = 1,
  StunFullCone = 2,
  StunAddressRestricted = 3,
  StunPortRestricted = 4,
  StunSymmetricNat = 5,
  StunSymmetricFirewall = 6,
  StunBlocked = 7,
  StunFailure = 8,
};

// Bits of DetectNatType's result besides the kind (bits 0-2).
constexpr int kNatNoHairpin = 0x08, kNatPortPreserved = 0x10;

// "host" or "host:port"; a port outside 1024..65534 fails without touching the address.
bool ParseHostPort(const std::string& text, uint32_t* address, uint16_t* port, uint16_t defaultPort);
bool ParseStunServerText(const std::string& text, StunAddress* out);

plat::SOCKET OpenUdpPort(uint16_t port, uint32_t localAddress);
// `length` in: the buffer's size; out: the datagram's. A datagram that fills the buffer fails.
bool ReceiveUdpMessage(plat::SOCKET s, uint8_t* buffer, int* length, uint32_t* fromAddress,
                       uint16_t* fromPort);
bool SendUdpMessage(plat::SOCKET s, const uint8_t* bytes, int length, uint32_t address, uint16_t port);

// `iface`: in, the address to bind (0: any); out, the mapped address learned by test I.
StunNatKind RunNatTests(const StunAddress& server, bool* portPreserved, bool* hairpin, uint16_t localPort,
                        StunAddress* iface);
// The result byte (kind, no-hairpin and port-preserved bits), or -1 when the tests could not run.
int DetectNatType(const std::string& serverText, uint16_t localPort);
// Sets and returns the engine's NAT type.
int ProbeNatType();

// Lets the start-up and the rendezvous task probe the NAT type.
void InstallNatProbe();

}  // namespace hawser
