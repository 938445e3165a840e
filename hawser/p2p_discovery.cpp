// How a download finds peers and which of them it connects.
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/p2p_task.h"
#include "hawser/socket_base.h"
#include "hawser/task_manager.h"
#include "hawser/tracker_announce.h"
#include "hawser/udp_socket.h"
#include "platform/clock.h"

namespace hawser {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Links opened after one peer list; per call of the manager's two connect slots.
constexpr size_t kLinksPerList = 10, kLinksPerConnectMore = 3, kLinksPerConnectFew = 2;
// ConnectMore stops once this many peers have a request out; ConnectFew stops only above it, and a
// playing task ignores it there.
constexpr size_t kRequestingPeerLimit = 48;
// A connection silent for longer no longer makes its peer known.
constexpr uint32_t kKnownPeerActiveMs = 240000;
// Counted in OnTick calls. The shorter wait also holds for a download that has no bitfield yet,
// whichever tracker it names.
constexpr uint32_t kTicksOwnTracker = 6, kTicksOtherTracker = 36;
constexpr int32_t kSlowDownloadRate = 512;
constexpr uint32_t kIdlePassKicks = 5;

}  // namespace

// Takes a snapshot of the open connections without requestLock_, so the count may already be out
// of date when the caller compares it.
size_t CP2PTask::RequestingPeers() {
  size_t n = 0;
  for (CSocketBase* c : OpenConnections()) n += c->PeerState() == kPeerRequestOut;
  return n;
}

// Has a side effect: a connection to this address that has been silent too long is closed and does
// not count. Silence of 240000 ms still counts as known, 240001 does not. The candidate lists are
// asked as well, so a peer waiting to be connected is known too.
bool CP2PTask::IsKnownPeer(uint32_t address, uint16_t port) {
  std::vector<CSocketBase*> stale;
  bool known = false;
  {
    Guard r(requestLock_);
    const uint32_t now = plat::GetTickCount();
    for (CSocketBase* c : OpenConnections()) {
      CPeerRecord* p = c->PeerRecord();
      if (!p || p->Address() != address || p->Port() != port) continue;
      if (TickDiff(c->LastReceive(), now) > kKnownPeerActiveMs)
        stale.push_back(c);
      else
        known = true;
    }
  }
  // Closed only after the walk, once this function has let go of requestLock_.
  for (CSocketBase* c : stale) c->Close();
  return known || candidates_.KnownByAddress(address, port);
}

// Unlike IsKnownPeer, this leaves a silent connection open and merely does not count it.
bool CP2PTask::IsKnownPeerId(const uint8_t id[20]) {
  bool known = false;
  {
    Guard r(requestLock_);
    const uint32_t now = plat::GetTickCount();
    for (CSocketBase* c : OpenConnections()) {
      CPeerRecord* p = c->PeerRecord();
      if (p && p->HasPeerId(id) && TickDiff(c->LastReceive(), now) <= kKnownPeerActiveMs) known = true;
    }
  }
  return known || candidates_.KnownById(id);
}

void CP2PTask::DropPeerById(const uint8_t id[20]) {
  CSocketBase* found = nullptr;
  {
    Guard r(requestLock_);
    for (CSocketBase* c : OpenConnections())
      if (c->PeerRecord() && c->PeerRecord()->HasPeerId(id)) found = c;
  }
  // A connected peer goes through DropPeer, which frees the block it was asked for; one that is
  // still only a candidate is just taken off the list.
  if (found)
    DropPeer(found);
  else
    candidates_.RemoveFromB(id);
}

// Opens up to `count` links and returns how many were made. Each peer's record moves into its
// connection, so a peer whose link cannot be created is not put back here.
int CP2PTask::ConnectCandidates(size_t count) {
  if (completionFlag.load() != 0 || GetRunState() == kRunStopped) return 0;
  int opened = 0;
  for (auto& peer : candidates_.TakeFromB(count)) {
    auto link = CTaskMgr::Instance().CreateConnection(kKindUdpSocket, std::move(peer), this);
    if (!link) continue;
    AddLiveConnection(link);
    ++opened;
  }
  return opened;
}

