#include "hawser/p2p_task.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/metainfo_names.h"
#include "hawser/peer_wire.h"
#include "hawser/settings_file.h"
#include "hawser/sha1.h"
#include "hawser/socket_base.h"
#include "hawser/task_manager.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace hawser {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

uint32_t EngineRandom() {
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(lock);
  return gen();
}
std::atomic<PieceRandom> g_random{nullptr};

uint32_t NextRandom() {
  PieceRandom r = g_random.load();
  return r ? r() : EngineRandom();
}

// `path` in the system code page, as the engine's folders and keys are.
void RemoveFile(const std::string& path) {
  const std::string native = plat::OsPath(path);
  std::error_code ec;
  if (!native.empty()) std::filesystem::remove(native, ec);  // native path
}

}  // namespace

P2PRendezvousHooks& P2PHooks() {
  static P2PRendezvousHooks hooks;
  return hooks;
}

void SetPieceRandom(PieceRandom random) { g_random.store(random); }

// In the one spelling first: a path written with a doubled separator keys the same files after
// a restart, when it comes back from its record with the run written once.
std::string TaskKeyOf(const std::string& path) { return PlainNameOf(EnginePath(path)); }

void RegisterP2PTaskFactories() {
  Factories().metainfo = [](const std::string& folder,
                            const std::string& name) -> std::shared_ptr<CTaskBase> {
    return std::make_shared<CP2PTask>(name, folder);
  };
  Factories().hash = [](const uint8_t hash[20], const std::string& path) -> std::shared_ptr<CTaskBase> {
    return std::make_shared<CP2PTask>(hash, path);
  };
}

CP2PTask::CP2PTask(const uint8_t hash[20], std::string path)
    : CTaskBase(kTaskDownload, std::move(path)), byHash_(true) {
  SetMetainfo(std::make_unique<CMetainfo>(TaskKeyOf(Path()), ""));
  Metainfo()->SetMeters(&downloadMeter_, &uploadMeter_);
  InfoHashRecord r;
  r.kind = InfoHashRecord::kSingleFile;
  std::memcpy(r.hash, hash, 20);
  SetInfoHash(r);
}

CP2PTask::CP2PTask(std::string key, std::string path)
    : CTaskBase(kTaskDownload, std::move(path)), byHash_(false) {
  SetMetainfo(std::make_unique<CMetainfo>(std::move(key), ""));
  Metainfo()->SetMeters(&downloadMeter_, &uploadMeter_);
}

// The meters go before the metainfo that points at them.
CP2PTask::~CP2PTask() { Metainfo()->SetMeters(nullptr, nullptr); }

void CP2PTask::ReplaceMetainfo(std::unique_ptr<CMetainfo> m) {
  m->SetMeters(&downloadMeter_, &uploadMeter_);
  Metainfo()->SetMeters(nullptr, nullptr);
  SetMetainfo(std::move(m));
}

// ---- start, stop, files ----

int CP2PTask::Start() {
  // A download the user paused comes back paused: its record never says otherwise meanwhile.
  const bool paused = startPaused_.exchange(false);
  SetRunState(paused ? kRunPaused : kRunRunning);
  if (paused && Metainfo()) Metainfo()->SetRateValid(false);
  CMetainfo* m = Metainfo();
  if (byHash_) {
    if (FileExists(Path())) return -1;
    if (FileExists(Path() + kPartialSuffix)) {
      if (m->HasCopy()) {
        uint8_t hash[20];
        if (m->Load() == 0 && (m->InfoHash(hash), std::memcmp(hash, InfoHash().hash, 20) == 0)) {
          BuildDataFiles();
          ForgetPiecesNotOnDisk();
        } else {
          m->Reset();
          RemoveFile(m->CopyPath());
          RemoveFile(m->PieceStatePath());
        }
      } else {
        RemoveFile(m->PieceStatePath());
      }
    } else {
      RemoveFile(m->CopyPath());
      RemoveFile(m->PieceStatePath());
    }
    SaveConfig();
    if (paused)
      trackersDue_.store(true);
    else if (P2PHooks().loggedIn && P2PHooks().loggedIn() && P2PHooks().peerQuery)
      P2PHooks().peerQuery(*this, 0);
    return 0;
  }
  const bool prepared = std::exchange(prepared_, false);
  if (prepared) {
    if (preparedLoad_ != 0) return RefuseStart(m->LastFault());
  } else {
    if (!m->HasCopy()) return RefuseStart(MetainfoFault::Missing);
    if (m->Load() != 0) return RefuseStart(m->LastFault());
  }
  InfoHashRecord r;
  r.kind = InfoHashRecord::kSingleFile;
  m->InfoHash(r.hash);
  for (const auto& t : CTaskMgr::Instance().Tasks())
    if (t.get() != this && t->MatchesInfoHash(r.hash)) return RefuseStart(MetainfoFault::DuplicateHash);
  BuildDataFiles();
  if (CTaskMgr::Instance().RefuseIfFilesTaken(*this)) return RefuseStart(MetainfoFault::None);
  ForgetPiecesNotOnDisk();
  if (m->IsComplete()) return RefuseStart(MetainfoFault::None);
  SetInfoHash(r);
  // Looked up before the add's lock was taken: a host that did not resolve then waits for the
  // next announce instead of holding every other add meanwhile.
  std::map<std::string, TrackerEntry> trackers;
  if (prepared)
    trackers.swap(preparedTrackers_);
  else
    trackers = m->Trackers();
  if (trackers.empty()) return RefuseStart(MetainfoFault::NoTracker);
  if (paused) {
    // Listed with its pieces; its trackers hear of it once the user starts it.
    trackersDue_.store(true);
  } else if (!ConnectTrackers(trackers)) {
    return RefuseStart(MetainfoFault::Unreachable);
  }
  SaveConfig();
  return 0;
}

