#pragma once
// The small reliable scheme that carries peer messages longer than one datagram: the serving
// side cuts a message into numbered fragments and sends again what the other side lists as
// missing; the asking side collects fragments per channel (the message's id byte) and puts the
// message together once the server echoes its "complete".
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace hawser {

constexpr uint32_t kFragmentHeader = 8;
constexpr uint32_t kFragmentPayload = 1024;
constexpr uint8_t kReliableControl = 11;
constexpr uint16_t kAskForLast = 0xFFFF;
// The largest message that travels this way is a metainfo copy of at most 196608 bytes.
constexpr uint32_t kMaxFragments = 256;
constexpr uint32_t kMaxReliableMessage = kMaxFragments * kFragmentPayload;
// A peer may keep this many messages under reassembly at once; further channels wait.
constexpr size_t kMaxReassemblies = 4;

using Datagram = std::vector<uint8_t>;

// 6 bytes: length 6, byte 11, the channel.
Datagram BuildComplete(uint8_t channel);
// 6 + 2k bytes; k = 0 gives the complete datagram.
Datagram BuildMissingList(uint8_t channel, const std::vector<uint16_t>& indexes);
// 8 bytes, index 0xFFFF.
Datagram BuildAskForLast(uint8_t channel);

// One large message on its way out. Thread-safe.
class CUdpMessage {
 public:
  // `message`: the whole peer message, its own length word and id included.
  CUdpMessage(uint8_t channel, const uint8_t* message, uint32_t length);
  uint8_t Channel() const { return channel_; }
  uint32_t Count() const { return uint32_t(slots_.size()); }
  // Copies the fragment at the front of the send queue into `out`; false when none waits.
  bool Front(Datagram* out);
  // The front fragment went out.
  void PopFront();
  // Indexes of a missing list (big-endian 16-bit values; 0xFFFF the last fragment): those
  // already sent go back in the queue once. Returns how many were queued again.
  int Requeue(const uint8_t* indexes, uint32_t count);
  size_t Waiting();

 private:
  const uint8_t channel_;
  std::vector<Datagram> slots_;
  std::mutex lock_;
  std::deque<uint16_t> queue_;
  std::vector<uint8_t> sent_;
};

// Fragments collected on the asking side. Not thread-safe: the owner holds its own lock.
class CUdpReassembly {
 public:
  enum class Added { kIgnored, kStored, kAllHeld };
  // One fragment datagram (its length word checked by the caller). kAllHeld: every fragment up
  // to the last is held, so the complete datagram goes to the server.
  Added AddFragment(const uint8_t* datagram, uint32_t length, uint32_t now);
  // The server echoed "complete" on `channel`: the whole message once every fragment is held
  // and its length word agrees with them (empty otherwise); the channel's state goes with it.
  Datagram Assemble(uint8_t channel);
  // The control datagrams a missing-list pass sends, one per channel; states that made no
  // progress for `staleMs` are dropped first (counted in `dropped`), unless they hold every
  // fragment.
  std::vector<Datagram> MissingLists(uint32_t now, uint32_t staleMs, size_t* dropped = nullptr);
  size_t Channels() const { return channels_.size(); }
  void Clear() { channels_.clear(); }

 private:
  struct Fragment {
    Datagram payload;
    bool more = false;
  };
  struct State {
    std::map<uint16_t, Fragment> fragments;
    int32_t last = -1;
    uint32_t progress = 0;
  };
  std::map<uint8_t, State> channels_;
};

}  // namespace hawser
