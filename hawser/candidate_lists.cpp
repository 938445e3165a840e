/*
 * Holds peer candidates in three lists and sorts received peer lists into them. Packed bytes are
 * decoded entry by entry, checked against the task's connections through callbacks, then checked
 * against the lists and added under lock_. TakeFromB moves records out of list B to its caller.
 * The helpers ending in Locked expect lock_ to be held; it is recursive, so SortOne can call the
 * public RefreshById while holding it.
 */
#include "hawser/candidate_lists.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace hawser {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Seven bytes are the whole of either prefix; the other 13 bytes of the id play no part.
bool IsAcceptedOwnId(const uint8_t id[20]) {
  // Both generations must meet: the upgraded engine says 0222, the one it upgrades 0221.
  return std::memcmp(id, kOwnIdPrefixOld, 7) == 0 || std::memcmp(id, kOwnIdPrefixNew, 7) == 0;
}

// Fields are picked out one by one because the entry is packed: its addresses and ports sit at odd
// offsets (21, 25, 27, 31), which a padded struct does not match.
RendezvousPeerEntry RendezvousPeerEntry::Read(const uint8_t* p) {
  RendezvousPeerEntry e;
  std::memcpy(e.peerId, p, 20);
  e.natType = p[20];
  e.publicAddress = plat::GetNetOrder32(p + 21);
  e.publicPort = plat::GetNetOrder16(p + 25);
  e.privateAddress = plat::GetNetOrder32(p + 27);
  e.privatePort = plat::GetNetOrder16(p + 31);
  return e;
}

void CCandidateLists::Add(Which list, std::unique_ptr<CPeerRecord> peer, bool front) {
  Guard g(lock_);
  AddLocked(list, std::move(peer), front);
}

