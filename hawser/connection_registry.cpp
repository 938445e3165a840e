// The task manager as factory and switchboard of connections: making and placing them on
// dispatchers, adopting incoming peers by their greeting, and the rendezvous link.
#include <cstring>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/peer_wire.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/udp_socket.h"
#include "platform/clock.h"
#include "platform/message.h"

namespace hawser {

namespace {
using ListGuard = std::lock_guard<std::recursive_mutex>;
// RegisterSocket passes over a dispatcher that already has this many active sockets.
constexpr int kDispatcherOfferBelow = 125;
// An unowned incoming peer is turned away once its task has this many connections.
constexpr size_t kMaxTaskConnections = 201;
using wire::kOwnGreetingSize;
using wire::kStandardGreetingSize;

// Copies the id under its lock and makes it exactly 20 bytes, padding with '0' or cutting, so that
// the code which compares or copies 20 bytes from it stays in range.
std::string OwnPeerId() {
  std::lock_guard<std::mutex> g(Engine().textLock);
  std::string id = Engine().peerId;
  id.resize(20, '0');
  return id;
}
}  // namespace

// ---- dispatchers ----

std::shared_ptr<CSocketDispatcher> CTaskMgr::AddDispatcher() {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  // Read under dispatcherLock_, as in RegisterSocket, so no dispatcher is added once the flag is
  // seen. Callers must expect null.
  if (stopping_.load()) return nullptr;
  auto d = std::make_shared<CSharedEventDispatcher>();
  d->Start();
  dispatchers_.push_back(d);
  return d;
}

// Offers the socket to the dispatchers in list order. A result of 0 or below from AddSocket is
// final, while a positive one moves on to the next dispatcher; when none has taken it, a new
// dispatcher is made. Callers in this class treat every result but 0 as failure.
int CTaskMgr::RegisterSocket(const std::shared_ptr<CSocketBase>& conn) {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  // Once the shut-down has begun, a dispatcher made here would come after the list was stopped
  // and run on with nobody to stop it.
  if (stopping_.load()) return -1;
  for (auto& d : dispatchers_) {
    if (d->ActiveCount() >= kDispatcherOfferBelow) continue;
    const int r = d->AddSocket(conn);
    if (r <= 0) return r;
  }
  auto d = std::make_shared<CSharedEventDispatcher>();
  const int r = d->AddSocket(conn);
  d->Start();
  // Kept whatever AddSocket returned, so later sockets can be offered to it.
  dispatchers_.push_back(d);
  return r;
}

std::vector<std::shared_ptr<CSocketDispatcher>> CTaskMgr::Dispatchers() {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  // The copy lets callers walk the list without the lock, and its shared pointers keep the
  // dispatchers alive even after StopDispatchers empties the member.
  return dispatchers_;
}

std::shared_ptr<CSocketDispatcher> CTaskMgr::ListenDispatcher() {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  return listenDispatcher_;
}

std::shared_ptr<CSocketDispatcher> CTaskMgr::ChannelDispatcher() {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  return channelDispatcher_;
}

// Creates whichever dispatchers are missing under the lock, then starts them all outside it. One
// that AddDispatcher or RegisterSocket already started gets Start again here.
void CTaskMgr::StartDispatchers() {
  std::vector<std::shared_ptr<CSocketDispatcher>> all;
  {
    std::lock_guard<std::mutex> g(dispatcherLock_);
    if (dispatchers_.empty()) dispatchers_.push_back(std::make_shared<CSharedEventDispatcher>());
    if (!channelDispatcher_) channelDispatcher_ = std::make_shared<CChannelDispatcher>();
    if (!listenDispatcher_) listenDispatcher_ = std::make_shared<CListenDispatcher>();
    all = dispatchers_;
    all.push_back(channelDispatcher_);
    all.push_back(listenDispatcher_);
  }
  for (auto& d : all) d->Start();
}

// The rendezvous link goes first because it is served by the listen dispatcher, which is stopped
// below. When a rendezvous task exists, the channel dispatcher stays up until
// StopChannelDispatcher is called.
void CTaskMgr::StopDispatchers() {
  CloseRendezvousLink();
  // The rendezvous task still logs out over the channel: its dispatcher goes after it.
  const bool keepChannel = Rendezvous() != nullptr;
  std::vector<std::shared_ptr<CSocketDispatcher>> all;
  {
    std::lock_guard<std::mutex> g(dispatcherLock_);
    all.swap(dispatchers_);
    // Moving out leaves the member null, so a later StartDispatchers makes a new dispatcher
    // instead of reusing a stopped one.
    if (channelDispatcher_ && !keepChannel) all.push_back(std::move(channelDispatcher_));
    if (listenDispatcher_) all.push_back(std::move(listenDispatcher_));
    listener_.reset();
  }
  // Outside the lock: a handler that ends meanwhile may still place a connection.
  for (auto& d : all) d->Stop();
}

// Ends the dispatcher that StopDispatchers may have left running. The swap empties the member, so
// a second call does nothing.
void CTaskMgr::StopChannelDispatcher() {
  std::shared_ptr<CSocketDispatcher> d;
  {
    std::lock_guard<std::mutex> g(dispatcherLock_);
    d.swap(channelDispatcher_);
  }
  if (d) d->Stop();
}

// The old listener is closed first, since it may hold the very port asked for. listener_ is set as
// the last step, so after a failure at any earlier one ListenPort reports 0.
bool CTaskMgr::ListenOn(uint16_t port) {
  CloseListen();
  auto listener = std::make_shared<CListenConnection>(port, this);
  if (listener->Connect() != 0) return false;
  std::shared_ptr<CSocketDispatcher> d = ListenDispatcher();
  if (!d) {
    EngineLog("no listen dispatcher runs; port %u is not served", port);
    return false;
  }
  if (d->AddSocket(listener) != 0) return false;
  std::lock_guard<std::mutex> g(dispatcherLock_);
  listener_ = listener;
  return true;
}

void CTaskMgr::CloseListen() {
  std::shared_ptr<CSocketBase> l;
  {
    std::lock_guard<std::mutex> g(dispatcherLock_);
    // dispatcherLock_ is not recursive, so the listener is taken out under it and closed after its
    // release; otherwise a Close that came back to this class for the lock would deadlock.
    l.swap(listener_);
  }
  if (l) l->Close();
}

uint16_t CTaskMgr::ListenPort() {
  std::lock_guard<std::mutex> g(dispatcherLock_);
  auto* l = dynamic_cast<CListenConnection*>(listener_.get());
  // Also 0 when there is no listener, as the cast of a null pointer gives null.
  return l && l->IsOpen() ? l->Port() : 0;
}

// ---- making connections ----

std::shared_ptr<CSocketBase> CTaskMgr::CreateConnection(int kind, std::unique_ptr<CPeerRecord> peer,
                                                        CTaskBase* task) {
  // `peer` is owned by this call, so on a null return the caller has no record left to clean up.
  if (!task || task->GetRunState() == kRunStopped) return nullptr;
  std::shared_ptr<CSocketBase> conn;
  switch (kind) {
    case kKindPeer:
      conn = std::make_shared<CPeerConnection>(std::move(peer), task);
      break;
    case kKindAnnounce: {
      // Held by its own type until SetManager has run, because conn is just a CSocketBase.
      auto announce = std::make_shared<CAnnounceConnection>(std::move(peer), task);
      announce->SetManager(this);
      conn = announce;
      break;
    }
    case kKindFtpControl:
      conn = std::make_shared<CFtpControlConnection>(std::move(peer), task);
      break;
    case kKindFtpData:
      conn = std::make_shared<CFtpDataConnection>(std::move(peer), task);
      break;
    case kKindHttp:
      conn = std::make_shared<CHttpConnection>(std::move(peer), task);
      break;
    case kKindUdpSocket:
      conn = std::make_shared<CUdpSocket>(std::move(peer), task);
      break;
    case kKindUdpChannel:
      EngineLog("the shared UDP channel belongs to the rendezvous task; task %u gets none",
                task->TaskNumber());
      return nullptr;
    default:
      return nullptr;
  }
  // Placing comes before connecting, so no connect is started for a socket that no dispatcher
  // took. After a failed connect the socket has already been handed to a dispatcher, hence the
  // explicit Close rather than merely dropping the pointer.
  if (RegisterSocket(conn) != 0) return nullptr;
  if (conn->Connect() != 0) {
    conn->Close();
    return nullptr;
  }
  return conn;
}

// An incoming peer has no task yet, so the connection is built with the manager instead.
// RouteIncomingGreeting gives it an owner once the greeting names a torrent.
std::shared_ptr<CSocketBase> CTaskMgr::AcceptPeer(plat::SOCKET s, const sockaddr_in& remote) {
  auto conn = std::make_shared<CPeerConnection>(s, remote, this);
  if (RegisterSocket(conn) != 0) return nullptr;
  return conn;
}

// Searches the task list first and the play task after it. `known` is written only when a task
// matches, so the caller must set it to false beforehand. The returned shared pointer keeps the
// task alive after listLock_ is released.
std::shared_ptr<CTaskBase> CTaskMgr::FindGreetingTask(const uint8_t* hash, const uint8_t* peerId,
                                                      bool* known) {
  ListGuard g(listLock_);
  std::shared_ptr<CTaskBase> task;
  for (auto& t : tasks_)
    if (t->MatchesInfoHash(hash)) {
      task = t;
      break;
    }
  if (!task && playTask_ && playTask_->MatchesInfoHash(hash)) task = playTask_;
  if (task)
    *known = task->AnyConnection([peerId](CSocketBase* c) {
      CPeerRecord* r = c->PeerRecord();
      return r && r->HasPeerId(peerId);
    });
  return task;
}

void CTaskMgr::RouteIncomingGreeting(int code, const uint8_t* bytes, uint32_t length, CSocketBase* conn) {
  // Other message codes are ignored and leave the connection open.
  if (code != kMsgGreeting || !conn) return;
  if (stopping_.load()) {
    conn->Close();
    return;
  }
  // A first byte of 19 marks the standard BitTorrent handshake: 1 length byte, 19 bytes of
  // protocol name and 8 reserved bytes put the info hash at 28. Otherwise it is at 23. Hash and
  // peer id take 20 bytes each, so at least 68 or 63 bytes are needed.
  const uint32_t hashAt = bytes && length > 0 && bytes[0] == 19 ? 28 : 23;
  if (!bytes || length < hashAt + 40 || length < std::min(kOwnGreetingSize, kStandardGreetingSize)) {
    conn->Close();
    return;
  }
  const uint8_t* hash = bytes + hashAt;
  const uint8_t* peerId = hash + 20;
  // A greeting with our own id is this engine calling itself (a mapped port looping back).
  if (std::memcmp(peerId, OwnPeerId().data(), 20) == 0) {
    conn->Close();
    return;
  }
  bool known = false;
  std::shared_ptr<CTaskBase> task = FindGreetingTask(hash, peerId, &known);
  // A peer id that the task already has on a connection is refused, so the earlier connection
  // stays and the new one closes.
  if (!task || known || task->GetRunState() == kRunStopped) {
    conn->Close();
    return;
  }
  // A connection that already has an owner skips the adoption below, including the connection
  // limit, and its owner gets the greeting.
  if (CTaskBase* owner = conn->Owner()) {
    owner->OnHandshake(bytes, length, conn);
    return;
  }
  if (task->ConnectionCount() >= kMaxTaskConnections) {
    conn->Close();
    return;
  }
  // Owner and peer record are set before the task lists the connection, and the handshake comes
  // last, so OnHandshake meets a fully set up connection. Address and port are passed on in
  // network order, as sockaddr_in holds them.
  conn->SetOwner(task.get());
  const sockaddr_in& a = conn->RemoteAddress();
  conn->SetPeerRecord(std::make_unique<CPeerRecord>(a.sin_addr.s_addr, a.sin_port, 0, peerId));
  task->AddConnection(conn);
  task->OnHandshake(bytes, length, conn);
}

// ---- rendezvous link ----

int CTaskMgr::QueueRendezvousMessage(const uint8_t* bytes, uint32_t length, uint16_t key) {
  // Returns 0 when the message is queued and 1 when it is refused, either for its size or because
  // a message with the same key is still waiting.
  if (!bytes || length == 0 || length > kOutboxMessageLimit) {
    EngineLog("rendezvous message of %u bytes refused", length);
    return 1;
  }
  {
    ListGuard g(linkLock_);
    for (const OutboxEntry& e : outbox_)
      if (e.key == key) return 1;
    outbox_.push_back({plat::GetTickCount(), std::vector<uint8_t>(bytes, bytes + length), key});
  }
  // Posted after linkLock_ is released. Without a manager thread the message simply stays in the
  // outbox until a later post, such as the one from CheckRendezvousLink.
  if (plat::DWORD id = managerThreadId_.load()) plat::PostThreadMessage(id, MsgRendezvousLink, 0, 0);
  return 0;
}

// The caller holds linkLock_ and has made sure that link_ is set and the outbox is not empty. The
// entry leaves the outbox before it is sent, so a failed Send loses it rather than retrying.
void CTaskMgr::SendFirstQueuedLocked() {
  OutboxEntry e = std::move(outbox_.front());
  outbox_.pop_front();
  // While this is raised, ServiceRendezvousLink sends nothing more.
  link_->requestInFlight = 1;
  if (link_->Send(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())) != 0) {
    EngineLog("rendezvous message of task %u dropped: the link cannot take it", e.key);
  }
}

