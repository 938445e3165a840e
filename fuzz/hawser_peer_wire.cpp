// The peer wire as a peer sends it, through a peer connection's reader: greeting and messages
// split anywhere. Every message handed on must be whole and carry its id as the code.
#include <netinet/in.h>

#include <cstdlib>
#include <memory>

#include "fuzz/hawser_stream_feed.h"
#include "hawser/peer_wire.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"

namespace {

class CheckingTask : public hawser::CTaskBase {
 public:
  CheckingTask() : CTaskBase(hawser::kTaskDownload, "") { SetRunState(hawser::kRunRunning); }
  int Start() override { return 0; }
  int OnMessage(int code, const uint8_t* b, uint32_t n, hawser::CSocketBase*, int) override {
    if (code == hawser::kMsgGreeting) return 0;
    if (!b || n < 5 || hawser::wire::ReadBig32(b) + 4 != n || code != b[4]) std::abort();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hawser::CTaskMgr* mgr = new hawser::CTaskMgr;
  if (size < 2) return 0;
  // The first byte picks the peer and the phase, the rest is what the peer sends.
  const uint8_t mode = data[0];
  CheckingTask owner;
  std::shared_ptr<hawser::CPeerConnection> conn;
  hawser_fuzz::Feed(
      data + 1, size - 1,
      [&](int fd) {
        conn = std::make_shared<hawser::CPeerConnection>(fd, sockaddr_in{}, mgr);
        if (mode & 1) {
          // Greeting read; an own or a standard peer's messages follow.
          const uint8_t* id =
              reinterpret_cast<const uint8_t*>((mode & 2) ? "RiV0222-fuzzingpeer0" : "-XX0100-fuzzingpeer0");
          conn->SetPeerRecord(
              std::make_unique<hawser::CPeerRecord>(htonl(INADDR_LOOPBACK), htons(6881), 0, id));
          conn->SetPeerState(hawser::kPeerOneGreeting);
          conn->SetOwner(&owner);
        }
        return true;
      },
      [&] { return conn->OnRead(); }, [] {});
  conn.reset();
  return 0;
}