bool CP2PTask::ConnectTrackers(const std::map<std::string, TrackerEntry>& trackers) {
  CMetainfo* m = Metainfo();
  bool lastOwn = false;
  size_t announcing = 0;
  for (const auto& [url, entry] : trackers) {
    // A host that did not resolve is asked for again at the next announce.
    if (entry.address == 0) {
      EngineLog("download %s: %s cannot be found now", m->Key().c_str(), url.c_str());
      continue;
    }
    lastOwn = entry.address == Engine().trackerAddress.load() && entry.port == Engine().trackerPort;
    if (lastOwn) {
      auto server = std::make_unique<CPeerRecord>(entry.address, entry.port, 0,
                                                  reinterpret_cast<const uint8_t*>(kServerPeerId));
      auto link = CTaskMgr::Instance().CreateConnection(kKindUdpSocket, std::move(server), this);
      if (!link) {
        EngineLog("task %u: no UDP link to the own tracker could be made", TaskNumber());
        return false;
      }
      SetTrackerLink(link.get());
      continue;
    }
    auto tracker = std::make_unique<CPeerRecord>(entry.address, entry.port, 0,
                                                 reinterpret_cast<const uint8_t*>(kStandardPeerId));
    auto conn = CTaskMgr::Instance().CreateConnection(kKindAnnounce, std::move(tracker), this);
    if (!conn) {
      EngineLog("download %s: no announce connection to %s", m->Key().c_str(), url.c_str());
      return false;
    }
    AddLiveConnection(conn);
    ++announcing;
  }
  if (announcing == 0 && !lastOwn) return false;
  if (lastOwn && P2PHooks().loggedIn && P2PHooks().loggedIn() && P2PHooks().peerQuery)
    P2PHooks().peerQuery(*this, 0);
  return true;
}

void CP2PTask::PrepareStart() {
  CMetainfo* m = Metainfo();
  if (byHash_ || !m->HasCopy()) return;
  preparedLoad_ = m->Load();
  preparedTrackers_.clear();
  if (preparedLoad_ == 0) preparedTrackers_ = m->Trackers();
  prepared_ = true;
}

int CP2PTask::RefuseStart(MetainfoFault fault) {
  CMetainfo* m = Metainfo();
  if (fault != MetainfoFault::None) {
    EngineLog("download %s refused: %s", m->Key().c_str(), MetainfoFaultText(fault));
    TellHost(TaskNumber(), notice::kIconError, kTorrentParseErrorCaption, MetainfoFaultNotice(fault));
  }
  // Connections made before the refusal go with the task.
  CloseAllConnections();
  // A listed task that starts again keeps its files; so does a download with progress that
  // cannot reach a tracker now (it is taken up again at the next start of the engine).
  if (CTaskMgr::Instance().FindTaskByNumber(TaskNumber()).get() == this) return -1;
  const bool transient = fault == MetainfoFault::Unreachable || fault == MetainfoFault::None;
  if (transient && m->BytesDone() > 0) return -1;
  // The copy and piece state of another task stay: a listed one, or one the settings file keeps
  // to take up again (a download of the same content refused as a second one must not cost the
  // first its progress).
  for (const auto& t : CTaskMgr::Instance().Tasks())
    if (t.get() != this && t->Metainfo() && t->Metainfo()->Key() == m->Key()) return -1;
  if (CSettingsFile::Instance().NamesCopy(m->Key())) return -1;
  // Anything else left behind would be taken up again by the next add of the same name.
  RemoveFile(m->CopyPath());
  RemoveFile(m->PieceStatePath());
  m->Reset();
  return -1;
}

void CP2PTask::ForgetPiecesNotOnDisk() {
  CMetainfo* m = Metainfo();
  if (m->BytesDone() == 0 || m->PieceLength() == 0) return;
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // content byte ranges [from, to)
  {
    Guard g(TaskLock());
    uint64_t start = 0;
    for (const auto& f : DataFiles()) {
      const uint64_t size = f->Size();
      if (size > 0) {
        struct stat st {};
        const std::string partial = plat::OsPath(f->Path() + kPartialSuffix);
        const uint64_t held =
            !partial.empty() && ::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)  // native path
                ? uint64_t(st.st_size)
                : 0;
        if (held < size) lost.emplace_back(start + held, start + size);
      }
      start += size;
    }
  }
  for (const auto& [from, to] : lost) {
    const auto first = uint32_t(from / m->PieceLength());
    const auto last = uint32_t((to - 1) / m->PieceLength());
    EngineLog("task %u: pieces %u to %u are no longer on disk and are fetched again", TaskNumber(), first,
              last);
    m->ForgetPieces(first, last);
  }
}

void CP2PTask::AskForPeersAgain() {
  CMetainfo* m = Metainfo();
  if (!m) return;
  if (!m->NamesOwnTracker()) {
    Reannounce();
    return;
  }
  if (P2PHooks().loggedIn && P2PHooks().loggedIn() && P2PHooks().peerQuery) P2PHooks().peerQuery(*this, 0);
}

void CP2PTask::Pause() {
  CTaskBase::Pause();
  SaveConfig();
}

