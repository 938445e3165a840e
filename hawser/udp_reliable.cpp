/*
 * Cuts a large message into numbered fragments and keeps them for resending; on the asking side it
 * collects fragments per channel and joins them. In CUdpMessage the indexes travel through queue_:
 * Front copies a fragment, PopFront marks it sent, and Requeue puts back what the other side lists
 * as missing. In CUdpReassembly, AddFragment tells when a channel holds all its fragments,
 * MissingLists builds the control datagrams that ask for the rest, and Assemble joins the payloads
 * and forgets the channel.
 */
#include "hawser/udp_reliable.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace hawser {

using plat::GetBE16;
using plat::GetBE32;
using plat::PutBE16;
using plat::PutBE32;

// The length word counts itself, unlike the one inside a peer message that Assemble checks: two
// indexes give 10 bytes and a length word of 10.
Datagram BuildMissingList(uint8_t channel, const std::vector<uint16_t>& indexes) {
  Datagram d(6 + 2 * indexes.size());
  PutBE32(d.data(), uint32_t(d.size()));
  d[4] = kReliableControl;
  d[5] = channel;
  for (size_t i = 0; i < indexes.size(); ++i) PutBE16(d.data() + 6 + 2 * i, indexes[i]);
  return d;
}

Datagram BuildComplete(uint8_t channel) { return BuildMissingList(channel, {}); }

Datagram BuildAskForLast(uint8_t channel) { return BuildMissingList(channel, {kAskForLast}); }

// ---- sending side ----

CUdpMessage::CUdpMessage(uint8_t channel, const uint8_t* message, uint32_t length) : channel_(channel) {
  // Rounds up: 2500 bytes give 3 fragments with payloads of 1024, 1024 and 452 bytes.
  const uint32_t count = (length + kFragmentPayload - 1) / kFragmentPayload;
  slots_.resize(count);
  sent_.assign(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = i * kFragmentPayload;
    const uint32_t piece = std::min(kFragmentPayload, length - offset);
    const bool more = i + 1 < count;
    Datagram& d = slots_[i];
    d.resize(kFragmentHeader + piece);
    PutBE32(d.data(), uint32_t(d.size()));
    d[4] = channel;
    d[5] = more ? 1 : 0;
    PutBE16(d.data() + 6, uint16_t(i));
    std::memcpy(d.data() + kFragmentHeader, message + offset, piece);
    queue_.push_back(uint16_t(i));
  }
}

// The index stays queued until PopFront, so a fragment whose send would block is offered again.
bool CUdpMessage::Front(Datagram* out) {
  std::lock_guard<std::mutex> g(lock_);
  if (queue_.empty()) return false;
  *out = slots_[queue_.front()];
  return true;
}

void CUdpMessage::PopFront() {
  std::lock_guard<std::mutex> g(lock_);
  if (queue_.empty()) return;
  // Flag and queue change under one lock, which keeps an index either waiting with a clear flag or
  // sent with a set one; Requeue relies on this.
  sent_[queue_.front()] = 1;
  queue_.pop_front();
}

int CUdpMessage::Requeue(const uint8_t* indexes, uint32_t count) {
  std::lock_guard<std::mutex> g(lock_);
  int queued = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = GetBE16(indexes + 2 * i);
    // With no slots the subtraction wraps to a huge index, which the range check skips.
    if (index == kAskForLast) index = Count() - 1;
    // Fragments still waiting to go out carry a clear flag and are not queued twice.
    if (index >= Count() || !sent_[index]) continue;
    sent_[index] = 0;
    queue_.push_back(uint16_t(index));
    ++queued;
  }
  return queued;
}

size_t CUdpMessage::Waiting() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

// ---- asking side ----

CUdpReassembly::Added CUdpReassembly::AddFragment(const uint8_t* d, uint32_t n, uint32_t now) {
  if (n <= kFragmentHeader || n > kFragmentHeader + kFragmentPayload) return Added::kIgnored;
  const uint8_t channel = d[4];
  const uint8_t moreByte = d[5];
  const uint16_t index = GetBE16(d + 6);
  const uint32_t payload = n - kFragmentHeader;
  if (moreByte > 1 || index >= kMaxFragments) return Added::kIgnored;
  const bool more = moreByte == 1;
  // Every fragment but the last carries a full payload.
  if (more && payload != kFragmentPayload) return Added::kIgnored;
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    // The limit applies to new channels; those already under way go on filling. A state made here
    // is empty, so it passes the checks below and gets its first fragment at once.
    if (channels_.size() >= kMaxReassemblies) return Added::kIgnored;
    it = channels_.emplace(channel, State{}).first;
  }
  State& s = it->second;
  if (s.fragments.count(index)) return Added::kIgnored;
  if (s.last >= 0 && (index > s.last || !more)) return Added::kIgnored;  // beyond or a second last
  // A last fragment numbered below one already held contradicts it: with 5 held, a last one at 3
  // is ignored.
  if (!more && !s.fragments.empty() && s.fragments.rbegin()->first > index) return Added::kIgnored;
  s.fragments[index] = Fragment{Datagram(d + kFragmentHeader, d + n), more};
  // Duplicates have returned by now, so repeats of held fragments do not keep a stalled channel
  // from going stale.
  s.progress = now;
  if (!more) s.last = index;
  // Held indexes are distinct and none lies beyond the last, so counting is enough: last 2 with
  // three held means 0, 1 and 2.
  if (s.last >= 0 && s.fragments.size() == size_t(s.last) + 1) return Added::kAllHeld;
  return Added::kStored;
}

Datagram CUdpReassembly::Assemble(uint8_t channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return {};
  State& s = it->second;
  if (s.last < 0 || s.fragments.size() != size_t(s.last) + 1) return {};
  Datagram whole;
  whole.reserve(size_t(s.last) * kFragmentPayload + kFragmentPayload);
  // The map runs in index order, whatever order the fragments arrived in.
  for (auto& [index, f] : s.fragments) whole.insert(whole.end(), f.payload.begin(), f.payload.end());
  // The state goes before the length check, so a message that fails it is given up as well.
  channels_.erase(it);
  // A length word that disagrees with the fragments means a forged or mixed-up message.
  if (whole.size() < 5 || uint64_t(GetBE32(whole.data())) + 4 != whole.size()) return {};
  return whole;
}

std::vector<Datagram> CUdpReassembly::MissingLists(uint32_t now, uint32_t staleMs, size_t* dropped) {
  std::vector<Datagram> out;
  for (auto it = channels_.begin(); it != channels_.end();) {
    State& s = it->second;
    const bool allHeld = s.last >= 0 && s.fragments.size() == size_t(s.last) + 1;
    // A message held whole waits only for the echo of its complete, which the link sends again
    // until answered; dropped, it would be lost with nothing left to ask for it again.
    if (!allHeld && now - s.progress > staleMs) {
      it = channels_.erase(it);
      if (dropped) ++*dropped;
      continue;
    }
    if (s.last < 0) {
      out.push_back(BuildAskForLast(it->first));
    } else {
      std::vector<uint16_t> missing;
      // The last fragment is known to be held, so the loop stops before it: last 3 with 0 and 3
      // held lists 1 and 2. With nothing missing the list is empty, which makes it the complete
      // datagram.
      for (int32_t i = 0; i < s.last; ++i)
        if (!s.fragments.count(uint16_t(i))) missing.push_back(uint16_t(i));
      out.push_back(BuildMissingList(it->first, missing));
    }
    ++it;
  }
  return out;
}

}  // namespace hawser