// With a link present, sends at most one message per call, and only if the link is ready with no
// request in flight. Without one, opens a link if something is waiting; the first message is then
// sent by OnRendezvousConnected.
void CTaskMgr::ServiceRendezvousLink() {
  ListGuard g(linkLock_);
  if (link_) {
    if (linkReady_ && !link_->requestInFlight.load() && !outbox_.empty()) {
      SendFirstQueuedLocked();
      link_->FlushSend(false);
    }
    return;
  }
  if (outbox_.empty()) return;
  std::string id = OwnPeerId();
  auto server = std::make_unique<CPeerRecord>(Engine().trackerAddress.load(), Engine().trackerPort, 0,
                                              reinterpret_cast<const uint8_t*>(id.data()));
  auto link = std::make_shared<CRendezvousConnection>(std::move(server), this);
  std::shared_ptr<CSocketDispatcher> d = ListenDispatcher();
  // Up to here the outbox is untouched, so when placing or connecting fails the messages wait for
  // the next attempt.
  if (!d || d->AddSocket(link) != 0) {
    EngineLog("the rendezvous link cannot be placed");
    return;
  }
  if (link->Connect() != 0) {
    link->Close();
    return;
  }
  // linkLock_ has been held since before Connect, so an OnRendezvousConnected arriving on another
  // thread waits until link_ is stored and linkReady_ is cleared.
  link_ = link;
  linkReady_ = false;
}

