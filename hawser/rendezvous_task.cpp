/*
 * Keeps the engine logged in at the rendezvous server over one UDP channel and acts on what the
 * server sends. Start makes the channel and sends the first login; OnLoginReply follows redirects
 * or marks the engine online, and KeepLogin then sends keep-alives, notices a silent server and
 * repeats unanswered logins. Incoming datagrams split in OnDatagram: some codes go to the serving
 * part, the rest are handled as server messages once their sender is checked. The channel pointer
 * is shared between threads under its own lock, so methods work on a copy from Channel() and do
 * nothing when it is empty. Login state lives in Engine() and in the channel's tick fields.
 */
#include "hawser/rendezvous_task.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/settings_file.h"
#include "hawser/socket_dispatcher.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace hawser {

namespace {

// Stop sends three logouts 20 ms apart because a datagram can get lost, then waits 100 ms before
// it closes the channel.
constexpr uint32_t kLogoutCount = 3, kLogoutGapMs = 20, kCloseWaitMs = 100;
constexpr uint8_t kNatTypeUnstable = 6;

// The copy is taken under the lock, so callers can use it without holding one. It is cut or padded
// with '0' to exactly 20 characters, because the builders copy 20 bytes unconditionally.
std::string OwnId() {
  std::lock_guard<std::mutex> g(Engine().textLock);
  std::string id = Engine().peerId;
  id.resize(20, '0');
  return id;
}

// The pointer lives only as long as the string. A temporary, as in Bytes(OwnId()), lasts until the
// end of the full expression, which is enough for a builder that copies the id.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint16_t Tail() { return EngineRandomPort(); }

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a{address};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

CRendezvousTask::CRendezvousTask(CTaskMgr& mgr)
    : CTaskBase(kTaskRendezvous, ""),
      mgr_(mgr),
      serving_(
          [this](const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
            // The channel is looked up for each send, so once Stop has taken it away the serving
            // part gets -1.
            auto channel = Channel();
            return channel ? channel->SendTo(bytes, length, address, port) : -1;
          },
          [&mgr](const uint8_t hash[20]) {
            // The play task is tried only when the search by hash finds nothing; OnConnectOrder
            // looks tasks up in the same way.
            std::shared_ptr<CTaskBase> task = mgr.FindTaskByHash(hash, 0);
            if (!task) {
              auto play = mgr.CurrentPlayTask();
              if (play && play->MatchesInfoHash(hash)) task = play;
            }
            return task;
          }) {}

CRendezvousTask::~CRendezvousTask() {
  // The channel calls back into this object: it stops before this object goes.
  if (auto c = Channel()) {
    c->StopSender();
    c->Close();
  }
  serving_.Clear();
}

// Returns a counted copy: the lock is held only for the copying, and the channel stays alive while
// the caller uses it, even if Stop removes it meanwhile.
std::shared_ptr<CUdpChannel> CRendezvousTask::Channel() {
  std::lock_guard<std::mutex> g(channelLock_);
  return channel_;
}

void CRendezvousTask::AdoptChannel(std::shared_ptr<CUdpChannel> channel) {
  std::lock_guard<std::mutex> g(channelLock_);
  channel_ = std::move(channel);
}

int CRendezvousTask::Start() {
  SetRunState(kRunRunning);
  const std::string serverId = rdv::kServerPeerId;
  auto server = std::make_unique<CPeerRecord>(Engine().trackerAddress.load(), Engine().trackerPort.load(), 0,
                                              Bytes(serverId));
  auto channel = std::make_shared<CUdpChannel>(std::move(server), this, this, Engine().listenPort.load());
  std::shared_ptr<CSocketDispatcher> d = mgr_.ChannelDispatcher();
  // The tests run in order and stop at the first failure, so Connect is tried only on a valid
  // socket that the dispatcher has accepted.
  if (!d || channel->Socket() == plat::INVALID_SOCKET || d->AddSocket(channel) != 0 ||
      channel->Connect() != 0) {
    EngineLog("the rendezvous channel cannot be made; the engine stays logged out");
    channel->Close();
    return -1;
  }
  // The channel must be adopted before the login, since SendLogin fetches it through Channel() and
  // silently returns when there is none.
  AdoptChannel(channel);
  SecureLogin(rdv::kReasonRedirect);
  return 0;
}

void CRendezvousTask::Stop() {
  std::shared_ptr<CUdpChannel> channel;
  {
    // The channel is taken out first, so that from here on incoming server messages are dropped
    // and no new login can start, while the logouts still go out through the local pointer. The
    // lock is not held during the sleeps. With a channel, the call blocks for at least 2 * 20 +
    // 100 = 140 ms; a second call finds none and skips this part.
    std::lock_guard<std::mutex> g(channelLock_);
    channel.swap(channel_);
  }
  if (channel) {
    const std::string id = OwnId();
    for (uint32_t i = 0; i < kLogoutCount; ++i) {
      if (i) plat::Sleep(kLogoutGapMs);
      auto m = rdv::BuildLogout(Bytes(id), Tail());
      channel->Send(m.data(), uint32_t(m.size()), 1);
    }
    plat::Sleep(kCloseWaitMs);
    channel->StopSender();
    channel->Close();
  }
  Engine().loginFlag = 0;
  CTaskBase::Stop();
}

void CRendezvousTask::Login(uint8_t reason) { SendLogin(false, reason); }
void CRendezvousTask::SecureLogin(uint8_t reason) { SendLogin(true, reason); }

// Sends a login in either form, with the NAT type, local address and port read afresh from
// Engine(). The reason, attempt count and tick are noted before the send, because KeepLogin
// decides from them when and with what reason to repeat it.
void CRendezvousTask::SendLogin(bool secure, uint8_t reason) {
  auto channel = Channel();
  if (!channel) return;
  const std::string id = OwnId();
  rdv::LoginFields f;
  f.reason = reason;
  f.natType = uint8_t(Engine().natType.load());
  f.localIPv4 = Engine().localIPv4.load();
  // The login fields want network order; localIPv4 above is passed on unconverted, the port is
  // not.
  f.listenPort = htons(Engine().listenPort.load());
  auto m = secure ? rdv::BuildSecureLogin(Bytes(id), f, EngineRandomPort(), EngineRandomPort(), Tail())
                  : rdv::BuildLogin(Bytes(id), f);
  lastReason_ = reason;
  loginPending_ = true;
  channel->loginAttempts.fetch_add(1);
  channel->lastLoginTick = plat::GetTickCount();
  channel->Send(m.data(), uint32_t(m.size()), 1);
}

// The returned sequence number comes back in the server's answer, where OnShareListReply uses it
// to name the acknowledged batch. Without a channel the result is 0.
uint16_t CRendezvousTask::SendShareList(const std::vector<const uint8_t*>& hashes) {
  auto channel = Channel();
  if (!channel) return 0;
  const uint16_t sequence = channel->NextSequence();
  auto m = rdv::BuildShareList(sequence, Bytes(OwnId()), hashes, Tail());
  channel->Send(m.data(), uint32_t(m.size()), 1);
  return sequence;
}

int CRendezvousTask::Send(const uint8_t* msg, uint32_t length) {
  auto channel = Channel();
  if (!channel || !msg || length < rdv::kHeaderSize) return -1;
  // A message handed over without a sequence number gets the channel's.
  if (msg[4] == 0 && msg[5] == 0) {
    // The caller's bytes are const, so the number goes into a copy. This works on a scrambled
    // message too, because scrambling leaves bytes 4 and 5 alone.
    std::vector<uint8_t> copy(msg, msg + length);
    plat::PutBE16(copy.data() + 4, channel->NextSequence());
    return channel->Send(copy.data(), length, 1);
  }
  return channel->Send(msg, length, 1);
}

void CRendezvousTask::PeerQuery(CTaskBase* task) { QueuePeerQuery(mgr_, task, 0); }

void CRendezvousTask::Forget(CTaskBase* task) {
  if (task) serving_.RemoveTask(task->TaskNumber());
}

void CRendezvousTask::OnPeerLinkExpired(const sockaddr_in& address) {
  serving_.ForgetIfIdle(address.sin_addr.s_addr, address.sin_port);
}

// Asks for peers by the second info hash when the task has one, else by the first. Only the low 16
// bits of the task number travel. A null task gives 1.
int QueuePeerQuery(CTaskMgr& mgr, CTaskBase* task, uint8_t page) {
  if (!task) return 1;
  const InfoHashRecord& r = task->HasSecondInfoHash() ? task->SecondInfoHash() : task->InfoHash();
  const auto number = uint16_t(task->TaskNumber());
  auto m = rdv::BuildPeerQuery(number, Bytes(OwnId()), r.kind, page, r.hash, Tail());
  return mgr.QueueRendezvousMessage(m.data(), uint32_t(m.size()), number);
}

int SendPeerQueryOver(CSocketBase* link, CTaskBase* task, uint8_t page) {
  if (!link || !task) return 1;
  const InfoHashRecord& r = task->HasSecondInfoHash() ? task->SecondInfoHash() : task->InfoHash();
  auto m = rdv::BuildPeerQuery(uint16_t(task->TaskNumber()), Bytes(OwnId()), r.kind, page, r.hash, Tail());
  // Send reports success with a positive value; this function turns that into 0, and anything else
  // into 1.
  return link->Send(m.data(), uint32_t(m.size()), 1) > 0 ? 0 : 1;
}

void SendTaskEvent(CTaskMgr& mgr, CTaskBase* task, int event) {
  auto rendezvous = std::dynamic_pointer_cast<CRendezvousTask>(mgr.Rendezvous());
  if (!task || !rendezvous) return;
  const InfoHashRecord& r = task->HasSecondInfoHash() ? task->SecondInfoHash() : task->InfoHash();
  // The byte counts of the transfer are not kept per task yet; the server gets zeros.
  auto m = rdv::BuildTaskEvent(uint16_t(task->TaskNumber()), Bytes(OwnId()), r.kind, uint8_t(event), r.hash,
                               0, 0, Tail());
  // Going through Send means that an event whose 16-bit task number is 0 leaves with a channel
  // sequence number instead.
  rendezvous->Send(m.data(), uint32_t(m.size()));
}

// ---- what arrives ----

void CRendezvousTask::OnDatagram(int code, uint8_t* bytes, uint32_t length, const sockaddr_in& from,
                                 CUdpChannel*) {
  switch (code) {
    case 2:
    case 6:
    case 9:
    case 100:
      // While the manager is stopping, a code 100 closes the channel instead of reaching the
      // serving part.
      if (code == 100 && mgr_.Stopping()) {
        if (auto c = Channel()) c->Close();
        return;
      }
      serving_.OnDatagram(code, bytes, length, from.sin_addr.s_addr, from.sin_port);
      return;
    default:
      break;
  }
  // The length test comes first so that ReadBE16 stays inside the datagram. A datagram whose first
  // word differs from its real length is dropped without a log line.
  if (length >= rdv::kHeaderSize && rdv::ReadBE16(bytes) == length)
    OnRendezvousMessage(uint16_t(code), bytes, length, from);
}

void CRendezvousTask::ClearReplyAwaited() {
  if (auto c = Channel()) c->replyAwaited = 0;
}

void CRendezvousTask::OnRendezvousMessage(uint16_t type, uint8_t* bytes, uint32_t length,
                                          const sockaddr_in& from) {
  // Types are sorted out before the sender is checked, so that probes from peers do not each write
  // a log line below.
  switch (type) {
    case rdv::kLogin:
    case rdv::kSecureLogin:
    case rdv::kKeepAlive:
    case rdv::kShareList:
    case rdv::kConnectOrder:
    case rdv::kLogout:
    case rdv::kTaskEvent:
    case rdv::kConnectRequest:
      break;
    default:
      return;  // peers' probes and anything unknown
  }
  // Server messages count only from the server we are talking to: anyone else could move the
  // engine to another server or make it dial where they like.
  auto channel = Channel();
  if (!channel) return;  // stopped: the answers to the logouts
  if (!channel->IsServer(from.sin_addr.s_addr, from.sin_port)) {
    EngineLog("rendezvous message 0x%04x from %s:%u ignored: not the rendezvous server", type,
              AddressText(from.sin_addr.s_addr).c_str(), ntohs(from.sin_port));
    return;
  }
  // This changes the buffer in place and must happen once only, before any reader sees the body.
  // The type was read from the header, which is not rotated.
  if (rdv::ArrivesScrambled(type)) rdv::Unscramble(bytes, length);
  switch (type) {
    case rdv::kLogin:
    case rdv::kSecureLogin:
      OnLoginReply(type == rdv::kSecureLogin, bytes, length);
      break;
    case rdv::kKeepAlive:
      OnKeepAliveReply(bytes, length);
      break;
    case rdv::kShareList:
      ClearReplyAwaited();
      OnShareListReply(bytes, length);
      break;
    case rdv::kConnectOrder:
      OnConnectOrder(bytes, length);
      break;
    default:
      // Answers to logouts, task events and connect requests only end the wait for a reply. Login
      // and keep-alive replies end it in their own handlers, after they have been parsed.
      ClearReplyAwaited();
      break;
  }
}

void CRendezvousTask::OnLoginReply(bool secure, const uint8_t* bytes, uint32_t length) {
  rdv::LoginReply r;
  if (!rdv::ReadLoginReply(bytes, length, &r)) return;
  auto channel = Channel();
  if (!channel) return;
  channel->replyAwaited = 0;
  if (r.result == rdv::kLoginRedirect) {
    if (r.address == 0 || r.port == 0) {
      EngineLog("a redirect to %s:%u refused", AddressText(r.address).c_str(), ntohs(r.port));
      return;
    }
    // The new server is set in the engine and in the channel before the login is repeated, because
    // answers are accepted only from the server the channel knows. The repeated login keeps the
    // form, secure or plain, of the one answered.
    Engine().trackerAddress = r.address;
    Engine().trackerPort = r.port;
    channel->SetServer(r.address, r.port);
    Engine().loginFlag = 0;
    SendLogin(secure, rdv::kReasonRedirect);
    return;
  }
  if (r.result != rdv::kLoginOk && r.result != rdv::kLoginAlready) {
    Engine().loginFlag = 0;
    return;
  }
  if (r.address == 0 || r.port == 0) {
    EngineLog("a login reply naming %s:%u as our address refused", AddressText(r.address).c_str(),
              ntohs(r.port));
    return;
  }
  // Already online and the server agrees: nothing is saved, probed or announced again.
  if (r.result == rdv::kLoginAlready && IsLoggedIn()) return;
  if (r.result == rdv::kLoginOk) {
    CSettingsFile& file = CSettingsFile::Instance();
    // Copying the address to bytes first makes the text independent of the host's byte order:
    // bytes 1, 2, 0, 0 are written as 1 + 2 * 256 = "513". A redirect target is saved only once it
    // has accepted a login.
    uint8_t a[4];
    const uint32_t tracker = Engine().trackerAddress.load();
    std::memcpy(a, &tracker, 4);
    file.SetTrackerText(std::to_string(plat::GetLE32(a)));
    file.SetAnnounceTime(uint32_t(plat::GetUnixTime()));
    file.RequestWrite();
    file.Write();
  }
  Engine().publicIPv4 = r.address;
  Engine().publicPort = r.port;
  // A zero interval would count the engine offline at once and send keep-alives without end.
  if (r.interval) interval_ = r.interval;
  // With the stored type at 6 the NAT is probed again. A different result is stored and the login
  // repeated, so that the server learns it, and the engine is not marked online by this reply. The
  // next reply no longer finds 6, so this does not loop.
  if (Engine().natType.load() == kNatTypeUnstable && Startup().probeNatType) {
    const int now = Startup().probeNatType();
    if (now != kNatTypeUnstable) {
      Engine().natType = now;
      FindLocalIPv4();
      SendLogin(secure, rdv::kReasonRedirect);
      return;
    }
  }
  Engine().loginFlag = 1;
  // Both ticks restart here, so that KeepLogin measures silence and the keep-alive interval from
  // this login and not from an earlier one.
  channel->lastServerAnswer = plat::GetTickCount();
  channel->lastKeepAlive = plat::GetTickCount();
  loginPending_ = false;
  // The first accepted login asks for the configuration to be loaded. Later ones ask for a new
  // announcement, but only with result 0; a later "already" asks for neither.
  const int count = loginCount_.fetch_add(1) + 1;
  if (count == 1)
    mgr_.RequestLoadConfig(1);
  else if (r.result == rdv::kLoginOk)
    mgr_.RequestReannounce();
}

void CRendezvousTask::OnKeepAliveReply(const uint8_t* bytes, uint32_t length) {
  const uint8_t* id = nullptr;
  uint8_t result = 0;
  if (!rdv::ReadKeepAliveReply(bytes, length, &id, &result)) return;
  auto channel = Channel();
  if (!channel) return;
  if (result == 0) {
    channel->replyAwaited = 0;
    channel->lastServerAnswer = plat::GetTickCount();
    CSettingsFile& file = CSettingsFile::Instance();
    file.SetAnnounceTime(uint32_t(plat::GetUnixTime()));
    file.RequestWrite();
    return;
  }
  // A refusal counts only when it names our own id. It takes the engine offline and starts a
  // secure login with the reason for a rejected keep-alive.
  if (std::memcmp(id, OwnId().data(), 20) != 0) return;
  Engine().loginFlag = 0;
  SendLogin(true, rdv::kReasonRejectedKeepAlive);
}

void CRendezvousTask::OnShareListReply(const uint8_t* bytes, uint32_t length) {
  uint16_t sequence = 0;
  uint8_t result = 0;
  if (!rdv::ReadShareListReply(bytes, length, &sequence, &result)) return;
  // Other results are dropped, so the batch gets no acknowledgement from them.
  if (result == 0 || result == 10) mgr_.NotifySeedBatchAck(sequence, result);
}

// Carries out the server's order to contact a peer for one of our tasks. The order is dropped when
// the address is unusable, the task is unknown or stopped, or a connection to that peer id exists
// already.
void CRendezvousTask::OnConnectOrder(const uint8_t* bytes, uint32_t length) {
  rdv::ConnectOrder o;
  if (!rdv::ReadConnectOrder(bytes, length, &o)) return;
  if (o.address == 0 || o.address == INADDR_BROADCAST) return;
  std::shared_ptr<CTaskBase> task = mgr_.FindTaskByHash(o.hash, 0);
  if (!task) {
    auto play = mgr_.CurrentPlayTask();
    if (play && play->MatchesInfoHash(o.hash)) task = play;
  }
  if (!task || task->GetRunState() == kRunStopped) return;
  const uint8_t* id = o.peerId;
  if (task->AnyConnection([id](CSocketBase* c) {
        CPeerRecord* r = c->PeerRecord();
        return r && r->HasPeerId(id);
      }))
    return;
  // Mode 0 opens a connection to the TCP port; modes 1 to 4 and 6 send a probe to the UDP port
  // through the channel. Mode 5 and those above 6 do nothing, as does a port of 0.
  if (o.mode == 0) {
    if (o.tcpPort == 0) return;
    auto record = std::make_unique<CPeerRecord>(o.address, o.tcpPort, 0, id);
    if (auto conn = mgr_.CreateConnection(kKindPeer, std::move(record), task.get()))
      task->AddConnection(conn.get());
    return;
  }
  if (o.mode <= 4 || o.mode == 6) {
    if (o.udpPort == 0) return;
    if (auto channel = Channel()) channel->SendProbeTo(o.address, o.udpPort);
  }
}

// ---- keeping the login ----

void CRendezvousTask::KeepLogin(CUdpChannel* channel) {
  // Idle serving entries expire on every call, even when the task is not running or has no
  // channel.
  serving_.ExpireIdle();
  if (GetRunState() != kRunRunning || !channel) return;
  const uint32_t intervalMs = KeepAliveInterval();
  if (IsLoggedIn()) {
    // Silence is tested before the keep-alive is due, so a call that takes the engine offline
    // sends nothing; the login is left to a later call.
    if (TickDiff(channel->lastServerAnswer.load()) > kSilentIntervals * intervalMs) {
      EngineLog("the rendezvous server has been silent for %u s; the engine is offline",
                kSilentIntervals * intervalMs / 1000);
      Engine().loginFlag = 0;
    } else if (TickDiff(channel->lastKeepAlive.load()) > intervalMs) {
      auto m = rdv::BuildKeepAlive(Bytes(OwnId()), Tail());
      channel->Send(m.data(), uint32_t(m.size()), 1);
      channel->lastKeepAlive = plat::GetTickCount();
    }
    return;
  }
  // Repeats a login only after one has been sent, with that login's reason but in the secure form,
  // even if it was plain.
  if (channel->loginAttempts.load() > 0 && TickDiff(channel->lastLoginTick.load()) > kLoginResendMs)
    SendLogin(true, lastReason_.load());
}

// ---- start-up ----

void StartRendezvous(CTaskMgr& mgr) {
  auto task = std::make_shared<CRendezvousTask>(mgr);
  if (task->Start() != 0) {
    EngineLog("the rendezvous task did not start; the engine stays logged out");
    return;
  }
  // The manager gets the task only after a successful start; after a failure the local pointer is
  // the last owner here and the task goes away on return.
  mgr.SetRendezvous(task, task.get());
}

void StopRendezvous(CTaskMgr& mgr) {
  // This pointer keeps the task alive until the dispatcher has stopped, after the manager has let
  // go of it.
  std::shared_ptr<CTaskBase> task = mgr.Rendezvous();
  if (task) task->Shutdown();
  mgr.SetRendezvous(nullptr, nullptr);
  mgr.StopChannelDispatcher();
}

}  // namespace hawser
