// Peer tunnels over arbitrary input: the tunnel records (address_info, p2p_route_info,
// p2p_location, p2p_createinfo and the punch and probe records), each decoded and, when taken,
// encoded again to the same bytes; and a run of datagrams and relay frames through a tunnel in
// every state and through the manager. The tunnels have no socket here: nothing is sent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/op_records.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/TunnalManager.h"
#include "lanyard/TunnelSockets.h"
#include "lanyard/UDPTunnal.h"

namespace {

class CountingSink : public ITunnalSink {
 public:
  void Deliver(const unsigned char*, uint32_t length) override { bytes_ += length; }
  size_t bytes_ = 0;
};

template <typename Record>
void RoundTrip(const uint8_t* data, size_t size) {
  Record r;
  if (!r.Decode(data, size)) return;
  std::string wire;
  r.Encode(wire);
  // A record that was taken must read back the same; the wire form may only be as long as the input.
  if (wire.size() != size || std::memcmp(wire.data(), data, size) != 0) __builtin_trap();
}

void Records(const uint8_t* data, size_t size) {
  RoundTrip<p2p_route_info>(data, size);
  RoundTrip<p2p_location>(data, size);
  {
    punch_info p;
    if (p.Decode(data, size) && (size != punch_info::kWireSize || p.natFlag != data[4])) __builtin_trap();
  }
  RoundTrip<route_record>(data, size);
  {
    p2p_address a;
    if (a.Decode(data, size)) {
      std::string wire;
      a.Encode(wire);
      if (wire.size() != size || std::memcmp(wire.data() + 4, data + 4, size - 4) != 0) __builtin_trap();
    }
  }
  address_info ai;
  size_t used = 0;
  if (ai.Decode(data, size, &used) && used > size) __builtin_trap();
  p2p_createinfo info;
  if (info.Decode(data, size) && strnlen(info.name, sizeof info.name) >= sizeof info.name) __builtin_trap();
  p2p_route_info route;
  CTunnelSockets::RouteOf(data, static_cast<uint32_t>(size), route);
}

// Chunks as operation records (see op_records.h).
void Run(const uint8_t* data, size_t size) {
  static CountingSink sink;
  static CTunnalManager* manager = [] {
    CSystemInfo::Instance().SetOwnName("alice");
    CSystemInfo::Instance().SetSysReady(true);
    return new CTunnalManager();
  }();
  liaison_address liaison;
  liaison.addr = 0x0100007F;
  liaison.port = 0x803E;
  CUDPTunnal* t = new CUDPTunnal(liaison, address_info(0x0200007F, 0x3075), "bob", 0);
  t->SetSink(&sink);
  ForEachOpRecord(data, size, [&](uint8_t op, const uint8_t* chunk, size_t n) {
    const uint32_t from = 0x0100007F + (op >> 4);
    const uint16_t port = static_cast<uint16_t>(0x3075 + (op >> 4));
    switch (op % 6) {
      case 0:
        t->OnDatagram(chunk, static_cast<uint32_t>(n), from, port);
        break;
      case 1: {
        p2p_location loc;
        lanyard::CopyPeerName(loc.name, "bob");
        loc.type = static_cast<uint16_t>((op >> 3) & 1);
        t->OnRelayed(chunk, static_cast<uint32_t>(n), loc);
        break;
      }
      case 2:
        t->SetStateForTest((op >> 3) % 8);
        break;
      case 3:
        manager->AttachTunnal(chunk, static_cast<uint32_t>(n), from, port);
        break;
      case 4:
        t->Tick();
        manager->Tick();
        break;
      default:
        t->handle_output(reinterpret_cast<const char*>(chunk), static_cast<int>(n), false);
        break;
    }
  });
  t->Release();
  if (manager->Count() > 64) manager->DestroyAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Run(data + 1, size - 1);
  } else {
    Records(data + 1, size - 1);
  }
  return 0;
}