void CTaskMgr::OnRendezvousConnected() {
  ListGuard g(linkLock_);
  if (!link_) return;
  // With nothing waiting, the link just becomes ready and ServiceRendezvousLink sends what is
  // queued later.
  if (!outbox_.empty()) SendFirstQueuedLocked();
  linkReady_ = true;
}

void CTaskMgr::OnRendezvousMessage(const uint8_t* bytes, uint32_t length) {
  // An answer is a 6-byte header (length, type and task number, 16 bits each, high byte first)
  // followed by a compressed body. Each of the ways out below closes the link, so the next message
  // needs a new one.
  if (!bytes || length < 6) {
    CloseRendezvousLink();
    return;
  }
  const uint16_t type = uint16_t(bytes[2] << 8 | bytes[3]);
  const uint16_t number = uint16_t(bytes[4] << 8 | bytes[5]);
  std::vector<uint8_t> body;
  bool inflated = false;
  // An exception leaves `inflated` false and is handled like a body that does not inflate.
  try {
    inflated = InflateMessage(bytes + 6, length - 6, &body);
  } catch (...) {
  }
  // The rebuilt message carries its length in 16 bits as well.
  if (!inflated || body.size() > 65535 - 6) {
    EngineLog("rendezvous answer of type 0x%04x for task %u dropped: its body does not inflate", type,
              number);
    CloseRendezvousLink();
    return;
  }
  std::vector<uint8_t> msg(6 + body.size());
  // The length must describe the inflated message: a body of 300 bytes gives 306, written as 01
  // 32. Type and task number are copied unchanged.
  const auto total = static_cast<uint16_t>(msg.size());
  msg[0] = uint8_t(total >> 8);
  msg[1] = uint8_t(total);
  std::memcpy(msg.data() + 2, bytes + 2, 4);
  if (!body.empty()) std::memcpy(msg.data() + 6, body.data(), body.size());
  // Closed before delivery, so a message that the task queues from OnMessage does not meet the
  // spent link.
  CloseRendezvousLink();
  std::shared_ptr<CTaskBase> target;
  {
    ListGuard g(listLock_);
    // The header has room for just the low 16 bits of a task number, so both sides are compared at
    // that width: task 65537 answers to number 1. The play task is tried before the list.
    if (playTask_ && uint16_t(playTask_->TaskNumber()) == number) {
      target = playTask_;
    } else {
      for (auto& t : tasks_)
        if (uint16_t(t->TaskNumber()) == number) {
          target = t;
          break;
        }
    }
  }
  if (!target) {
    EngineLog("rendezvous answer for task %u dropped: no such task", number);
    return;
  }
  // Runs without listLock_, with `target` keeping the task alive. An exception from the handler
  // ends here instead of unwinding into the code that delivered the answer.
  try {
    target->OnMessage(type, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0);
  } catch (...) {
  }
}

