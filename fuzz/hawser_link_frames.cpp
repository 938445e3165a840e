// The rendezvous link: frames split anywhere through its reader, and whole input as an answer
// to inflate and rebuild.
#include <memory>

#include "fuzz/hawser_stream_feed.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hawser::CTaskMgr* mgr = new hawser::CTaskMgr;
  std::shared_ptr<hawser::CRendezvousConnection> link;
  hawser_fuzz::Feed(
      data, size,
      [&](int fd) {
        link = std::make_shared<hawser::CRendezvousConnection>(nullptr, mgr, fd);
        return true;
      },
      [&] { return link->OnRead(); }, [] {});
  link.reset();
  mgr->OnRendezvousMessage(data, static_cast<uint32_t>(size));
  return 0;
}