int CP2PTask::ConnectMore() {
  // No new peers for a task that cannot keep what they would send.
  if (UnwritableCause() != 0) return 0;
  if (candidates_.Count() == 0 || RequestingPeers() >= kRequestingPeerLimit) return 0;
  return ConnectCandidates(kLinksPerConnectMore);
}

int CP2PTask::ConnectFew() {
  if (candidates_.Count() == 0 || UnwritableCause() != 0) return 0;
  if (RequestingPeers() > kRequestingPeerLimit && State() != kTaskPlay) return 0;
  return ConnectCandidates(kLinksPerConnectFew);
}

void CP2PTask::OnAnnounceRedirect(CSocketBase* conn, const uint8_t*, uint32_t) {
  // Redirects are followed by the announce side; this connection has done its part.
  if (conn) conn->Close();
}

void CP2PTask::OnAnnouncePeers(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  // Rebuilds the list as 6-byte entries, the address and then the port, copied as they lie in
  // memory; two peers give 12 bytes.
  std::vector<uint8_t> compact;
  announce::CompactPeers(bytes, length, [&](uint32_t address, uint16_t port) {
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    const auto* p = reinterpret_cast<const uint8_t*>(&port);
    compact.insert(compact.end(), a, a + 4);
    compact.insert(compact.end(), p, p + 2);
  });
  // Only the address check is set, because these entries carry no peer id.
  ConnectedPeers connected;
  connected.byAddress = [this](uint32_t a, uint16_t p) { return IsKnownPeer(a, p); };
  candidates_.AddCompactPeers(compact.data(), compact.size(), connected);
  if (conn) conn->Close();
  ConnectCandidates(kLinksPerList);
}

void CP2PTask::OnPeerList(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  // Unscrambling changes the bytes in place, so it works on a copy. A message the hook rejects is
  // ignored.
  std::vector<uint8_t> message(bytes, bytes + length);
  if (P2PHooks().unscramble && !P2PHooks().unscramble(message)) return;
  // 6 result, 7 next page value, 8 unused, then entries from 9.
  if (message.size() < 9) return;
  if (message[6] != 0) {
    if (conn) DropPeer(conn);
    return;
  }
  // Only a running task takes new entries; the page value and the round count below are updated
  // either way.
  if (GetRunState() == kRunRunning) {
    ConnectedPeers connected;
    connected.byAddress = [this](uint32_t a, uint16_t p) { return IsKnownPeer(a, p); };
    connected.byId = [this](const uint8_t id[20]) { return IsKnownPeerId(id); };
    const uint32_t ownPublic = P2PHooks().publicAddress ? P2PHooks().publicAddress() : 0;
    candidates_.AddRendezvousPeers(message.data() + 9, message.size() - 9, ownPublic,
                                   Engine().localIPv4.load(), connected);
  }
  ConnectCandidates(kLinksPerList);
  // 0xFF marks the last page. With 2 here, a UDP link asks for page 2 next.
  lastPage_.store(message[7]);
  // Only a list that came over a UDP link asks for the next page, over that link, so that the
  // pages keep coming the same way until the last; a list over the TCP link never asks.
  if (conn && conn->Kind() == kKindUdpSocket && message[7] != 0xFF && P2PHooks().peerQueryOver)
    P2PHooks().peerQueryOver(*this, message[7], conn);
  peerListRounds_.fetch_add(1);
}

void CP2PTask::OnPublishReply(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  std::vector<uint8_t> message(bytes, bytes + length);
  if (P2PHooks().unscramble && !P2PHooks().unscramble(message)) return;
  // Byte 26 holds the result, so at least 27 bytes are needed. Any value but 0 or 10 leaves
  // `published` at 0, and OnTick announces the seed again.
  if (message.size() > 26 && (message[26] == 0 || message[26] == 10)) {
    published.store(1);
    if (Metainfo()) Metainfo()->SetSeeding(true);
    SaveConfig();
  }
  if (conn) DropPeer(conn);
}

void CP2PTask::Publish() {
  if (P2PHooks().publish) P2PHooks().publish(*this);
}