void CP2PTask::Resume() {
  if (FetchAgainOnResume() && GetRunState() == kRunRunning) {
    for (CSocketBase* c : OpenConnections())
      if (c->PeerState() == kPeerBothGreetings) RequestNext(c);
  }
  const int32_t rs = GetRunState();
  if (rs == kRunPaused) {
    SetRunState(kRunRunning);
    SaveConfig();
    for (CSocketBase* c : OpenConnections()) {
      if (c->PeerState() == kPeerBothGreetings)
        RequestNext(c);
      else if (c->PeerState() == kPeerRequestOut)
        RequestAgain(c);
    }
    if (Metainfo()) Metainfo()->SetRateValid(true);
    if (trackersDue_.exchange(false)) {
      // Came back paused: the trackers and the server hear of it only now.
      if (byHash_) {
        if (P2PHooks().loggedIn && P2PHooks().loggedIn() && P2PHooks().peerQuery)
          P2PHooks().peerQuery(*this, 0);
      } else if (!IsContentComplete() && !ConnectTrackers(Metainfo()->Trackers())) {
        EngineLog("task %u: no tracker can be reached now; it is asked again at the next announce",
                  TaskNumber());
      }
      return;
    }
    // The peers a tracker named while the task was paused were not taken: asked for again now
    // rather than at the next announce, minutes away.
    if (!IsContentComplete()) AskForPeersAgain();
    return;
  }
  if (rs == kRunStopped) {
    SetRunState(kRunRunning);
    Start();
    return;
  }
  if (IsContentComplete()) return;
  CMetainfo* m = Metainfo();
  if (m->HasBitfield() && !m->NamesOwnTracker()) {
    Reannounce();
  } else if (P2PHooks().peerQuery) {
    P2PHooks().peerQuery(*this, 0);
  }
}

void CP2PTask::Stop() {
  ReportEvent(3);
  CTaskBase::Stop();
  CloseDataFiles();
}

void CP2PTask::DeleteFiles() {
  CMetainfo* m = Metainfo();
  if (!IsContentComplete()) {
    RemoveFile(m->CopyPath());
    RemoveFile(m->PieceStatePath());
  }
  Guard g(TaskLock());
  for (auto& f : DataFiles()) {
    const std::string partial = plat::OsPath(f->Path() + kPartialSuffix);
    if (!partial.empty()) RemoveFile(partial);
  }
}

void CP2PTask::ReportEvent(int event) {
  if (P2PHooks().taskEvent) P2PHooks().taskEvent(*this, event);
}

int32_t CP2PTask::DownloadRate() { return Metainfo() ? Metainfo()->CurrentDownloadRate() : 0; }

std::vector<CSocketBase*> CP2PTask::OpenConnections() {
  std::vector<CSocketBase*> out;
  Guard g(connectionsLock_);
  for (CSocketBase* c : connections_)
    if (c->IsOpen()) out.push_back(c);
  return out;
}

size_t CP2PTask::PieceBuffersInUse() {
  Guard g(requestLock_);
  return pieceBuffers_.size();
}

void CP2PTask::AddLiveConnection(const std::shared_ptr<CSocketBase>& conn) {
  AddConnection(conn.get());
  if (!conn->IsOpen()) RemoveConnection(conn.get());
}

// A UDP link answers a send with the length it queued, a TCP one with 0; both fail below 0.
void CP2PTask::SendToPeer(CSocketBase* conn, const std::vector<uint8_t>& message) {
  if (conn->Send(message.data(), static_cast<uint32_t>(message.size())) < 0) conn->Close();
}

// ---- messages ----

int CP2PTask::OnHandshake(const uint8_t* bytes, uint32_t length, CSocketBase* conn) {
  CMetainfo* m = Metainfo();
  CPeerRecord* peer = conn->PeerRecord();
  // Only own peers know the metainfo message; a standard peer is only greeted until we have it.
  if (peer && peer->Kind() != CPeerRecord::kOwnClient && (!m || !m->HasCopy())) {
    if (!TaskLinkOps().GreetingSent(conn)) TaskLinkOps().SendGreeting(conn);
    return 0;
  }
  return CTaskBase::OnHandshake(bytes, length, conn);
}

bool CP2PTask::HeardWhilePaused(int type) {
  switch (type) {
    case kMsgGreeting:
    case wire::kChoke:
    case wire::kUnchoke:
    case wire::kHave:
    case wire::kBitfield:
      return true;
    default:
      return false;
  }
}

