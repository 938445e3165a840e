#pragma once
// Peers of our own client that fetch pieces with plain datagrams to the shared UDP channel: the
// addresses that greeted, the task each asked for, and the piece last read for each of them.
// Answers are single peer-wire messages sent back to the sender's address.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hawser {

class CTaskBase;
class CPieceBuffer;

struct UdpPeerEntry {
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order
  std::weak_ptr<CTaskBase> task;
  uint32_t taskNumber = 0;
  std::shared_ptr<const CPieceBuffer> cache;
  uint32_t lastHeard = 0;
};

class CUdpServing {
 public:
  // Each greeting makes an entry, and greetings are easily forged: entries and the pieces they
  // hold are bounded.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr uint64_t kCacheLimit = 32ull << 20;
  static constexpr uint32_t kIdleMs = 240000;

  // Queues one message to address:port (network order); the channel's SendTo.
  using SendFn = std::function<int(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port)>;
  // The task serving this info-hash, or none.
  using FindFn = std::function<std::shared_ptr<CTaskBase>(const uint8_t hash[20])>;

  CUdpServing(SendFn send, FindFn find);
  ~CUdpServing();

  // A greeting (code 100), interested (2), request (6) or metainfo request (9); others are ignored.
  void OnDatagram(int code, const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);

  void RemoveSender(uint32_t address, uint16_t port);
  // The channel forgot the address: its entry goes too, unless the peer spoke within kIdleMs
  // (small messages keep an entry alive without any traffic on the channel's link).
  void ForgetIfIdle(uint32_t address, uint16_t port);
  void RemoveTask(uint32_t taskNumber);
  // Entries silent for more than kIdleMs go; the peer must greet again.
  void ExpireIdle();
  void Clear();

  size_t EntryCount();
  bool HasEntry(uint32_t address, uint16_t port);
  uint64_t CachedBytes();
  uint32_t PieceReads() const { return pieceReads_.load(); }

 private:
  void OnGreeting(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  void OnRequest(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  void OnMetainfoRequest(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  // The entry's task, touching the entry; none when the sender never greeted or its task is gone.
  std::shared_ptr<CTaskBase> TaskOf(uint32_t address, uint16_t port);
  void Send(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  void SendId(uint8_t id, uint32_t address, uint16_t port);
  // Under the lock.
  void EraseLocked(std::unordered_map<uint64_t, UdpPeerEntry>::iterator it);
  void MakeRoomLocked(uint64_t bytes, uint64_t keep);

  SendFn send_;
  FindFn find_;
  std::mutex lock_;
  std::unordered_map<uint64_t, UdpPeerEntry> entries_;
  uint64_t cached_ = 0;
  std::atomic<uint32_t> pieceReads_{0};
};

}  // namespace hawser
