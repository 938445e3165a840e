#pragma once
// The three lists of peers a download knows but has not connected:
//   A  peers of standard trackers, and own-client peers the server gave NAT type 0;
//      kept to recognise them, never dialled by the task (they dial in);
//   B  own-client peers with a known NAT type; the only list connections are made from;
//   C  own-client peers behind this engine's own public address.
// Each list holds at most kListLimit records; a further one pushes out the oldest.
// One lock of their own (the task's candidate lock); no callback runs under it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hawser/peer_record.h"

namespace hawser {

// Ids of records made without a peer's own id.
constexpr char kStandardPeerId[] = "BT00001-000000000000";
constexpr char kServerPeerId[] = "YeB9657-892831841612";
// Own-client ids that are connected: the current one and the one it upgrades.
constexpr char kOwnIdPrefixOld[] = "RiV0221";
constexpr char kOwnIdPrefixNew[] = "RiV0222";
bool IsAcceptedOwnId(const uint8_t id[20]);

// One 33-byte entry of a rendezvous peer list; addresses and ports in network order.
struct RendezvousPeerEntry {
  static constexpr size_t kSize = 33;
  uint8_t peerId[20] = {};
  uint8_t natType = 0;
  uint32_t publicAddress = 0;
  uint16_t publicPort = 0;
  uint32_t privateAddress = 0;
  uint16_t privatePort = 0;
  // Reads one entry; the caller guarantees kSize bytes.
  static RendezvousPeerEntry Read(const uint8_t* p);
};

// What the lists ask of the task about its open connections (the rest of the known-peer test).
struct ConnectedPeers {
  std::function<bool(uint32_t address, uint16_t port)> byAddress;
  std::function<bool(const uint8_t id[20])> byId;
};

class CCandidateLists {
 public:
  static constexpr size_t kListLimit = 1000;
  enum Which { kListA = 0, kListB = 1, kListC = 2 };

  void Add(Which list, std::unique_ptr<CPeerRecord> peer, bool front = false);

  // Known by address: list A or C holds it (entries of list B at that address are removed).
  bool KnownByAddress(uint32_t address, uint16_t port);
  // Known by id: any list holds it.
  bool KnownById(const uint8_t id[20]);
  // Gives a known id its new address; false when no list holds it.
  bool RefreshById(const uint8_t id[20], uint32_t address, uint16_t port);
  bool RemoveFromB(const uint8_t id[20]);

  // Up to `count` records from the front of list B; they leave the list.
  std::vector<std::unique_ptr<CPeerRecord>> TakeFromB(size_t count);

  // The peers of a compact announce list (6 bytes each: IPv4, port) that are not known go to
  // list A with the standard id. Returns how many were added.
  size_t AddCompactPeers(const uint8_t* bytes, size_t length, const ConnectedPeers& connected);
  // Sorts the whole 33-byte entries of a rendezvous peer list (a partial last entry is left).
  // `ownPublic` and `ownLocal`: this engine's public and local IPv4 address (network order).
  size_t AddRendezvousPeers(const uint8_t* bytes, size_t length, uint32_t ownPublic, uint32_t ownLocal,
                            const ConnectedPeers& connected);

  size_t Size(Which list);
  size_t Count();
  void Clear();

 private:
  struct Entry {
    uint64_t order;  // insertion order, to find the oldest whatever end it was put at
    std::unique_ptr<CPeerRecord> peer;
  };
  void AddLocked(Which list, std::unique_ptr<CPeerRecord> peer, bool front);
  bool KnownByAddressLocked(uint32_t address, uint16_t port);
  bool KnownByIdLocked(const uint8_t id[20]);
  void SortOne(const RendezvousPeerEntry& e, uint32_t ownPublic, uint32_t ownLocal,
               const ConnectedPeers& connected, size_t& added);

  std::recursive_mutex lock_;
  std::deque<Entry> lists_[3];
  uint64_t nextOrder_ = 0;
};

}  // namespace hawser