// Opens one announce connection per resolved tracker; the peers come back later through
// OnAnnouncePeers. A connection that cannot be made skips that tracker only.
void CP2PTask::Reannounce() {
  CMetainfo* m = Metainfo();
  for (const auto& [url, entry] : m->Trackers()) {
    if (entry.address == 0) continue;  // not found yet; asked for again next time
    auto tracker = std::make_unique<CPeerRecord>(entry.address, entry.port, 0, nullptr);
    if (auto conn = CTaskMgr::Instance().CreateConnection(kKindAnnounce, std::move(tracker), this))
      AddLiveConnection(conn);
  }
}

void CP2PTask::OnTick() {
  const bool loggedIn = P2PHooks().loggedIn && P2PHooks().loggedIn();
  if (State() == kTaskSeed) {
    // The counter moves before the login is checked, so every second tick is a try even while
    // logged out.
    if (GetRunState() == kRunRunning && published.load() == 0 && (++tickCount_ % 2) == 0 && loggedIn)
      Publish();
    return;
  }
  // Runs before the wait below, so returned disk space is noticed on the next tick and not only
  // when an announce is due.
  FetchWhenRoomReturns();
  CMetainfo* m = Metainfo();
  const bool ownTracker = m->NamesOwnTracker();
  const bool hasBits = m->HasBitfield();
  const uint32_t due = (!hasBits || ownTracker) ? kTicksOwnTracker : kTicksOtherTracker;
  // With a wait of 6, the sixth call gets through. The counter restarts even if the checks below
  // then return, so a paused task waits a full period again.
  if (++tickCount_ < due) return;
  tickCount_ = 0;
  const int32_t rs = GetRunState();
  if (IsContentComplete() || rs != kRunRunning || (State() != kTaskDownload && State() != kTaskPlay)) return;
  // Known only by its hash so far: the server is asked for the first page only when there is
  // neither a connection nor a candidate left.
  if (!hasBits && ownTracker) {
    if (loggedIn && ConnectionCount() == 0 && candidates_.Count() == 0 && P2PHooks().peerQuery)
      P2PHooks().peerQuery(*this, 0);
  } else if (hasBits && ownTracker) {
    if (loggedIn && DownloadRate() < kSlowDownloadRate && ConnectionCount() > 0) IdlePeerPass();
  } else {
    Reannounce();
  }
}

// Asks idle peers for blocks again, at most five per call, marking each with the pass number so
// that the next call moves on to others. With 12 idle peers, three calls take 5, 5 and 2, and then
// a new pass begins.
void CP2PTask::IdlePeerPass() {
  std::vector<CSocketBase*> kick;
  bool reachedEnd = true;
  {
    Guard r(requestLock_);
    // In pass 0 the unsigned comparison below would skip every connection, so passes count from 1.
    if (idlePasses_ == 0) idlePasses_ = 1;
    for (CSocketBase* c : OpenConnections()) {
      // A UDP peer's bitfield comes once, after its greeting: when that datagram was lost,
      // greeting it again brings another.
      if (auto* udp = dynamic_cast<CUdpSocket*>(c);
          udp && c->PeerRecord() && c->PeerRecord()->BitfieldLength() == 0)
        udp->GreetAgain();
      // Stands after the greeting above, so the connection at which the walk stops has still been
      // greeted if its bitfield was missing.
      if (kick.size() >= kIdlePassKicks) {
        reachedEnd = false;
        break;
      }
      CPeerRecord* p = c->PeerRecord();
      if (c->PeerState() != kPeerBothGreetings || !p || p->BitfieldLength() == 0) continue;
      if (static_cast<uint32_t>(c->passMark.load()) >= idlePasses_) continue;
      c->passMark.store(static_cast<int32_t>(idlePasses_));
      kick.push_back(c);
    }
    // Needs requestLock_, hence still inside this block. A peer with nothing left to give simply
    // stays idle.
    for (CSocketBase* c : kick) RequestNextLocked(c);
    if (reachedEnd && !kick.empty()) ++idlePasses_;
  }
}

}  // namespace hawser