void CTaskMgr::CloseRendezvousLink(CSocketBase* which) {
  std::shared_ptr<CRendezvousConnection> link;
  {
    ListGuard g(linkLock_);
    // A null `which` means the current link, whatever it is.
    if (which && link_.get() != which) {
      // An older link than the current one: it goes, the current one stays.
      which->Close();
      return;
    }
    linkReady_ = false;
    // Swapped out under the lock, so of two threads closing the current link only one gets it, and
    // Close runs with the lock released.
    link.swap(link_);
  }
  if (link) link->Close();  // a link already closing or closed is left to finish
}

// Restarts the link for messages left in the outbox after the previous link was closed. It only
// posts to the manager thread, where the message leads to the actual work.
void CTaskMgr::CheckRendezvousLink() {
  bool post;
  {
    ListGuard g(linkLock_);
    post = !link_ && !outbox_.empty();
  }
  plat::DWORD id = managerThreadId_.load();
  if (post && id) plat::PostThreadMessage(id, MsgRendezvousLink, 0, 0);
}

size_t CTaskMgr::OutboxSize() {
  ListGuard g(linkLock_);
  return outbox_.size();
}

std::shared_ptr<CRendezvousConnection> CTaskMgr::RendezvousLink() {
  ListGuard g(linkLock_);
  // The shared pointer keeps the link object valid for the caller even if CloseRendezvousLink
  // drops it meanwhile.
  return link_;
}

bool CTaskMgr::RendezvousReady() {
  ListGuard g(linkLock_);
  return linkReady_;
}

}  // namespace hawser