void CCandidateLists::AddLocked(Which list, std::unique_ptr<CPeerRecord> peer, bool front) {
  if (!peer) return;
  auto& l = lists_[list];
  // Front insertion means neither end is sure to hold the oldest record, so the smallest order is
  // searched for. After order 0 goes to the back and order 1 to the front, the oldest is the last
  // element.
  if (l.size() >= kListLimit) {
    auto oldest = std::min_element(l.begin(), l.end(),
                                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
    l.erase(oldest);
  }
  Entry e{nextOrder_++, std::move(peer)};
  if (front)
    l.push_front(std::move(e));
  else
    l.push_back(std::move(e));
}

bool CCandidateLists::KnownByAddress(uint32_t address, uint16_t port) {
  Guard g(lock_);
  return KnownByAddressLocked(address, port);
}

// A match in list B alone still returns false, so AddCompactPeers drops that entry and adds the
// peer to list A in its place. The caller must hold lock_.
bool CCandidateLists::KnownByAddressLocked(uint32_t address, uint16_t port) {
  auto at = [&](const Entry& e) { return e.peer->Address() == address && e.peer->Port() == port; };
  // A candidate of list B reached some other way is not dialled as well.
  auto& b = lists_[kListB];
  b.erase(std::remove_if(b.begin(), b.end(), at), b.end());
  return std::any_of(lists_[kListC].begin(), lists_[kListC].end(), at) ||
         std::any_of(lists_[kListA].begin(), lists_[kListA].end(), at);
}

bool CCandidateLists::KnownById(const uint8_t id[20]) {
  Guard g(lock_);
  return KnownByIdLocked(id);
}

bool CCandidateLists::KnownByIdLocked(const uint8_t id[20]) {
  for (auto& l : lists_)
    for (auto& e : l)
      if (e.peer->HasPeerId(id)) return true;
  return false;
}

// Does not stop at the first match, so an id held more than once gets the new address in each
// place. Records keep their list and position.
bool CCandidateLists::RefreshById(const uint8_t id[20], uint32_t address, uint16_t port) {
  Guard g(lock_);
  bool found = false;
  for (auto& l : lists_)
    for (auto& e : l)
      if (e.peer->HasPeerId(id)) {
        e.peer->SetAddress(address, port);
        found = true;
      }
  return found;
}

bool CCandidateLists::RemoveFromB(const uint8_t id[20]) {
  Guard g(lock_);
  auto& b = lists_[kListB];
  auto end = std::remove_if(b.begin(), b.end(), [id](const Entry& e) { return e.peer->HasPeerId(id); });
  // Taken before the erase, which invalidates the iterator.
  bool removed = end != b.end();
  b.erase(end, b.end());
  return removed;
}

// Returns fewer than `count` records when the list runs out. Peers of NAT type 1 tend to come
// first, because SortOne puts them at the front.
std::vector<std::unique_ptr<CPeerRecord>> CCandidateLists::TakeFromB(size_t count) {
  Guard g(lock_);
  std::vector<std::unique_ptr<CPeerRecord>> out;
  auto& b = lists_[kListB];
  while (out.size() < count && !b.empty()) {
    out.push_back(std::move(b.front().peer));
    b.pop_front();
  }
  return out;
}

size_t CCandidateLists::AddCompactPeers(const uint8_t* bytes, size_t length,
                                        const ConnectedPeers& connected) {
  size_t added = 0;
  // A null buffer adds nothing, and a tail shorter than 6 bytes is ignored: 14 bytes give two
  // peers.
  for (size_t at = 0; bytes && at + 6 <= length; at += 6) {
    uint32_t address = plat::GetNetOrder32(bytes + at);
    uint16_t port = plat::GetNetOrder16(bytes + at + 4);
    if (address == 0 || port == 0) continue;
    // The task's connections are asked outside the list lock: that test takes the connections lock.
    if (connected.byAddress && connected.byAddress(address, port)) continue;
    // Held from the test through the insertion, so two threads cannot both find the same address
    // unknown and add it twice.
    Guard g(lock_);
    if (KnownByAddressLocked(address, port)) continue;
    AddLocked(
        kListA,
        std::make_unique<CPeerRecord>(address, port, 0, reinterpret_cast<const uint8_t*>(kStandardPeerId)),
        false);
    ++added;
  }
  return added;
}

size_t CCandidateLists::AddRendezvousPeers(const uint8_t* bytes, size_t length, uint32_t ownPublic,
                                           uint32_t ownLocal, const ConnectedPeers& connected) {
  size_t added = 0;
  for (size_t at = 0; bytes && at + RendezvousPeerEntry::kSize <= length; at += RendezvousPeerEntry::kSize)
    SortOne(RendezvousPeerEntry::Read(bytes + at), ownPublic, ownLocal, connected, added);
  return added;
}

// Handles one entry by the first rule that fits: a peer behind our public address goes to list C
// or is dropped, one without a usable address is dropped, a known id only has its address
// refreshed, an id that is not accepted is dropped, and the rest go to list B or A by NAT type.
// `added` grows for new records alone.
void CCandidateLists::SortOne(const RendezvousPeerEntry& e, uint32_t ownPublic, uint32_t ownLocal,
                              const ConnectedPeers& connected, size_t& added) {
  bool connectedId = connected.byId && connected.byId(e.peerId);
  Guard g(lock_);
  bool knownId = connectedId || KnownByIdLocked(e.peerId);
  if (e.publicAddress == ownPublic) {
    // Behind our own NAT: only the private address can reach it.
    if (e.privateAddress != ownLocal && !knownId && e.privateAddress != 0 && e.privatePort != 0) {
      AddLocked(kListC, std::make_unique<CPeerRecord>(e.privateAddress, e.privatePort, 0, e.peerId), false);
      ++added;
    }
    return;
  }
  // NAT type 0 pairs the public address with the private port; the other types use the public
  // port.
  uint16_t port = e.natType != 0 ? e.publicPort : e.privatePort;
  if (e.publicAddress == 0 || port == 0) return;
  // If just an open connection knows the id, RefreshById finds no record and the entry changes
  // nothing.
  if (knownId) {
    RefreshById(e.peerId, e.publicAddress, port);
    return;
  }
  if (!IsAcceptedOwnId(e.peerId)) return;
  if (e.natType != 0) {
    // NAT type 1 goes to the front, so TakeFromB hands it out before the records already waiting.
    AddLocked(kListB, std::make_unique<CPeerRecord>(e.publicAddress, port, e.natType, e.peerId),
              e.natType == 1);
  } else {
    AddLocked(kListA, std::make_unique<CPeerRecord>(e.publicAddress, port, 0, e.peerId), false);
  }
  ++added;
}

size_t CCandidateLists::Size(Which list) {
  Guard g(lock_);
  return lists_[list].size();
}

size_t CCandidateLists::Count() {
  Guard g(lock_);
  // One lock over all three sizes keeps a concurrent change from skewing the sum.
  return lists_[0].size() + lists_[1].size() + lists_[2].size();
}

void CCandidateLists::Clear() {
  Guard g(lock_);
  for (auto& l : lists_) l.clear();
}

}  // namespace hawser
