#include "hawser/task_base.h"

#include <cstring>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/settings_file.h"

namespace hawser {
namespace {

// Until the socket framework installs its operations, nothing is open and nothing is sent.
class NullLinkOps final : public ITaskLinkOps {
 public:
  bool IsOpen(CSocketBase*) override { return false; }
  void Close(CSocketBase*) override {}
  int Send(CSocketBase*, const uint8_t*, uint32_t) override { return -1; }
  bool GreetingSent(CSocketBase*) override { return true; }
  int SendGreeting(CSocketBase*) override { return -1; }
  bool PeerAddress(CSocketBase*, bool, uint32_t&, uint16_t&) override { return false; }
  int PeerKind(CSocketBase*) override { return 0; }
};

NullLinkOps g_null_ops;
std::atomic<ITaskLinkOps*> g_link_ops{&g_null_ops};

constexpr uint8_t kMsgBitfield = 5;
constexpr uint8_t kMsgMetainfoRequest = 9;

std::string ParentFolder(const std::string& path) { return FolderOf(path); }

}  // namespace

void SetTaskLinkOps(ITaskLinkOps* ops) { g_link_ops.store(ops ? ops : &g_null_ops); }
ITaskLinkOps& TaskLinkOps() { return *g_link_ops.load(); }

CTaskBase::CTaskBase(int32_t state, std::string path)
    : taskNumber_(NextTaskNumber()), path_(std::move(path)), state_(state) {}

CTaskBase::~CTaskBase() = default;

void CTaskBase::Pause() {
  if (metainfo_) metainfo_->SetRateValid(false);
  runState_.store(kRunPaused);
}

void CTaskBase::Stop() {
  runState_.store(kRunStopped);
  candidates_.Clear();
  CloseAllConnections();
}

void CTaskBase::CloseAllConnections() {
  // Under the lock, over a copy (closing removes a connection from the list): a dispatcher lets
  // go of a closed connection only after taking it off the list, under this lock, so none of
  // these pointers can be deleted meanwhile. Closing takes no lock a dispatcher holds.
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  const std::list<CSocketBase*> conns = connections_;
  for (CSocketBase* c : conns) TaskLinkOps().Close(c);
  if (CSocketBase* link = trackerLink_.load()) TaskLinkOps().Close(link);
}

void CTaskBase::SetMetainfo(std::unique_ptr<CMetainfo> m) {
  std::lock_guard<std::recursive_mutex> g(taskLock_);
  if (m) m->SetTaskNumber(taskNumber_);
  metainfo_ = std::move(m);
}

int CTaskBase::SendMessage(CSocketBase* conn, uint8_t id, const uint8_t* payload, uint32_t length) {
  std::vector<uint8_t> msg(5 + size_t(length));
  plat::PutBE32(msg.data(), length + 1);
  msg[4] = id;
  if (length > 0) std::memcpy(msg.data() + 5, payload, length);
  if (TaskLinkOps().Send(conn, msg.data(), uint32_t(msg.size())) != 0) {
    TaskLinkOps().Close(conn);
    return -1;
  }
  return 0;
}

int CTaskBase::SendBitfield(CSocketBase* conn) {
  if (!metainfo_) return 0;
  const std::vector<uint8_t> bits = metainfo_->HaveBitfield();
  if (bits.empty()) return 0;
  return SendMessage(conn, kMsgBitfield, bits.data(), uint32_t(bits.size()));
}

int CTaskBase::OnHandshake(const uint8_t*, uint32_t, CSocketBase* conn) {
  ITaskLinkOps& ops = TaskLinkOps();
  if (!ops.GreetingSent(conn)) ops.SendGreeting(conn);
  if (!metainfo_ || !metainfo_->HasCopy()) {
    // Downloading by info-hash: ask the peer for the metainfo first.
    if (!hasInfoHash_) return 0;
    return SendMessage(conn, kMsgMetainfoRequest, infoHash_.hash, 20);
  }
  if (metainfo_->HasBitfield()) return SendBitfield(conn);
  {
    // Two greetings may arrive at once on different socket threads; one of them loads.
    std::lock_guard<std::recursive_mutex> g(taskLock_);
    if (!metainfo_->HasBitfield()) {
      if (metainfo_->Load() != 0) return 0;
      BuildDataFiles();
    }
  }
  if (ops.PeerKind(conn) == 1) return SendBitfield(conn);
  return 0;
}

int32_t CTaskBase::UploadRate() { return metainfo_ ? metainfo_->CurrentUploadRate() : 0; }

void CTaskBase::BuildDataFiles() {
  std::lock_guard<std::recursive_mutex> g(taskLock_);
  if (!metainfo_) return;
  std::vector<std::unique_ptr<CDataFile>> files;
  const auto& entries = metainfo_->Files();
  if (entries.empty()) {
    auto f = std::make_unique<CDataFile>(path_, metainfo_->TotalLength());
    f->SetRootFolder(ParentFolder(path_));
    files.push_back(std::move(f));
  } else {
    for (const FileEntry& e : entries) {
      auto f = std::make_unique<CDataFile>(JoinPath(path_, e.name), e.length);
      // Entry names were checked when parsed; the data file checks again before writing.
      f->SetRootFolder(path_);
      files.push_back(std::move(f));
    }
  }
  dataFiles_ = std::move(files);
}

void CTaskBase::CloseDataFiles() {
  std::lock_guard<std::recursive_mutex> g(taskLock_);
  for (auto& f : dataFiles_) f->Close();
}

void CTaskBase::AddConnection(CSocketBase* conn) {
  if (conn == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  connections_.push_back(conn);
}

void CTaskBase::RemoveConnection(CSocketBase* conn) {
  // The tracker link too is let go under the lock, so that CloseAllConnections never closes one
  // that is being deleted.
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  CSocketBase* expected = conn;
  if (trackerLink_.compare_exchange_strong(expected, nullptr)) return;
  connections_.remove(conn);
}

void CTaskBase::RemoveClosedConnections() {
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  connections_.remove_if([](CSocketBase* c) { return !TaskLinkOps().IsOpen(c); });
}

size_t CTaskBase::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  return connections_.size();
}

bool CTaskBase::HasConnection(CSocketBase* conn) {
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  for (CSocketBase* c : connections_)
    if (c == conn) return true;
  return false;
}

bool CTaskBase::AnyConnection(const std::function<bool(CSocketBase*)>& pred) {
  std::lock_guard<std::recursive_mutex> g(connectionsLock_);
  for (CSocketBase* c : connections_)
    if (pred(c)) return true;
  return false;
}

bool CTaskBase::MatchesInfoHash(const uint8_t hash[20]) const {
  return (hasInfoHash_ && std::memcmp(infoHash_.hash, hash, 20) == 0) ||
         (hasInfoHash2_ && std::memcmp(infoHash2_.hash, hash, 20) == 0);
}

int CTaskBase::IsContentComplete() const { return metainfo_ ? metainfo_->IsComplete() : 0; }

const char* CTaskBase::StatusKind() const {
  if (State() == kTaskSeed) return "upload";
  if (IsContentComplete()) return "finished";
  if (State() == kTaskDownload) return "download";
  return "http";
}

const char* CTaskBase::DownloadKind() const {
  return (!metainfo_ || metainfo_->NamesOwnTracker()) ? "download" : "btdownload";
}

void CTaskBase::SaveSettingsRecord() {
  if (path_.empty()) return;
  settingsWrites_.fetch_add(1);
  CSettingsFile& cfg = CSettingsFile::Instance();
  std::lock_guard<std::recursive_mutex> g(cfg.Lock());
  const std::string key = metainfo_ ? metainfo_->Key() : std::string();
  const bool completed = completionFlag.load() != 0;
  std::string hash_text, kind;
  uint16_t state;
  if (State() == kTaskDownload) {
    // The rendezvous server knows a rewritten share by its second hash.
    if (hasInfoHash2_)
      hash_text = HashToHex(infoHash2_.hash);
    else if (hasInfoHash_)
      hash_text = HashToHex(infoHash_.hash);
    state = completed ? uint16_t(kTaskSeed) : uint16_t(State());
    kind = DownloadKind();
  } else {
    if (hasInfoHash_) hash_text = HashToHex(infoHash_.hash);
    state = uint16_t(State());
    kind = "upload";
  }
  // A stopped task (the engine ending) keeps what its record says: only the user's pause and
  // resume change it, so that a restart brings a paused download back paused.
  const int32_t runState = GetRunState();
  TaskConfigRecord* rec = cfg.FindTask(path_, key, 0);
  // A record of this content at this path is this task's whatever copy name it kept: a download
  // re-created from it saves into it instead of adding a second one at every start.
  if (rec == nullptr && !hash_text.empty())
    if (TaskConfigRecord* same = cfg.FindByHash(hash_text, 0); same && SamePath(same->Path(), path_))
      rec = same;
  if (rec == nullptr) {
    TaskConfigRecord fresh;  // zeroed
    fresh.SetPath(path_);
    fresh.SetName(key);
    fresh.SetHashText(hash_text);
    fresh.SetState(state);
    fresh.SetKind(State() == kTaskDownload && completed ? std::string("upload") : kind);
    fresh.SetPaused(runState == kRunPaused);
    cfg.AppendRecord(fresh);
  } else {
    rec->SetName(key);
    if (!hash_text.empty()) rec->SetHashText(hash_text);
    rec->SetState(state);
    rec->SetKind(kind);
    if (runState != kRunStopped) rec->SetPaused(runState == kRunPaused);
  }
  cfg.RequestWrite();
  cfg.Write();
}

void CTaskBase::ForgetSettingsRecord() {
  if (path_.empty()) return;
  CSettingsFile& cfg = CSettingsFile::Instance();
  std::lock_guard<std::recursive_mutex> g(cfg.Lock());
  cfg.RemoveTask(path_, metainfo_ ? metainfo_->Key() : std::string(), 0);
  cfg.RequestWrite();
  cfg.Write();
}

int CTaskBase::FillStatusRecord(uint8_t* record, uint32_t capacity, bool withPeers, bool shareNames) {
  if (record == nullptr || capacity < status::kSize) return -1;
  const uint32_t wanted = GetLE32(record + status::kPeerCount);
  PutLE32(record + status::kType, RespTaskStatus);
  PutLE32(record + status::kTaskNumber, taskNumber_);
  PutText(record + status::kKind, status::kKindSize, StatusKind());
  const int32_t rs = GetRunState();
  PutLE32(record + status::kRunState, rs == kRunRunning  ? status::kShowRunning
                                      : rs == kRunPaused ? status::kShowPaused
                                                         : status::kShowStopped);
  std::unique_lock<std::recursive_mutex> task_guard(taskLock_);
  const auto putTarget = [&] {
    std::string name;
    if (shareNames) {
      if (dataFiles_.size() == 1)
        name = LastPathComponent(NativePath(dataFiles_.front()->Path()));
      else if (metainfo_)
        name = metainfo_->Name();
    } else if (EndsWithSeparator(path_)) {
      name = metainfo_ ? metainfo_->Key() : std::string();
    } else {
      name = LastPathComponent(NativePath(path_));
    }
    PutText(record + status::kFileName, status::kSlotSize, name);
    // The user reads it: written as the platform writes paths, whatever spelling a record kept.
    PutText(record + status::kFolder, status::kSlotSize, ShownPath(path_));
  };
  if (!dataFiles_.empty()) {
    putTarget();
    if (hasInfoHash_) PutRaw(record + status::kInfoHash, status::kInfoHashSize, HashToHex(infoHash_.hash));
    record[status::kInfoHash + status::kInfoHashSize] = 0;
    if (metainfo_) metainfo_->FillStatus(record);
    if (unwritableCause_.load() != 0) {
      // Nothing arrives while the target refuses its bytes: no speed, no time left.
      PutLE32(record + status::kRecvRate, uint32_t(-1));
      PutLE32(record + status::kEta, uint32_t(-1));
    }
  } else if (State() == kTaskHttp && !path_.empty()) {
    // A link whose server has not answered yet has no file, but the user chose where it goes:
    // its dialog and balloons name that; the figures stay unknown.
    putTarget();
  }
  task_guard.unlock();
  uint32_t written = 0;
  if (withPeers) {
    std::lock_guard<std::recursive_mutex> g(connectionsLock_);
    const uint32_t room = (capacity - status::kPeers) / status::kPeerEntrySize;
    for (CSocketBase* c : connections_) {
      if (written >= room) break;
      uint32_t ip;
      uint16_t port;
      if (!TaskLinkOps().PeerAddress(c, !shareNames, ip, port)) continue;
      uint8_t* e = record + status::kPeers + size_t(written) * status::kPeerEntrySize;
      std::memcpy(e, &ip, 4);  // both already in network order
      std::memcpy(e + 4, &port, 2);
      e[6] = e[7] = 0;
      ++written;
      if (written >= wanted) break;  // a count of 0 still gives one entry
    }
    PutLE32(record + status::kPeerCount, written);
  } else {
    PutLE32(record + status::kPeerCount, uint32_t(ConnectionCount()));
  }
  PutLE32(record + status::kLength, status::kSize + written * status::kPeerEntrySize);
  return 0;
}

}  // namespace hawser
