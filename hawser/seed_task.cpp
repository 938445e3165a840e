/*
 * Offers one local file and gets it announced. Start builds the metainfo, turns away content that
 * is shared already and sets the info hash before the task counts as running. Announcements then
 * leave by two routes: scrambled over the task's tracker link, repeated from OnTick while
 * `published` is 0, or plain over a throwaway link from PublishNow. Tracker answers and peer
 * messages both arrive in OnMessage; an accepted answer sets `published` and marks the settings
 * record, which ends the repeats.
 */
#include "hawser/seed_task.h"

#include <cstring>
#include <filesystem>

#include "hawser/data_file.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_record.h"
#include "hawser/peer_wire.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/settings_file.h"
#include "hawser/socket_base.h"
#include "hawser/task_manager.h"
#include "hawser/udp_socket.h"
#include "platform/files.h"

namespace hawser {

std::shared_ptr<CSocketBase> TrackerConnection(CTaskBase* task) {
  auto server = std::make_unique<CPeerRecord>(Engine().trackerAddress.load(), Engine().trackerPort.load(), 0,
                                              reinterpret_cast<const uint8_t*>(rdv::kServerPeerId));
  return CTaskMgr::Instance().CreateConnection(kKindUdpSocket, std::move(server), task);
}

void RegisterSeedTaskFactory() {
  // The factory's new-share flag becomes the constructor's `publish`, so a share built with false
  // is never announced.
  Factories().seed = [](const std::string& path, bool newShare) -> std::shared_ptr<CTaskBase> {
    return std::make_shared<CSeedTask>(newShare, path);
  };
}

CSeedTask::CSeedTask(bool publish, const std::string& path)
    : CP2PTask(TaskKeyOf(path), path), publish_(publish) {
  SetState(kTaskSeed);
  SetMetainfo(std::make_unique<CMetainfo>(TaskKeyOf(Path()), Path()));
  Metainfo()->SetMeters(&downloadMeter_, &uploadMeter_);
  Metainfo()->SetSeeding(true);
}

// The meters go before the metainfo that points at them.
CSeedTask::~CSeedTask() { Metainfo()->SetMeters(nullptr, nullptr); }

int CSeedTask::Start() {
  CMetainfo* m = Metainfo();
  try {
    // Failures and exceptions both end as -1, before the task has an info hash or a running state.
    if (m->CreateFromFile() != 0) {
      EngineLog("share %s: the file cannot be shared", Path().c_str());
      return -1;
    }
  } catch (...) {
    return -1;
  }
  if (m->Version() < 217 && m->Write() != 0) return -1;
  InfoHashRecord r;
  m->InfoHash(r.hash);
  // The lookup comes before SetInfoHash gives this task the hash. The same content under another
  // path is noted as a copy of the running share; the same path is just refused.
  if (auto sharing = CTaskMgr::Instance().FindTaskByHash(r.hash, kTaskSeed)) {
    EngineLog("share %s: its content is shared already as %s", Path().c_str(), sharing->Path().c_str());
    if (!SamePath(sharing->Path(), Path())) CTaskMgr::Instance().NoteSharedCopy(Path(), r.hash);
    return -1;
  }
  BuildDataFiles();
  {
    std::lock_guard<std::recursive_mutex> g(TaskLock());
    // The kind is counted from the data files, so BuildDataFiles has to run first; the
    // announcement carries it.
    r.kind = DataFiles().size() > 1 ? InfoHashRecord::kMultiFile : InfoHashRecord::kSingleFile;
  }
  SetInfoHash(r);
  m->SetTaskNumber(TaskNumber());
  SetRunState(kRunRunning);
  if (publish_) {
    // Saved before announcing, so that OnPublishAnswer finds a record to mark as published.
    SaveConfig();
    PublishOverTrackerLink();
  } else {
    // Counts as published from the start, which keeps OnTick from announcing it.
    published.store(1);
  }
  return 0;
}

void CSeedTask::Resume() {
  // Read before the state is overwritten: only a share that was stopped announces itself again,
  // and resuming a running one sends nothing.
  const bool wasStopped = GetRunState() == kRunStopped;
  SetRunState(kRunRunning);
  if (wasStopped) PublishNow();
}

void CSeedTask::Stop() {
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): a share reports no stop to the server, unlike a download
  CTaskBase::Stop();
  CloseDataFiles();
}

void CSeedTask::SaveConfig() {
  CSettingsFile& file = CSettingsFile::Instance();
  {
    std::lock_guard<std::recursive_mutex> g(file.Lock());
    // State 0 matches a record in any state, so a path already listed gets no second record. The
    // lock spans search and append, so two callers cannot both add one.
    if (file.FindByPath(Path(), 0)) return;
    TaskConfigRecord fresh;
    fresh.SetPath(Path());
    fresh.SetState(uint16_t(kTaskSeed));
    fresh.SetName(TaskKeyOf(Path()));
    if (HasInfoHash()) fresh.SetHashText(HashToHex(InfoHash().hash));
    fresh.SetKind("upload");
    file.AppendRecord(fresh);
  }
  // Write does nothing without a pending request, so the request has to come first.
  file.RequestWrite();
  file.Write();
}

