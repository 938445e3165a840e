#pragma once
// The local control port of a play-while-downloading task: the player asks for the media's
// description and for how far it can play, and says where the user seeks to. Binary words,
// big-endian, each message led by its length and its code. One player at a time; a new one
// replaces the old. Only loopback listens.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace hawser {

constexpr uint16_t kVodControlPort = 8088;
enum : uint32_t { kVodMediaInfo = 0x5001, kVodProgress = 0x5002, kVodSeek = 0x5003 };
// Most bytes a player's requests are gathered in.
constexpr uint32_t kVodRequestBuffer = 1024;

struct VodInfo {
  bool durationUnknown = false, seekable = false;
  uint32_t duration = 0, width = 0, height = 0, rate = 0, fileSize = 0;
  uint8_t hash[20] = {};
  std::string name;
};
struct VodProgressValues {
  bool durationUnknown = false, noEntries = false;
  uint32_t playable = 0, rate = 0;
};

std::vector<uint8_t> MakeVodMediaInfoReply(const VodInfo& info);
std::vector<uint8_t> MakeVodProgressReply(const VodProgressValues& v);
std::vector<uint8_t> MakeVodSeekReply(const VodProgressValues& v);

struct VodRequest {
  uint32_t code = 0, second = 0;
};
// One request from the front of `bytes`: its length, 0 while it is incomplete, -1 when the
// bytes cannot be a request (the player is then closed).
int ReadVodRequest(const uint8_t* bytes, size_t length, VodRequest& out);

// What the server asks of its task; called on the server's thread.
class IVodServed {
 public:
  virtual ~IVodServed() = default;
  virtual VodInfo MediaInfo() = 0;
  virtual VodProgressValues Progress() = 0;
  virtual void SeekTo(uint32_t second, bool userSeek) = 0;
};

class CVodServer {
 public:
  explicit CVodServer(uint16_t port = kVodControlPort) : port_(port) {}
  ~CVodServer() { Stop(); }
  CVodServer(const CVodServer&) = delete;
  CVodServer& operator=(const CVodServer&) = delete;

  // Listens on 127.0.0.1 and starts the thread: 0, or -1 when the port could not be taken
  // (the thread then only waits for its stop).
  int Start(std::shared_ptr<IVodServed> served);
  // Stops the thread (3000 ms, then it is left to end on its own) and closes the sockets.
  void Stop();
  bool Listening() const { return listening_.load(); }

 private:
  struct State;
  uint16_t port_;
  std::shared_ptr<State> state_;
  plat::HANDLE thread_;
  std::atomic<bool> listening_{false};
};

}  // namespace hawser