int CP2PTask::OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) {
  const int32_t rs = GetRunState();
  if (rs == kRunStopped) {
    if (conn) conn->Close();
    return 0;
  }
  // Paused, a peer is still heard: its greeting answered, what it has and whether it chokes us
  // kept, so that a resume asks it at once instead of waiting until it dials again. Nothing is
  // asked of it meanwhile (no request goes out while the task is not running).
  if (rs == kRunPaused && !HeardWhilePaused(type)) return 0;
  switch (type) {
    case wire::kUnchoke:
    case wire::kBitfield:
    case wire::kPiece:
    case wire::kMetainfo:
    case wire::kSendGreeting:
    case wire::kRefusal:
    case 0x1004:
    case 0x1007:
    case 0x1008:
    case 0x2001:
      if (conn) conn->replyAwaited = 0;
      break;
    default:
      break;
  }
  if (type == kMsgGreeting) return conn ? OnHandshake(bytes, length, conn) : 0;
  if (type == kMsgAnnounceRedirect) return OnAnnounceRedirect(conn, bytes, length), 0;
  if (type == kMsgAnnouncePeers) return OnAnnouncePeers(conn, bytes, length), 0;
  if (type == 0x1004) return OnPublishReply(conn, bytes, length), 0;
  if (type == 0x1007) return OnPeerList(conn, bytes, length), 0;
  if (type == 0x1008) return 0;
  if (type == 0x2001) {
    if (conn) conn->Close();
    return 0;
  }
  CPeerRecord* peer = conn ? conn->PeerRecord() : nullptr;
  // Peer-wire messages: whole frames from the connection's reader, id at 4.
  if (!peer || !bytes || length < 5) return 0;
  const bool own = peer->Kind() == CPeerRecord::kOwnClient;
  switch (type) {
    case wire::kChoke: {
      Guard g(requestLock_);
      peer->SetChokesUs(true);
      // A choking peer drops what it was asked: the block is free to ask again at once.
      if (conn->PeerState() == kPeerRequestOut && peer->CurrentPiece() >= 0) {
        Metainfo()->ClearRequested(static_cast<uint32_t>(peer->CurrentPiece()));
        ReleaseCurrentBlockLocked(*peer);
      }
      conn->SetPeerState(kPeerBothGreetings);
      break;
    }
    case wire::kUnchoke: {
      // A standard peer is asked nothing before its unchoke (it would drop the request), so
      // the unchoke never finds a request out that it has not seen.
      Guard g(requestLock_);
      peer->SetChokesUs(false);
      if (conn->PeerState() == kPeerBothGreetings) RequestNextLocked(conn);
      break;
    }
    case wire::kInterested:
      // Standard peers are never served, so never unchoked.
      if (own) SendToPeer(conn, wire::MakeMessage(wire::kUnchoke));
      break;
    case wire::kHave:
      OnHave(conn, bytes, length);
      break;
    case wire::kBitfield:
      OnBitfield(conn, bytes, length);
      break;
    case wire::kRequest:
      return ServeRequest(conn, bytes, length, deferred);
    case wire::kPiece:
      return OnPiece(conn, bytes, length);
    case wire::kMetainfoRequest:
      if (own) OnMetainfoRequest(conn, bytes, length);
      break;
    case wire::kMetainfo:
      if (own) OnMetainfoFromPeer(conn, bytes, length);
      break;
    case wire::kSendGreeting:
      if (own && !TaskLinkOps().GreetingSent(conn)) TaskLinkOps().SendGreeting(conn);
      break;
    case wire::kRefusal:
      // For a standard peer 14 is "have all", which says nothing we act on.
      if (own) DropPeer(conn);
      break;
    default:
      break;
  }
  return 0;
}

void CP2PTask::OnHave(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  if (length < 9) return;
  const uint32_t index = wire::ReadBig32(bytes + 5);
  bool wants = false;
  {
    Guard g(requestLock_);
    CPeerRecord* peer = conn->PeerRecord();
    CMetainfo* m = Metainfo();
    if (!peer || !m->HasBitfield()) return;
    if (peer->BitfieldLength() == 0)
      peer->SetBitfield(nullptr, static_cast<int32_t>((m->PieceCount() + 7) / 8));
    if (index >= m->PieceCount() || peer->SetPiece(static_cast<int32_t>(index)) != 0) {
      DropPeer(conn);
      return;
    }
    peer->HasAll(static_cast<int32_t>(m->PieceCount()));
    wants = conn->PeerState() == kPeerBothGreetings && !m->HasPiece(index);
    if (wants) {
      SendToPeer(conn, wire::MakeMessage(wire::kInterested));
      RequestNextLocked(conn);
    }
  }
}

void CP2PTask::OnBitfield(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  Guard g(requestLock_);
  CPeerRecord* peer = conn->PeerRecord();
  CMetainfo* m = Metainfo();
  const auto n = static_cast<int32_t>(length - 5);
  if (!peer || n <= 0) return;
  peer->SetBitfield(bytes + 5, n);
  // Without the metainfo the length is checked once it arrives.
  if (!m->HasBitfield()) return;
  if (static_cast<uint32_t>(n) != (m->PieceCount() + 7) / 8) {
    conn->Close();
    return;
  }
  peer->HasAll(static_cast<int32_t>(m->PieceCount()));
  if (conn->PeerState() == kPeerBothGreetings && PickFreshPiece(*peer) >= 0) {
    SendToPeer(conn, wire::MakeMessage(wire::kInterested));
    RequestNextLocked(conn);
  }
}

void CP2PTask::CheckStoredBitfields() {
  CMetainfo* m = Metainfo();
  const uint32_t bytes = (m->PieceCount() + 7) / 8;
  std::vector<CSocketBase*> wrong, ready;
  {
    Guard g(requestLock_);
    for (CSocketBase* c : OpenConnections()) {
      CPeerRecord* p = c->PeerRecord();
      if (!p || p->BitfieldLength() == 0) continue;
      if (static_cast<uint32_t>(p->BitfieldLength()) != bytes) {
        wrong.push_back(c);
        continue;
      }
      p->HasAll(static_cast<int32_t>(m->PieceCount()));
      if (c->PeerState() == kPeerBothGreetings) ready.push_back(c);
    }
    for (CSocketBase* c : ready) {
      SendToPeer(c, wire::MakeMessage(wire::kInterested));
      RequestNextLocked(c);
    }
  }
  for (CSocketBase* c : wrong) c->Close();
}