void CSeedTask::DeleteCopy() {
  std::error_code ec;
  // With the error code passed in, a missing copy or a failed removal is ignored instead of
  // thrown.
  std::filesystem::remove(plat::OsPath(Metainfo()->CopyPath()), ec);
}

std::vector<uint8_t> PublishMessageOf(CTaskBase& task, bool scrambled) {
  CMetainfo* m = task.Metainfo();
  const std::string id = EnginePeerId();
  return rdv::BuildPublish(reinterpret_cast<const uint8_t*>(id.data()), task.InfoHash().hash,
                           m ? m->TotalLength() : 0, task.InfoHash().kind, m ? m->Name() : std::string(),
                           scrambled, EngineRandomPort());
}

bool SendPublishOverTrackerLink(CTaskBase& task) {
  CSocketBase* link = task.TrackerLink();
  if (!link || !link->IsOpen()) {
    auto made = TrackerConnection(&task);
    if (!made) {
      EngineLog("task %u %s: no link to the tracker; announced again later", task.TaskNumber(),
                task.Path().c_str());
      return false;
    }
    // Set before the send, so that OnPublishAnswer and DropPeer can recognise this link when they
    // compare against TrackerLink.
    task.SetTrackerLink(made.get());
    link = made.get();
  }
  const auto msg = PublishMessageOf(task, true);
  // Remembered by the link and sent again until the tracker answers.
  return link->Send(msg.data(), uint32_t(msg.size()), 1) >= 0;
}

void CSeedTask::PublishOverTrackerLink() {
  if (SendPublishOverTrackerLink(*this)) publishSends_.fetch_add(1);
}

void CSeedTask::PublishNow() {
  if (!publish_) return;
  auto link = TrackerConnection(this);
  if (!link) return;
  const auto msg = PublishMessageOf(*this, false);
  if (link->Send(msg.data(), uint32_t(msg.size())) >= 0) publishSends_.fetch_add(1);
  // No answer is waited for: the tick announces over the tracker link until one comes. The link
  // goes once the announcement is out; the dispatcher may be the one sending it.
  if (auto* udp = dynamic_cast<CUdpSocket*>(link.get()))
    udp->CloseOnceSent();
  else
    link->Close();
}

int CSeedTask::OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) {
  // These types are handled before the checks below because tracker answers need no peer record
  // and may be shorter than 5 bytes.
  switch (type) {
    case kMsgGreeting:
      return conn ? OnHandshake(bytes, length, conn) : 0;
    case rdv::kPublish:
      OnPublishAnswer(conn, bytes, length);
      return 0;
    case rdv::kShareNotice:
      if (conn) conn->replyAwaited = 0;
      return 0;
    default:
      break;
  }
  CPeerRecord* peer = conn ? conn->PeerRecord() : nullptr;
  if (!peer || !bytes || length < 5) return 0;
  // Interest and metainfo requests from other clients are silently ignored; block requests go to
  // ServeRequest whatever the kind.
  const bool own = peer->Kind() == CPeerRecord::kOwnClient;
  switch (type) {
    case wire::kInterested:
      if (own) {
        const auto unchoke = wire::MakeMessage(wire::kUnchoke);
        if (conn->Send(unchoke.data(), uint32_t(unchoke.size())) < 0) conn->Close();
      }
      return 0;
    case wire::kRequest:
      return ServeRequest(conn, bytes, length, deferred);
    case wire::kMetainfoRequest:
      if (own) OnMetainfoRequest(conn, bytes, length);
      return 0;
    default:
      return 0;
  }
}

void CSeedTask::OnPublishAnswer(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  if (conn) conn->replyAwaited = 0;
  // Copied because unscrambling works in place and the input is const.
  std::vector<uint8_t> message(bytes, bytes + length);
  uint8_t result = 0xFF;
  if (message.size() >= rdv::kHeaderSize) rdv::Unscramble(message.data(), message.size());
  // Results 0 and 10 both count as confirmed. With any other result, or an unreadable reply,
  // `published` keeps its value, so a share still at 0 is announced again by OnTick.
  if (rdv::ReadPublishReply(message.data(), message.size(), &result) && (result == 0 || result == 10)) {
    published.store(1);
    CSettingsFile& file = CSettingsFile::Instance();
    bool changed = false;
    {
      // Held while `rec` is used, since the pointer leads into the file's own list, from which
      // other calls can erase.
      std::lock_guard<std::recursive_mutex> g(file.Lock());
      if (TaskConfigRecord* rec = file.FindByPath(Path(), uint16_t(kTaskSeed))) {
        rec->SetPublished(1);
        changed = true;
      }
    }
    if (changed) {
      file.RequestWrite();
      file.Write();
    }
  }
  if (!conn) return;
  // The link is given up whatever the result, and forgotten before it is closed; the next
  // scrambled announcement makes a new one.
  if (conn == TrackerLink()) SetTrackerLink(nullptr);
  conn->Close();
}

void CSeedTask::DropPeer(CSocketBase* conn) {
  if (!conn) return;
  if (conn == TrackerLink()) SetTrackerLink(nullptr);
  conn->Close();
}

void CSeedTask::OnTick() {
  // Acts on ticks 2, 4, 6 and so on; a stopped share stays quiet.
  if ((++ticks_ % 2) != 0) return;
  if (GetRunState() == kRunRunning && published.load() == 0) PublishOverTrackerLink();
}

}  // namespace hawser
