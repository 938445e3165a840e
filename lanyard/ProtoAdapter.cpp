/*
 * Rebuilds split frames from fragments that may arrive in any order, and confirms them.
 * JoinFragment stores a fragment, then checks whether its group is complete; if so, it writes the
 * frame into joined_ and drops the group. MakeRoom and AgeFragments bound what is held, by size
 * and by time. Whatever adds or erases a fragment must adjust heldBytes_ with it, since MakeRoom
 * relies on that sum.
 */
#include "lanyard/ProtoAdapter.h"

#include <cstring>
#include <map>

#include "lanyard/CommConst.h"
#include "scrivener/TraceManager.h"

CProtoAdapter::CProtoAdapter() { plat::InitializeCriticalSection(&sendLock_); }

CProtoAdapter::~CProtoAdapter() {
  if (socket_ != plat::INVALID_SOCKET) plat::closesocket(socket_);
  socket_ = plat::INVALID_SOCKET;
  plat::DeleteCriticalSection(&sendLock_);
}

void CProtoAdapter::DropGroup(uint32_t group) {
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    if (it->group == group) {
      heldBytes_ -= it->bytes.size();
      it = fragments_.erase(it);
    } else {
      ++it;
    }
  }
}

// New fragments go to the back, so eviction from the front takes the oldest first. The given group
// is passed over, because JoinFragment holds pointers to its records; false means that nothing
// else is left to evict.
bool CProtoAdapter::MakeRoom(size_t bytes, uint32_t group) {
  auto it = fragments_.begin();
  while (heldBytes_ + bytes > kMaxHeldBytes || fragments_.size() + 1 > kMaxHeldFragments) {
    while (it != fragments_.end() && it->group == group) ++it;
    if (it == fragments_.end()) return false;
    heldBytes_ -= it->bytes.size();
    it = fragments_.erase(it);
  }
  return true;
}

// Returns the length of the finished frame in joined_, or 0 while parts are missing or the
// fragment was refused.
uint32_t CProtoAdapter::JoinFragment(const CCommFrame& fragment) {
  CTraceManager* log = CTraceManager::Instance();
  const uint32_t index = fragment.GetFrameSerial();
  uint32_t group = 0;
  const unsigned char* bytes = nullptr;
  uint32_t count = 0;
  if (!fragment.GetU32Attribute(COMM_CONST::FRAGMENT_GROUP, group) ||
      !fragment.GetAttributeByType(COMM_CONST::FRAGMENT_BYTES, bytes, count)) {
    return 0;
  }
  if (index == 0) {
    // The first fragment carries the split frame's header, and with it the frame's length.
    if (count < CCommFrame::kHeaderSize) {
      log->Trace(2, "CProtoAdapter fragment 0 of %u holds %u bytes, no header\n", group, count);
      return 0;
    }
    if (CCommFrame::HeaderLength(bytes) > kMaxJoinedFrame) {
      log->Trace(2, "CProtoAdapter split frame %u announces %u bytes, dropped\n", group,
                 CCommFrame::HeaderLength(bytes));
      DropGroup(group);
      return 0;
    }
  }

  // Sorted by index, so that gaps show up and the parts are joined in order.
  std::map<uint32_t, const FragmentRecord*> ordered;
  uint64_t groupBytes = 0;
  for (const FragmentRecord& r : fragments_) {
    if (r.group != group) continue;
    if (r.index == index) return 0;  // duplicate
    ordered.emplace(r.index, &r);
    groupBytes += r.bytes.size();
  }
  if (groupBytes + count > kMaxJoinedFrame || !MakeRoom(count, group)) {
    log->Trace(2, "CProtoAdapter split frame %u too large, dropped\n", group);
    DropGroup(group);
    return 0;
  }
  fragments_.push_back(
      FragmentRecord{group, index, kFragmentTtl, std::vector<unsigned char>(bytes, bytes + count)});
  heldBytes_ += count;
  ordered.emplace(index, &fragments_.back());

  uint64_t sum = 0;
  uint32_t expected = 0;
  for (const auto& [i, record] : ordered) {
    // Indexes 0 and 2 stop here at 2, where 1 was expected.
    if (i != expected) return 0;  // a gap: wait for the rest
    sum += record->bytes.size();
    ++expected;
  }
  const FragmentRecord* first = ordered.begin()->second;
  // No gap does not mean complete: 2800 bytes of an announced 3000 still wait for another
  // fragment.
  if (sum == 0 || sum < CCommFrame::HeaderLength(first->bytes.data())) return 0;

  // The buffer grows but does not shrink, so its size says nothing about the frame's length; use
  // the returned value.
  if (joined_.size() < sum) joined_.resize(sum);
  size_t at = 0;
  for (const auto& entry : ordered) {
    const std::vector<unsigned char>& part = entry.second->bytes;
    if (!part.empty()) memcpy(joined_.data() + at, part.data(), part.size());
    at += part.size();
  }
  DropGroup(group);
  return static_cast<uint32_t>(sum);
}

size_t CProtoAdapter::AgeFragments(bool trace) {
  size_t dropped = 0;
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    if (it->ttl > 0) --it->ttl;
    if (it->ttl == 0) {
      if (trace)
        CTraceManager::Instance()->Trace("Discard expired comm fragment! len = %d",
                                         static_cast<int>(it->bytes.size()));
      heldBytes_ -= it->bytes.size();
      it = fragments_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

size_t CProtoAdapter::TickFragments() {
  // Ages on every tenth call, so a ttl of 3 lasts between 21 and 30 calls.
  if (++ticks_ % 10 != 0) return 0;
  return AgeFragments(false);
}

void CProtoAdapter::ConfirmJoined(uint32_t group) {
  CCommFrame ack(COMM_CONST::FRAGMENT_JOINED_ACK, static_cast<uint32_t>(GetSerialNumber()));
  if (!ack.AddU32Attribute(COMM_CONST::UDPSTREAM_ACK_COMPLETE_SEQNO, group)) return;
  uint32_t length = 0;
  const unsigned char* bytes = ack.GetFrameBuffer(length);
  // Repeats the same bytes, serial number included, so one lost copy does not lose the
  // confirmation.
  for (int i = 0; i < kJoinConfirmations; ++i) {
    handle_output(reinterpret_cast<const char*>(bytes), static_cast<int>(length), false);
  }
}
