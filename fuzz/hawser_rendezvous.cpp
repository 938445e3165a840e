// What the rendezvous server sends: datagrams through the shared channel's sorting into the
// rendezvous task (first byte even; bit 1 set: from an address other than the server's), and
// answers of the TCP link (first byte odd), inflated and handed to the task they name.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/rendezvous_task.h"
#include "hawser/task_manager.h"
#include "hawser/udp_channel.h"

namespace {

// A download that reads what reaches it as a peer list.
class ListReader : public hawser::CTaskBase {
 public:
  ListReader() : CTaskBase(hawser::kTaskDownload, "") { SetRunState(hawser::kRunRunning); }
  int Start() override { return 0; }
  int OnMessage(int, const uint8_t* bytes, uint32_t length, hawser::CSocketBase*, int) override {
    std::vector<uint8_t> m(bytes, bytes + length);
    hawser::rdv::Unscramble(m.data(), m.size());
    uint8_t result = 0, next = 0;
    std::vector<hawser::rdv::PeerListEntry> entries;
    if (hawser::rdv::ReadPeerList(m.data(), m.size(), &result, &next, &entries) &&
        9 + entries.size() * hawser::rdv::kPeerListEntrySize > m.size())
      __builtin_trap();
    return 0;
  }
};

struct World {
  hawser::CTaskMgr mgr;
  std::shared_ptr<hawser::CRendezvousTask> task = std::make_shared<hawser::CRendezvousTask>(mgr);
  std::shared_ptr<hawser::CUdpChannel> channel;
  World() {
    hawser::Engine().trackerAddress = inet_addr("127.0.0.1");
    hawser::Engine().trackerPort = htons(8080);
    hawser::Engine().peerId = "RiV0222-fuzzrendezvo";
    auto server = std::make_unique<hawser::CPeerRecord>(inet_addr("127.0.0.1"), htons(8080), 0, nullptr);
    channel = std::make_shared<hawser::CUdpChannel>(std::move(server), task.get(), task.get(), 0);
    task->SetRunState(hawser::kRunRunning);
    task->AdoptChannel(channel);
    hawser::Factories().hash = [](const uint8_t*, const std::string&) {
      return std::make_shared<ListReader>();
    };
    uint8_t hash[20] = {1};
    mgr.AddHashTask(hash, "", false);  // task number 1
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  if (size < 1) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] & 1) {
    w->mgr.OnRendezvousMessage(rest.data(), uint32_t(rest.size()));
    return 0;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(data[0] & 2 ? "127.0.0.9" : "127.0.0.1");
  from.sin_port = htons(8080);
  if (rest.size() > 1600) rest.resize(1600);
  w->channel->Classify(rest.data(), uint32_t(rest.size()), from);
  return 0;
}