void CP2PTask::OnMetainfoRequest(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const int32_t ps = conn->PeerState();
  if ((ps != kPeerRequestOut && ps != kPeerBothGreetings) || length < 25) {
    conn->Close();
    return;
  }
  if (!MatchesInfoHash(bytes + 5)) return;
  std::ifstream in(plat::OsPath(Metainfo()->CopyPath()), std::ios::binary);
  if (!in) {
    conn->Close();
    return;
  }
  std::vector<uint8_t> copy(kMetainfoCopyLimit + 1);
  in.read(reinterpret_cast<char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  const auto n = static_cast<uint32_t>(in.gcount());
  if (n == 0 || n > kMetainfoCopyLimit) {
    conn->Close();
    return;
  }
  SendToPeer(conn, wire::MakeMessage(wire::kMetainfo, {}, copy.data(), n));
}

void CP2PTask::OnMetainfoFromPeer(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  CMetainfo* m = Metainfo();
  if (m->HasBitfield()) {
    Guard g(requestLock_);
    CPeerRecord* peer = conn->PeerRecord();
    if (conn->PeerState() == kPeerBothGreetings && peer && peer->BitfieldLength() > 0)
      RequestNextLocked(conn);
    return;
  }
  const uint8_t* payload = bytes + 5;
  const uint32_t n = length - 5;
  {
    Guard g(TaskLock());
    // Parse checks every entry name: a path that leaves the target folder is refused whole,
    // before any file is made.
    if (m->Parse(payload, n) != 0) {
      conn->Close();
      return;
    }
    if (!HasInfoHash()) return;
    uint8_t hash[20];
    m->InfoHash(hash);
    if (std::memcmp(hash, InfoHash().hash, 20) != 0) {
      m->Reset();
      return;
    }
    BuildDataFiles();
    std::ofstream out(plat::OsPath(m->CopyPath()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(payload), n);
    if (!out) EngineLog("task %u: the metainfo copy could not be written", TaskNumber());
  }
  CheckStoredBitfields();
}

// ---- pieces ----

uint32_t CP2PTask::PieceSizeOf(uint32_t piece) {
  CMetainfo* m = Metainfo();
  const uint64_t start = uint64_t(piece) * m->PieceLength();
  if (start >= m->TotalLength()) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(m->PieceLength(), m->TotalLength() - start));
}

int32_t CP2PTask::PickFreshPiece(const CPeerRecord& peer) {
  CMetainfo* m = Metainfo();
  const uint32_t count = m->PieceCount();
  if (count == 0 || static_cast<uint32_t>(peer.BitfieldLength()) != (count + 7) / 8) return -1;
  const uint32_t start = NextRandom() % count;
  auto fits = [&](uint32_t i) {
    return peer.HasPiece(static_cast<int32_t>(i)) && !m->HasPiece(i) && !m->IsRequested(i);
  };
  for (uint32_t i = start; i < count; ++i)
    if (fits(i)) return static_cast<int32_t>(i);
  for (uint32_t i = 0; i < start; ++i)
    if (fits(i)) return static_cast<int32_t>(i);
  return -1;
}

int32_t CP2PTask::PickSharedPiece(const CPeerRecord& peer, int32_t first) {
  CMetainfo* m = Metainfo();
  for (uint32_t i = static_cast<uint32_t>(std::max(first, 0)); i < m->PieceCount(); ++i)
    if (peer.HasPiece(static_cast<int32_t>(i)) && !m->HasPiece(i) && m->IsRequested(i))
      return static_cast<int32_t>(i);
  return -1;
}

CPieceBuffer* CP2PTask::BufferOf(uint32_t piece) {
  auto it = pieceBuffers_.find(piece);
  return it == pieceBuffers_.end() ? nullptr : it->second.get();
}

CPieceBuffer& CP2PTask::BufferFor(uint32_t piece) {
  if (CPieceBuffer* buf = BufferOf(piece)) return *buf;
  auto made = std::make_shared<CPieceBuffer>(PieceSizeOf(piece), static_cast<int32_t>(piece));
  CPieceBuffer& buf = *made;
  pieceBuffers_[piece] = std::move(made);
  return buf;
}

void CP2PTask::RequestNext(CSocketBase* conn) {
  Guard g(requestLock_);
  RequestNextLocked(conn);
}

void CP2PTask::RequestAgain(CSocketBase* conn) {
  Guard g(requestLock_);
  CPeerRecord* peer = RequestablePeerLocked(conn);
  if (!peer || conn->PeerState() != kPeerRequestOut || peer->CurrentPiece() < 0 || peer->CurrentBlock() < 0)
    return;
  // A second answer, should the first still come, no longer answers the request out and is let go.
  SendRequestLocked(conn, *peer, static_cast<uint32_t>(peer->CurrentPiece()),
                    static_cast<uint32_t>(peer->CurrentBlock()));
}

CPeerRecord* CP2PTask::RequestablePeerLocked(CSocketBase* conn) {
  if (GetRunState() != kRunRunning || completionFlag.load() != 0 || !conn->IsOpen()) return nullptr;
  CPeerRecord* peer = conn->PeerRecord();
  if (!peer || !Metainfo()->HasBitfield()) return nullptr;
  // A target that takes no bytes: the peer waits, idle, until fetching goes on.
  if (peer->ChokesUs() || unwritableCause_.load() != 0) {
    conn->SetPeerState(kPeerBothGreetings);
    return nullptr;
  }
  return peer;
}

void CP2PTask::RequestNextLocked(CSocketBase* conn) {
  CPeerRecord* peer = RequestablePeerLocked(conn);
  if (!peer) return;
  int32_t a = PickFreshPiece(*peer);
  CPieceBuffer* buf = nullptr;
  if (a >= 0) {
    buf = BufferOf(static_cast<uint32_t>(a));
    if (!buf) {
      auto made = std::make_shared<CPieceBuffer>(PieceSizeOf(static_cast<uint32_t>(a)), a);
      buf = made.get();
      pieceBuffers_[static_cast<uint32_t>(a)] = std::move(made);
    }
  } else {
    a = PickSharedPiece(*peer, 0);
    if (a >= 0) buf = BufferOf(static_cast<uint32_t>(a));
    if (!buf) {
      conn->SetPeerState(kPeerBothGreetings);
      return;
    }
  }
  int32_t piece = a, b = buf->NextFree();
  if (b < 0) {
    for (int32_t s = PickSharedPiece(*peer, a + 1); s >= 0 && b < 0; s = PickSharedPiece(*peer, s + 1)) {
      if (CPieceBuffer* other = BufferOf(static_cast<uint32_t>(s))) {
        b = other->NextFreeOrStale(true);
        if (b >= 0) piece = s;
      }
    }
    if (b < 0) {
      piece = a;
      b = buf->NextRequested();
    }
  }
  if (b < 0) {
    conn->SetPeerState(kPeerBothGreetings);
    return;
  }
  SendRequestLocked(conn, *peer, static_cast<uint32_t>(piece), static_cast<uint32_t>(b));
}

int CP2PTask::SendRequestLocked(CSocketBase* conn, CPeerRecord& peer, uint32_t piece, uint32_t block) {
  CMetainfo* m = Metainfo();
  const uint32_t length = CPieceBuffer::RequestLength(m->PieceLength(), m->TotalLength(), piece, block);
  const std::vector<uint8_t> request = wire::MakeRequest(piece, block * kBlockSize, length);
  conn->SetPeerState(kPeerRequestOut);
  m->SetRequested(piece);
  peer.SetCurrentPiece(static_cast<int32_t>(piece));
  peer.SetCurrentBlock(static_cast<int32_t>(block));
  const uint32_t limit = Engine().downloadLimit.load();
  if (limit != 0 && static_cast<uint32_t>(std::max(CTaskMgr::Instance().TotalDownloadRate(), 0)) > limit) {
    conn->QueueDownloadRequest(request.data());
    return 0;
  }
  if (conn->Send(request.data(), static_cast<uint32_t>(request.size())) < 0) {
    DropPeer(conn);
    return -1;
  }
  return 0;
}

void CP2PTask::ReleaseCurrentBlockLocked(CPeerRecord& peer) {
  if (peer.CurrentPiece() < 0 || peer.CurrentBlock() < 0) return;
  CPieceBuffer* buf = BufferOf(static_cast<uint32_t>(peer.CurrentPiece()));
  if (buf && !buf->IsComplete() &&
      buf->BlockStateOf(static_cast<uint32_t>(peer.CurrentBlock())) == CPieceBuffer::kRequested)
    buf->Release(peer.CurrentBlock());
  peer.SetCurrentBlock(-1);
}

void CP2PTask::RetryRequest(CSocketBase* conn) {
  if (completionFlag.load() != 0) return;
  Guard g(requestLock_);
  CPeerRecord* peer = conn->PeerRecord();
  if (!peer) return;
  const int32_t piece = peer->CurrentPiece(), block = peer->CurrentBlock();
  if (piece >= 0 && block >= 0 && !Metainfo()->HasPiece(static_cast<uint32_t>(piece))) {
    SendRequestLocked(conn, *peer, static_cast<uint32_t>(piece), static_cast<uint32_t>(block));
    return;
  }
  RequestNextLocked(conn);
}

void CP2PTask::DropPeer(CSocketBase* conn) {
  if (conn == TrackerLink()) {
    SetTrackerLink(nullptr);
    conn->Close();
    return;
  }
  if (completionFlag.load() == 0) {
    Guard g(requestLock_);
    if (CPeerRecord* peer = conn->PeerRecord()) ReleaseCurrentBlockLocked(*peer);
  }
  conn->Close();
}

void CP2PTask::OnConnectionFailed(CSocketBase* conn) {
  if (completionFlag.load() != 0) return;
  Guard g(requestLock_);
  if (CPeerRecord* peer = conn->PeerRecord()) ReleaseCurrentBlockLocked(*peer);
}

int CP2PTask::OnPiece(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  if (GetRunState() == kRunStopped) {
    conn->Close();
    return 0;
  }
  if (completionFlag.load() != 0 || length < wire::kPieceHeader + 4) return 0;
  pieceBytesReceived_.fetch_add(length);
  const uint32_t index = wire::ReadBig32(bytes + 5), offset = wire::ReadBig32(bytes + 9);
  const uint8_t* block = bytes + 13;
  const uint32_t blockLength = length - 13;
  CMetainfo* m = Metainfo();
  bool firstBlock = false, writeFailed = false, done = false, pieceWritten = false;
  WriteFault writeFault;
  std::vector<uint8_t> written;
  {
    Guard g(requestLock_);
    CPeerRecord* peer = conn->PeerRecord();
    if (!peer || !m->HasBitfield()) return 0;
    // Only the block that answers the one request out brings the next: a stray one asking
    // again would leave two out, and the block arriving after the other would be lost.
    const bool answers = conn->PeerState() != kPeerRequestOut || peer->CurrentBlock() < 0 ||
                         (static_cast<int64_t>(index) == peer->CurrentPiece() &&
                          uint64_t(offset) == uint64_t(peer->CurrentBlock()) * kBlockSize);
    CPieceBuffer* buf = nullptr;
    if (!answers) return 0;
    if (unwritableCause_.load() != 0) {
      // Asked for before the target refused a piece: nothing more is asked of this peer.
      ReleaseCurrentBlockLocked(*peer);
      conn->SetPeerState(kPeerBothGreetings);
      return 0;
    }
    if (static_cast<int64_t>(index) != peer->CurrentPiece() || m->HasPiece(index) ||
        (buf = BufferOf(index)) == nullptr) {
      RequestNextLocked(conn);
      return 0;
    }
    firstBlock = acceptedBlocks_.fetch_add(1) == 0;
    blockBytesAccepted_.fetch_add(blockLength);
    m->AddDownload(blockLength);
    peer->AddDownload(blockLength);
    // A refused block, or a piece whose other blocks are still out elsewhere: the peer gets
    // its next request from the piece choice.
    const bool stored = buf->Store(offset, block, blockLength) != 0;
    if (const int32_t w = stored ? buf->NextFree() : -1; w >= 0) {
      if (SendRequestLocked(conn, *peer, index, static_cast<uint32_t>(w)) != 0) buf->Release(w);
    } else if (!stored || !buf->IsComplete()) {
      RequestNextLocked(conn);
    } else {
      uint8_t digest[20];
      Sha1(buf->Data(), buf->PieceSize(), digest);
      const uint8_t* expected = m->PieceHash(index);
      if (expected ? std::memcmp(digest, expected, 20) != 0 : !TakesUncheckedPieces()) {
        EngineLog("task %u: piece %u failed its hash check", TaskNumber(), index);
        buf->Clear();
        m->ClearRequested(index);
        peer->ClearPiece(static_cast<int32_t>(index));
        RequestNextLocked(conn);
      } else if (WritePiece(index, *buf, &writeFault) != 0) {
        // Fetched again once there is room: a buffer kept whole would never be asked again.
        buf->Clear();
        m->ClearRequested(index);
        writeFailed = true;
        DropPeer(conn);
      } else {
        m->MarkPieceDone(index);
        if (WantsWrittenPieces()) {
          written.assign(buf->Data(), buf->Data() + buf->PieceSize());
          pieceWritten = true;
        }
        pieceBuffers_.erase(index);
        AnnounceHave(index);
        if (!pieceWritten) RequestNextLocked(conn);
      }
    }
    done = m->IsComplete() != 0;
  }
  if (pieceWritten) {
    OnPieceWritten(index, written);
    if (!done) RequestNext(conn);
  }
  if (firstBlock) ReportEvent(1);
  if (writeFailed) OnWriteFailed(writeFault);
  if (done) OnComplete();
  return 0;
}

void CP2PTask::OnWriteFailed(const WriteFault& fault) {
  std::string system;
  FormatSystemError(fault.error, &system);
  EngineLog("task %u: a write to %s failed: error %d %s", TaskNumber(), fault.path.c_str(), fault.error,
            system.c_str());
  // No write failed: the task stopped meanwhile, or the piece has no place in the files.
  if (fault.error == 0) return;
  // Every further piece would meet the same refusal: fetching them would only throw them away.
  if (unwritableCause_.exchange(fault.error) == 0)
    EngineLog("task %u stops fetching until its target takes bytes again", TaskNumber());
  // The host hears of each cause once, until the user takes the task up again.
  if (writeFaultShown_.exchange(fault.error) == fault.error) return;
  if (IsDiskFullError(fault.error))
    NotifyHost(TaskNumber(), notice::kIconError, kDiskFullCaption, kDiskFullText);
  else
    NotifyHost(TaskNumber(), notice::kIconError, kWriteFailedCaption,
               WriteFailureText(fault.error, fault.path));
}

bool CP2PTask::FetchWhenRoomReturns() {
  const int cause = unwritableCause_.load();
  if (!IsDiskFullError(cause)) return false;
  // The folder the task saves into (its path is that folder, or a file in it).
  std::string folder = plat::OsPath(Path());
  if (folder.empty()) return false;
  folder = std::filesystem::path(folder).parent_path().string();
  struct statvfs fs {};
  const uint64_t piece = std::max<uint64_t>(Metainfo() ? Metainfo()->PieceLength() : 0, kBlockSize);
  const bool known = ::statvfs(folder.c_str(), &fs) == 0;  // native path
  if (!known || uint64_t(fs.f_bavail) * fs.f_frsize < piece) return false;
  if (unwritableCause_.exchange(0) != cause) return false;
  // A disk that fills again is news again: the user would otherwise see the task just stop.
  writeFaultShown_.store(0);
  EngineLog("task %u: its disk has room again; fetching goes on", TaskNumber());
  for (CSocketBase* c : OpenConnections())
    if (c->PeerState() == kPeerBothGreetings) RequestNext(c);
  return true;
}

bool CP2PTask::FetchAgainOnResume() {
  writeFaultShown_.store(0);
  return unwritableCause_.exchange(0) != 0;
}

bool CP2PTask::ForEachFileSpan(uint32_t piece, uint32_t size,
                               const std::function<bool(CDataFile&, uint32_t, uint32_t, uint32_t)>& span) {
  Guard g(TaskLock());
  uint64_t at = uint64_t(piece) * Metainfo()->PieceLength();
  uint32_t done = 0;
  for (auto& f : DataFiles()) {
    if (done == size) break;
    if (at >= f->Size()) {
      at -= f->Size();
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(f->Size() - at, size - done));
    if (!span(*f, static_cast<uint32_t>(at), done, n)) return false;
    done += n;
    at = 0;
  }
  // A piece beyond the last file has no place on disk.
  return done == size;
}

bool CP2PTask::ReadContent(uint64_t offset, uint8_t* out, uint32_t length) {
  Guard g(TaskLock());
  uint64_t at = offset;
  uint32_t done = 0;
  for (auto& f : DataFiles()) {
    if (done == length) break;
    if (at >= f->Size()) {
      at -= f->Size();
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(f->Size() - at, length - done));
    if (f->Read(static_cast<uint32_t>(at), out + done, n) != n) return false;
    done += n;
    at = 0;
  }
  return done == length;
}

int CP2PTask::WritePiece(uint32_t piece, const CPieceBuffer& buffer, WriteFault* fault) {
  const bool written =
      ForEachFileSpan(piece, buffer.PieceSize(), [&](CDataFile& f, uint32_t at, uint32_t from, uint32_t n) {
        const int64_t r = f.Write(at, buffer.Data() + from, n);
        if (r > 0 && static_cast<uint32_t>(r) == n) return true;
        fault->error = f.LastWriteError();
        fault->path = f.Path();
        return false;
      });
  return written ? 0 : -1;
}

bool CP2PTask::ReadPiece(uint32_t piece, CPieceBuffer& buffer) {
  return ForEachFileSpan(piece, buffer.PieceSize(), [&](CDataFile& f, uint32_t at, uint32_t to, uint32_t n) {
    return f.Read(at, buffer.Data() + to, n) == n;
  });
}

void CP2PTask::AnnounceHave(uint32_t piece) {
  if (GetRunState() == kRunStopped) return;
  const std::vector<uint8_t> have = wire::MakeMessage(wire::kHave, {piece});
  const uint32_t tracker = Metainfo()->TrackerAddress();
  Guard g(requestLock_);
  for (CSocketBase* c : OpenConnections()) {
    CPeerRecord* p = c->PeerRecord();
    // Standard peers never hear of our pieces: they are not served.
    if (!p || p->BitfieldLength() == 0 || p->HasPiece(static_cast<int32_t>(piece)) ||
        p->Kind() != CPeerRecord::kOwnClient || p->Address() == tracker)
      continue;
    c->Send(have.data(), static_cast<uint32_t>(have.size()));
  }
}

int CP2PTask::ServeRequest(CSocketBase* conn, const uint8_t* bytes, uint32_t length, int deferred) {
  CPeerRecord* peer = conn->PeerRecord();
  if (!peer || peer->Kind() != CPeerRecord::kOwnClient || length < wire::kRequestMessageSize) return 0;
  if (GetRunState() == kRunPaused) {
    conn->Close();
    return 0;
  }
  if (deferred == 0) {
    queuedUploads_.fetch_add(1);
    conn->QueueUploadRequest(bytes);
    return 0;
  }
  for (int32_t q = queuedUploads_.load(); q > 0 && !queuedUploads_.compare_exchange_weak(q, q - 1);) {
  }
  CMetainfo* m = Metainfo();
  const uint32_t index = wire::ReadBig32(bytes + 5), offset = wire::ReadBig32(bytes + 9),
                 asked = wire::ReadBig32(bytes + 13);
  if (index >= m->PieceCount() || !m->HasPiece(index)) return 0;
  const uint32_t size = PieceSizeOf(index);
  if (asked == 0 || asked > kBlockSize || offset >= size || uint64_t(offset) + asked > size) return 0;
  std::vector<uint8_t> message;
  {
    Guard g(requestLock_);
    CPieceBuffer* cache = peer->UploadCache();
    if (!cache || cache->PieceIndex() != static_cast<int32_t>(index) || cache->PieceSize() != size) {
      cache = peer->SetUploadCache(size, static_cast<int32_t>(index));
      if (!ReadPiece(index, *cache)) {
        peer->DropUploadCache();
        conn->Close();
        return 0;
      }
    }
    message.resize(13 + size_t(asked));
    wire::WriteBig32(message.data(), 9 + asked);
    message[4] = wire::kPiece;
    wire::WriteBig32(message.data() + 5, index);
    wire::WriteBig32(message.data() + 9, offset);
    if (!cache->CopyOut(offset, message.data() + 13, asked)) {
      conn->Close();
      return 0;
    }
    peer->AddUpload(asked);
  }
  m->AddUpload(asked);
  SendToPeer(conn, message);
  return 0;
}

// ---- completion ----

void CP2PTask::OnComplete() {
  int32_t expected = 0;
  if (!completionFlag.compare_exchange_strong(expected, 1)) return;
  CTaskMgr::Instance().ReportStatus(this, 0);
  completedMark.store(1);
  ReportEvent(4);
  SaveConfig();
  {
    Guard g(TaskLock());
    for (auto& f : DataFiles()) {
      // No piece ever reaches an empty file: it is made here, so that every file of the content exists.
      if (f->Size() == 0 && f->OpenForWrite() != 0)
        EngineLog("task %u: the empty file %s could not be made", TaskNumber(), f->Path().c_str());
      if (f->Complete() != 0) EngineLog("task %u: %s kept its partial name", TaskNumber(), f->Path().c_str());
    }
  }
  RemoveFile(Metainfo()->PieceStatePath());
  CTaskMgr::Instance().NotifyDownloadDone(this);
}

int CP2PTask::VerifyForSeeding() {
  CMetainfo* m = Metainfo();
  if (!m->NamesOwnTracker()) {
    RemoveFile(m->CopyPath());
    ForgetConfig();
    return 1;
  }
  std::string text;
  bool oneFile = false;
  {
    Guard g(TaskLock());
    oneFile = DataFiles().size() == 1;
    if (oneFile) text = DataFiles().front()->Path();
  }
  // The check reads the file by its text, as every engine file is opened; the name on disk is
  // for marking damaged content.
  const std::string file = text.empty() ? std::string() : plat::OsPath(text);
  if (file.empty() || m->VerifyFile(text, true) != 0) {
    if (file.empty()) {
      if (oneFile) RemoveFile(m->CopyPath());
    } else {
      // The damaged content keeps a marked name; an existing file of that name is not replaced.
      const std::string damaged = DamagedName(file);
      if (damaged != file &&
          ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, damaged.c_str(), RENAME_NOREPLACE) != 0)
        EngineLog("task %u: %s could not be marked as damaged", TaskNumber(),
                  plat::Utf8ToGbkLossy(file).c_str());  // the log takes names in the system code page
    }
    ForgetConfig();
    return -1;
  }
  if (m->Version() < 217) {
    if (m->Write() == 0 && m->Load() == 0) {
      m->SetAllPieces();
      InfoHashRecord second;
      second.kind = InfoHash().kind;
      m->InfoHash(second.hash);
      SetSecondInfoHash(second);
    }
  }
  SetState(kTaskSeed);
  SaveConfig();
  return 0;
}

}  // namespace hawser
