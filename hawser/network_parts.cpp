#include "hawser/network_parts.h"

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/p2p_task.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/rendezvous_task.h"
#include "hawser/seed_task.h"
#include "hawser/share_jobs.h"
#include "hawser/stun_client.h"
#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/udp_socket.h"
#include "hawser/upnp_port_mapper.h"

namespace hawser {

namespace {

class SocketLinkOps final : public ITaskLinkOps {
 public:
  bool IsOpen(CSocketBase* c) override { return c && c->IsOpen(); }
  void Close(CSocketBase* c) override {
    if (c) c->Close();
  }
  // A UDP link answers with the length it queued: every result from 0 up is a success.
  int Send(CSocketBase* c, const uint8_t* bytes, uint32_t length) override {
    return c && c->Send(bytes, length) >= 0 ? 0 : -1;
  }
  // A UDP link never hears a greeting before it has sent its own (the other side's channel only
  // answers one), so any greeting state means ours went out.
  bool GreetingSent(CSocketBase* c) override {
    if (auto* u = dynamic_cast<CUdpSocket*>(c)) return u->PeerState() != kPeerNothing;
    auto* p = dynamic_cast<CPeerConnection*>(c);
    return !p || p->GreetingSent();
  }
  int SendGreeting(CSocketBase* c) override {
    if (auto* u = dynamic_cast<CUdpSocket*>(c)) {
      u->OnConnected();
      return u->IsOpen() ? 0 : -1;
    }
    auto* p = dynamic_cast<CPeerConnection*>(c);
    return p ? p->SendGreeting() : -1;
  }
  bool PeerAddress(CSocketBase* c, bool display, uint32_t& ip, uint16_t& port) override {
    CPeerRecord* r = c ? c->PeerRecord() : nullptr;
    if (!r) return false;
    ip = display ? r->DisplayAddress() : r->Address();
    port = r->Port();
    return true;
  }
  int PeerKind(CSocketBase* c) override {
    CPeerRecord* r = c ? c->PeerRecord() : nullptr;
    return r && r->Kind() == CPeerRecord::kOwnClient ? 1 : 0;
  }
};

// What downloads ask of the rendezvous side: the login's state, peer queries over the link (or
// over a download's own UDP link to the server), task
// events over the channel, announcements of finished downloads, the scrambling of server messages.
void InstallRendezvousHooks() {
  P2PRendezvousHooks& h = P2PHooks();
  if (!h.loggedIn) h.loggedIn = [] { return IsLoggedIn(); };
  if (!h.publicAddress) h.publicAddress = [] { return Engine().publicIPv4.load(); };
  if (!h.unscramble)
    h.unscramble = [](std::vector<uint8_t>& m) {
      if (m.size() < rdv::kHeaderSize) return false;
      rdv::Unscramble(m.data(), m.size());
      return true;
    };
  if (!h.peerQuery)
    h.peerQuery = [](CP2PTask& task, uint8_t page) { QueuePeerQuery(CTaskMgr::Instance(), &task, page); };
  if (!h.peerQueryOver)
    h.peerQueryOver = [](CP2PTask& task, uint8_t page, CSocketBase* link) {
      SendPeerQueryOver(link, &task, page);
    };
  if (!h.taskEvent)
    h.taskEvent = [](CP2PTask& task, int event) { SendTaskEvent(CTaskMgr::Instance(), &task, event); };
  // A finished download of our own tracker seeds itself and announces so, as a share does.
  if (!h.publish) h.publish = [](CP2PTask& task) { SendPublishOverTrackerLink(task); };
}

}  // namespace

void InstallNetworkParts() {
  InstallRendezvousHooks();
  static SocketLinkOps ops;
  SetTaskLinkOps(&ops);
  StartupParts& parts = Startup();
  if (!parts.startDispatchers) parts.startDispatchers = [] { CTaskMgr::Instance().StartDispatchers(); };
  if (!parts.stopDispatchers) parts.stopDispatchers = [] { CTaskMgr::Instance().StopDispatchers(); };
  if (!parts.listen) parts.listen = [](uint16_t port) { return CTaskMgr::Instance().ListenOn(port); };
  if (!parts.closeListen) parts.closeListen = [] { CTaskMgr::Instance().CloseListen(); };
  if (!parts.startRendezvous) parts.startRendezvous = [] { StartRendezvous(CTaskMgr::Instance()); };
  if (!parts.stopRendezvous) parts.stopRendezvous = [] { StopRendezvous(CTaskMgr::Instance()); };
  InstallNatProbe();
  InstallPortMapper();
  if (!parts.makeShareJobs) RegisterShareJobs();
}

}  // namespace hawser
