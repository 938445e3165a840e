/*
 * Downloads one file from HTTP and FTP sources into a partial file and completes it in place.
 * Connections report back through OnMessage: the handshake sends the request, the headers fix the
 * file's size or refuse the answer, and body bytes are gathered into pieces and written until none
 * is missing. requestLock_ guards the sources, the running reads and the segment flags; TaskLock()
 * guards the data file and is taken second when both are held. Work that notifies, restarts or
 * completes is decided under requestLock_ and done after its release. Ticks start the task again
 * when no connection is left.
 */
#include "hawser/http_download_task.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_record.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/segment_picker.h"
#include "hawser/settings_file.h"
#include "hawser/socket_base.h"
#include "hawser/tcp_connections.h"
#include "hawser/url_texts.h"
#include "platform/files.h"

namespace hawser {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kSourceFailedCaption = "下载失败";
constexpr const char* kPrivateAddressText = "下载地址是本机或局域网地址, 无法下载";
// Both limits only decide when a log line is written; the request still goes out. The limit that
// refuses a request is kMaxRequest, in BuildRequest.
constexpr uint32_t kMaxEncodedPath = 255, kWholeRequest = 4096;
// Files this long ask for further sources once their first piece is in.
constexpr uint32_t kMirrorMinLength = 131072;

bool StartsNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Gives 0 for a connection without a peer record. The address is the key into httpSources_ and
// ftpSources_, so callers must expect a lookup that finds nothing.
uint32_t AddressOf(CSocketBase* conn) {
  CPeerRecord* p = conn ? conn->PeerRecord() : nullptr;
  return p ? p->Address() : 0;
}

}  // namespace

void RegisterUrlTaskFactory() {
  Factories().url = [](const UrlTaskArgs& args) -> std::shared_ptr<CTaskBase> {
    return std::make_shared<CHttpDownLoadTask>(args);
  };
}

// The segment count is squeezed into a byte: 300 becomes 255 and -1 becomes 0. Zero means no
// choice was made, and Start then derives a count from the number of pieces.
CHttpDownLoadTask::CHttpDownLoadTask(const UrlTaskArgs& args)
    : CP2PTask(TaskKeyOf(args.path), args.path),
      url_(args.url),
      taskUrl_(TaskUrlOf(args.url)),
      referer_(args.referer),
      cookie_(args.cookie),
      fourth_(args.fourth.substr(0, 255)),
      segmentCount_(static_cast<uint8_t>(std::clamp(args.segments, 0, 255))),
      startPaused_(args.paused) {
  SetState(kTaskHttp);
  if (args.hasHash) {
    InfoHashRecord r;
    r.kind = InfoHashRecord::kHttp;
    std::memcpy(r.hash, args.hash, 20);
    SetInfoHash(r);
  }
}

CHttpDownLoadTask::~CHttpDownLoadTask() = default;

// ---- life ----

int CHttpDownLoadTask::Start() {
  SetRunState(kRunRunning);
  // Start clears startPaused_ further down with exchange, so a later call, as from Resume, copies
  // false here and so lifts the user's pause.
  userPaused_.store(startPaused_.load());
  sourcesHeld_.store(false);
  if (FileExists(Path())) {
    // The finished file is already there, so nothing is fetched and -1 is returned. With an
    // info-hash the task turns into a seed; without one its state and record stay as they were.
    if (HasInfoHash()) {
      SetState(kTaskSeed);
      SaveConfig();
    }
    return -1;
  }
  CMetainfo* m = Metainfo();
  // Piece state is loaded only while no pieces are known, so a start after a pause keeps the state
  // in memory. A result of 0 from LoadPieceState counts as loaded.
  if (FileExists(Path() + kPartialSuffix) && m->PieceCount() == 0 && m->LoadPieceState() == 0) {
    // Pieces past the end of a partial file cut short are fetched again, not taken as zeros.
    struct stat st {};
    const std::string partial = plat::OsPath(Path() + kPartialSuffix);
    const bool there = !partial.empty() && ::stat(partial.c_str(), &st) == 0;  // native path
    // With pieces of 100 bytes, a total of 450 and a partial file of 250, ForgetPieces gets 2 and
    // 4: pieces 0 and 1 lie wholly inside the file, piece 2 is cut and the rest are absent.
    if (there && uint64_t(st.st_size) < m->TotalLength())
      m->ForgetPieces(uint32_t(uint64_t(st.st_size) / m->PieceLength()), m->PieceCount() - 1);
  }
  // The info-hash is not kept: a resumed download asks for it again to find its mirrors and peers
  // (one that comes back paused, once the user starts it).
  if (m->PieceCount() > 0 && !hashAsked_.load() && !startPaused_.load())
    AskHashByUrlAndSize(m->TotalLength());
  // Segments exist only for a download that already has bytes. While segments_ is empty,
  // OnHttpHandShake asks for the whole file without a range.
  if (m->BytesDone() > 0 && m->PieceCount() > 0) {
    CreateDataFile(m->TotalLength());
    Guard g(requestLock_);
    if (segments_.empty()) {
      // One segment per piece, up to 15: a file of 4 pieces gets 4 segments, one of 200 gets 15.
      // This keeps the count from exceeding the pieces when none was given.
      if (segmentCount_ == 0) segmentCount_ = static_cast<uint8_t>(std::min<uint32_t>(m->PieceCount(), 15));
      segmentCursor_ = segmentCount_;
      segments_.assign(segmentCount_, 0);
    }
  }
  if (startPaused_.exchange(false)) {
    // Paused by the user before the engine last ended: listed with the pieces it has, and no source
    // is asked for anything until the user resumes it.
    CTaskBase::Pause();  // NOLINT(bugprone-parent-virtual-call): the base pause, as in Pause()
    startedOnce_.store(true);
    EngineLog("task %u comes back paused", TaskNumber());
    return 0;
  }
  const std::string source = taskUrl_ + "|" + referer_;
  if (StartsNoCase(source, "http")) {
    // Only the refusal of a private address on a first start ends the task. A host that cannot be
    // resolved or a connection that cannot be made still leads to return 0, and OnTick tries again
    // later.
    if (!StartHttpSource(source, 0) && privateUrlNoticed_.load() && !startedOnce_.load()) {
      // A link to this machine or the local network is refused outright, and nothing of it is
      // kept: a record would bring the refusal back at every start.
      ForgetOwnRecord();
      return -1;
    }
  } else if (StartsNoCase(source, "ftp")) {
    StartFtpSource(source, kOwnSource);
  } else {
    return -1;
  }
  startedOnce_.store(true);
  SaveConfig();
  return 0;
}

// Removes the settings record only if it is a link download of this same URL, so that a record for
// the path made by another task survives. The configuration lock is released before the file is
// written.
void CHttpDownLoadTask::ForgetOwnRecord() {
  CSettingsFile& cfg = CSettingsFile::Instance();
  {
    Guard g(cfg.Lock());
    const TaskConfigRecord* rec = cfg.FindByPath(Path(), 0);
    if (!rec || rec->Kind() != "httpdownload" || !FetchesUrl(rec->Url())) return;
    cfg.RemoveByPath(Path(), 0);
  }
  cfg.RequestWrite();
  cfg.Write();
}

// A seed only needs its run state back. A download goes through Start again, which clears
// sourcesHeld_, rebuilds the segments that Pause dropped and opens the source anew.
void CHttpDownLoadTask::Resume() {
  if (State() == kTaskSeed) {
    if (GetRunState() == kRunPaused) SetRunState(kRunRunning);
    return;
  }
  // The user's word: a target that refused bytes is tried again, and a refusal told again.
  FetchAgainOnResume();
  if (privateTargetHeld_.exchange(false)) privateUrlNoticed_.store(false);
  Metainfo()->SetRateValid(true);
  Start();
}

void CHttpDownLoadTask::Pause() {
  // The base task's pause, not the peer download's: that one saves a torrent record's run state,
  // which a link's record does not keep.
  if (State() == kTaskSeed) {
    CTaskBase::Pause();  // NOLINT(bugprone-parent-virtual-call)
    return;
  }
  // A finished download has nothing to pause, and a second pause would only repeat the teardown.
  if (completionFlag.load() != 0 || GetRunState() == kRunPaused) return;
  // Paused is paused: every source connection ends, and nothing starts one again until the user
  // resumes the task. The pieces in hand stay; the resumed task asks for what is missing with
  // ranges from the first missing piece on, as after a restart.
  CTaskBase::Pause();  // NOLINT(bugprone-parent-virtual-call)
  {
    // The base pause has run by now, so a handshake that gets this lock afterwards sees the task
    // is not running and records no read. Requested marks are taken back because PickFreshPiece
    // passes over marked pieces, and a mark without a read behind it would keep the piece from
    // being fetched.
    Guard g(requestLock_);
    CMetainfo* m = Metainfo();
    for (auto& [conn, r] : reads_)
      if (r.piece >= 0 && static_cast<uint32_t>(r.piece) < m->PieceCount())
        m->ClearRequested(static_cast<uint32_t>(r.piece));
    reads_.clear();
    ftpDataOf_.clear();
    ftpControlOf_.clear();
    // An empty list makes Start lay out the segments again with all flags clear, since no
    // connection is left to clear its own.
    segments_.clear();
  }
  // Closed only after requestLock_ is released and the reads are gone, so late data finds no read
  // in OnSourceData and is dropped.
  CloseAllConnections();
  userPaused_.store(true);
  SaveConfig();  // a restart brings it back paused
  EngineLog("task %u paused", TaskNumber());
}

void CHttpDownLoadTask::Stop() {
  CP2PTask::Stop();
  CloseDataFiles();
}

// Three cases: a download with a record updates only what can change, a seed's record is turned
// into an upload, and a path without a record gets a new one. The lookup and the changes stay
// under the configuration lock because rec points into the shared settings.
void CHttpDownLoadTask::SaveConfig() {
  if (Path().empty()) return;
  CSettingsFile& cfg = CSettingsFile::Instance();
  {
    Guard g(cfg.Lock());
    const std::string hash = HasInfoHash() ? HashToHex(InfoHash().hash) : std::string();
    TaskConfigRecord* rec = cfg.FindByPath(Path(), 0);
    const bool downloading = State() == kTaskHttp;
    if (rec && downloading) {
      // An unknown hash leaves the stored one alone, since a resumed download starts without it.
      // The seed branch below writes the hash even when it is empty.
      if (!hash.empty()) rec->SetHashText(hash);
      // completionFlag may be set while State() still says download, so the record is marked as a
      // seed from the flag.
      if (completionFlag.load()) rec->SetState(kTaskSeed);
      rec->SetPaused(userPaused_.load());
    } else if (rec) {
      rec->SetState(static_cast<uint16_t>(State()));
      rec->SetHashText(hash);
      rec->SetSegments(segmentCount_);
      rec->SetKind("upload");
    } else {
      TaskConfigRecord fresh;
      fresh.SetPath(Path());
      fresh.SetUrl(taskUrl_);
      fresh.SetReferer(referer_);
      fresh.SetFourth(fourth_);
      fresh.SetHashText(hash);
      fresh.SetKind(downloading ? "httpdownload" : "upload");
      fresh.SetState(static_cast<uint16_t>(State()));
      fresh.SetSegments(segmentCount_);
      fresh.SetPaused(downloading && userPaused_.load());
      cfg.AppendRecord(fresh);
    }
  }
  cfg.RequestWrite();
  cfg.Write();
}

// Acts on every second tick while running. A download with no connection is started again, which
// is how a source that failed before answering gets its next try; a seed not yet reported sends
// its URL once the login hook says yes.
void CHttpDownLoadTask::OnTick() {
  ++tickCount_;
  if (GetRunState() != kRunRunning || tickCount_ % 2 != 0) return;
  // A target that refused bytes is asked again only when the user resumes the task, or for a
  // full disk once it has room: fetching the file again would only meet the same refusal.
  if (State() == kTaskHttp && ConnectionCount() == 0 && completionFlag.load() == 0 &&
      !privateTargetHeld_.load() && (UnwritableCause() == 0 || FetchWhenRoomReturns())) {
    Start();
  } else if (State() == kTaskSeed && !urlReported_.load() && P2PHooks().loggedIn && P2PHooks().loggedIn()) {
    ReportUrl(0);
  }
}

// ---- sources ----

bool CHttpDownLoadTask::StartHttpSource(const std::string& source, int redirects) {
  std::string url, referer;
  SplitSourceText(source, &url, &referer);
  // These texts are copied into header lines by BuildRequest, where a line break would end the
  // line and start another header.
  if (HasLineBreak(url) || HasLineBreak(referer) || HasLineBreak(cookie_)) {
    EngineLog("task %u: a source with a line break in its texts is dropped", TaskNumber());
    return false;
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  if (ParseUrl(url, &addr, &port) != 0) {
    EngineLog("task %u: %s cannot be resolved", TaskNumber(), url.c_str());
    return false;
  }
  // The resolved address is tested, not the host name, so a public-looking name that leads to the
  // local network is caught as well.
  if (IsPrivateAddress(addr)) {
    EngineLog("task %u: %s is on a private address and is skipped", TaskNumber(), url.c_str());
    // A redirect to a private address holds the whole task, the task's own URL is reported once,
    // and any other source is skipped with just the log line above.
    if (redirects > 0) {
      HoldForPrivateTarget(url);
    } else if (EqualsNoCase(url, taskUrl_) && !privateUrlNoticed_.exchange(true)) {
      // The task's own URL is skipped at every start: without a word the download would just sit.
      TellHost(TaskNumber(), notice::kIconError, kSourceFailedCaption,
               std::string(kPrivateAddressText) + ": " + url);
    }
    return false;
  }
  {
    Guard g(requestLock_);
    // There is one source per address: a second URL on the same address replaces the first. What
    // was learned about ranges holds for that URL only, so it is forgotten when the URL changes
    // and kept when the same source restarts.
    HttpSource& s = httpSources_[addr];
    if (s.url != url) s.noRanges = false;
    s.url = url;
    s.referer = referer;
    s.redirects = redirects;
  }
  auto conn = CTaskMgr::Instance().CreateConnection(
      kKindHttp, std::make_unique<CPeerRecord>(addr, port, 0, nullptr), this);
  if (!conn) return false;
  AddLiveConnection(conn);
  return true;
}

void CHttpDownLoadTask::HoldForPrivateTarget(const std::string& url) {
  // Every check would ask the public link again only to be sent here again: the task waits for
  // the user's word, who hears once why.
  if (!privateTargetHeld_.exchange(true))
    EngineLog("task %u: its link leads to a private address; no source is asked until it is resumed",
              TaskNumber());
  if (!privateUrlNoticed_.exchange(true))
    TellHost(TaskNumber(), notice::kIconError, kSourceFailedCaption,
             std::string(kPrivateAddressText) + ": " + url);
}

// The job carries the task number and copies of the texts instead of a pointer, because the task
// may be gone when the manager runs it. The task is looked up then, and its state is checked at
// that moment, not at posting time.
void CHttpDownLoadTask::StartHttpSourceLater(const std::string& source, int redirects) {
  const uint32_t number = TaskNumber();
  CTaskMgr::Instance().PostManagerJob([number, source, redirects] {
    auto task = std::dynamic_pointer_cast<CHttpDownLoadTask>(CTaskMgr::Instance().FindTaskByNumber(number));
    // A start posted before the target refused bytes waits for the user's word like the rest.
    if (task && task->GetRunState() == kRunRunning && task->completionFlag.load() == 0 &&
        !task->sourcesHeld_.load())
      task->StartHttpSource(source, redirects);
  });
}

// Uses only the connection's kind and address, so it can be called after Close. The source is
// copied under the lock and posted with its redirect count, so a restart does not begin the count
// again.
void CHttpDownLoadTask::RestartSourceOf(CSocketBase* conn) {
  if (sourcesHeld_.load()) return;
  if (conn->Kind() != kKindHttp) {
    std::string url;
    {
      Guard g(requestLock_);
      auto it = ftpSources_.find(AddressOf(conn));
      if (it == ftpSources_.end()) return;
      url = it->second.url;
    }
    StartFtpSourceLater(url, kOwnSource);
    return;
  }
  HttpSource s;
  {
    Guard g(requestLock_);
    auto it = httpSources_.find(AddressOf(conn));
    if (it == httpSources_.end()) return;
    s = it->second;
  }
  StartHttpSourceLater(s.url + "|" + s.referer, s.redirects);
}

bool CHttpDownLoadTask::SourceWithoutRanges(uint32_t address) {
  Guard g(requestLock_);
  auto it = httpSources_.find(address);
  return it != httpSources_.end() && it->second.noRanges;
}

// A negative rangeFrom asks for the whole file. The range is open-ended, as in "bytes=131072-", so
// one connection can go on from its first piece into the following ones. An empty result means the
// request passed kMaxRequest, and the caller must end the connection.
std::string CHttpDownLoadTask::BuildRequest(const std::string& host, const std::string& path,
                                            int64_t rangeFrom, const std::string& referer,
                                            const std::string& cookie) {
  std::string r = "GET " + UrlEncodePath(path) + " HTTP/1.1\r\n";
  r += "Host: " + host + "\r\nAccept: */*\r\n";
  r += "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 1.1.4322)\r\n";
  if (rangeFrom >= 0) r += "Range: bytes=" + std::to_string(rangeFrom) + "-\r\n";
  if (!referer.empty()) r += "Referer: " + referer + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  r += "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  if (r.size() > kMaxRequest) return std::string();
  return r;
}

// Runs when a source connection is up: chooses where reading begins, records that in reads_, then
// sends the request. The read must be recorded before Send, since OnHttpHeaders closes a
// connection that has none.
void CHttpDownLoadTask::OnHttpHandShake(CSocketBase* conn) {
  HttpSource s;
  {
    Guard g(requestLock_);
    auto it = httpSources_.find(AddressOf(conn));
    if (it != httpSources_.end()) s = it->second;
  }
  std::string host, path;
  // A connection that was under way when the task paused asks for nothing.
  if (s.url.find("http://") == std::string::npos || GetRunState() != kRunRunning) {
    EndConnection(conn);
    return;
  }
  if (!SplitHttpUrl(s.url, &host, &path)) {
    Hook(reinterpret_cast<intptr_t>(conn));
    return;
  }
  if (UrlEncodePath(path).size() > kMaxEncodedPath)
    EngineLog("task %u: a request path over %u characters is sent whole", TaskNumber(), kMaxEncodedPath);
  CMetainfo* m = Metainfo();
  int64_t rangeFrom = -1;
  {
    Guard g(requestLock_);
    // Checked again under the lock a pause clears the reads under: a read recorded after that
    // would be left behind for a closed connection.
    if (GetRunState() != kRunRunning) {
      reads_.erase(conn);
      conn->Close();
      return;
    }
    SourceRead& r = reads_[conn];
    // Reads are keyed by the connection's pointer, so anything an earlier read left under this key
    // is wiped first.
    r = SourceRead();
    if (m->PieceCount() > 0) {
      if (!segments_.empty() && !s.noRanges) {
        // A negative pick means no piece is left to start at, so the connection is closed without
        // a request.
        int32_t piece = PickStart();
        if (piece < 0) {
          reads_.erase(conn);
          conn->Close();
          return;
        }
        // Remembers the first piece asked for by range. TakeKnownLength looks for mirrors when
        // this piece arrives, since piece 0 may have been there from an earlier run.
        if (firstRangedPiece_ < 0) firstRangedPiece_ = piece;
        SetSegmentFlag(static_cast<uint32_t>(piece));
        r.ranged = true;
        r.piece = piece;
        // With pieces of 65536 bytes, piece 3 starts at 196608 and the request carries "Range:
        // bytes=196608-". The product is formed in 64 bits so that it cannot wrap.
        r.position = int64_t(piece) * m->PieceLength();
        rangeFrom = r.position;
      } else {
        // The whole file again: only the pieces still missing are kept.
        r.piece = 0;
        r.position = 0;
        r.skipPresent = true;
      }
      r.pieceSize = PieceBytes(static_cast<uint32_t>(r.piece));
    }
  }
  std::string request = BuildRequest(host, path, rangeFrom, s.referer, cookie_);
  if (request.empty()) {
    EngineLog("task %u: the request for %s would be over %u bytes; refused", TaskNumber(), s.url.c_str(),
              kMaxRequest);
    EndConnection(conn);
    return;
  }
  if (request.size() > kWholeRequest)
    EngineLog("task %u: a request over %u bytes is sent whole", TaskNumber(), kWholeRequest);
  // A failed send releases the piece and its segment flag at once, so another connection can take
  // them.
  if (conn->Send(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size())) !=
      0)
    EndConnection(conn);
}

// ---- pieces ----

uint32_t CHttpDownLoadTask::PieceBytes(uint32_t piece) {
  CMetainfo* m = Metainfo();
  // For a file of 250 bytes in pieces of 100, pieces 0 and 1 give 100, piece 2 gives 50 and piece
  // 3 gives 0. Callers use this to size buffers, so the short last piece must come out exact.
  const uint64_t start = uint64_t(piece) * m->PieceLength();
  if (start >= m->TotalLength()) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(m->PieceLength(), m->TotalLength() - start));
}

int32_t CHttpDownLoadTask::PickStart() {
  CMetainfo* m = Metainfo();
  PieceView view{m->PieceCount(), [m](uint32_t i) { return m->HasPiece(i) != 0; },
                 [m](uint32_t i) { return m->IsRequested(i); }};
  return PickStartPiece(view, segments_);
}

// Marks the segment holding this piece as being read, for PickStartPiece to take into account. The
// caller holds requestLock_; without segments there is nothing to mark.
void CHttpDownLoadTask::SetSegmentFlag(uint32_t piece) {
  if (segments_.empty()) return;
  segments_[SegmentOf(piece, Metainfo()->PieceCount(), static_cast<uint32_t>(segments_.size()))] = 1;
}

// Does nothing when a data file exists already, so each start and each first answer may call it. A
// size of 0 is passed when the length is not known yet.
void CHttpDownLoadTask::CreateDataFile(uint32_t size) {
  Guard g(TaskLock());
  if (!DataFiles().empty()) return;
  auto file = std::make_unique<CDataFile>(Path(), size);
  file->OpenForWrite();
  DataFiles().push_back(std::move(file));
}

// The caller must hold requestLock_. Frees the piece the read has reached, not the one it began
// with, and clears that segment's flag only for a ranged read. It erases the entry, so a
// SourceRead reference taken before is dead afterwards.
void CHttpDownLoadTask::ReleasePieceLocked(CSocketBase* conn) {
  auto it = reads_.find(conn);
  if (it == reads_.end()) return;
  SourceRead& r = it->second;
  CMetainfo* m = Metainfo();
  if (r.piece >= 0 && m->PieceCount() > 0 && static_cast<uint32_t>(r.piece) < m->PieceCount()) {
    m->ClearRequested(static_cast<uint32_t>(r.piece));
    if (r.ranged && !segments_.empty())
      segments_[SegmentOf(static_cast<uint32_t>(r.piece), m->PieceCount(),
                          static_cast<uint32_t>(segments_.size()))] = 0;
  }
  reads_.erase(it);
}

// The read is released before the connection closes. AppendUnknown calls this with requestLock_
// already held, which works only because the mutex is recursive.
void CHttpDownLoadTask::EndConnection(CSocketBase* conn) {
  {
    Guard g(requestLock_);
    ReleasePieceLocked(conn);
  }
  conn->Close();
}

// Returns -1 and leaves fault untouched when no data file exists. The error and path are read
// under the same lock as the write, so they belong to this write and not to another connection's.
int64_t CHttpDownLoadTask::WriteSourceBytes(uint32_t offset, const uint8_t* bytes, uint32_t length,
                                            WriteFault* fault) {
  Guard g(TaskLock());
  if (DataFiles().empty()) return -1;
  CDataFile& file = *DataFiles().front();
  const int64_t written = file.Write(offset, bytes, length);
  fault->error = file.LastWriteError();
  fault->path = file.Path();
  return written;
}

// The hold is set first, so that neither RestartSourceOf nor a start already posted opens a source
// while the failure is handled. Start lifts it.
void CHttpDownLoadTask::OnSourceWriteFailed(const WriteFault& fault) {
  sourcesHeld_.store(true);
  OnWriteFailed(fault);
}

// Chooses a piece to ask of a peer, or -1 if it has none that is both missing and not requested.
// It searches downwards, away from sources that read upwards. The pick is not marked as requested
// here.
int32_t CHttpDownLoadTask::PickFreshPiece(const CPeerRecord& peer) {
  CMetainfo* m = Metainfo();
  const uint32_t count = m->PieceCount();
  // The peer's bitfield must have exactly the size for this file: 10 pieces need 2 bytes. Any
  // other length belongs to a different layout and its bits cannot be trusted.
  if (count == 0 || static_cast<uint32_t>(peer.BitfieldLength()) != (count + 7) / 8) return -1;
  Guard g(requestLock_);
  // With 100 pieces in 10 segments, per is 10. From a cursor of 10, successive calls start below
  // 100, 90, 60 and 100 again, as the cursor goes 10, 9, 6, 3, 10, provided pieces 90 and 60 are
  // present.
  const uint32_t n = segmentCount_ ? segmentCount_ : 1, per = (count + n - 1) / n;
  // The boundary steps back three segments a call; one whose first piece is still missing is
  // passed over, so that peers fill in behind pieces the sources have already brought.
  uint32_t boundary = count;
  for (uint32_t tries = 0; tries <= n / 3 + 1; ++tries) {
    const uint32_t cursor = segmentCursor_;
    if (cursor == 3 || cursor < 3 || cursor > n) {
      segmentCursor_ = static_cast<uint8_t>(n);
      boundary = count;
    } else if (cursor == n) {
      segmentCursor_ = static_cast<uint8_t>(n / 3 * 3);
      boundary = count;
    } else {
      segmentCursor_ = static_cast<uint8_t>(cursor - 3);
      boundary = std::min(count, cursor * per);
    }
    // The comparison with count must come first: a boundary equal to count is one past the last
    // piece and must not reach HasPiece.
    if (boundary == count || m->HasPiece(boundary)) break;
  }
  auto fits = [&](uint32_t i) { return peer.HasPiece(int32_t(i)) && !m->HasPiece(i) && !m->IsRequested(i); };
  // First from just below the boundary down to piece 0, then from the last piece down to the
  // boundary, so every piece is tried once before giving up.
  for (uint32_t i = boundary; i-- > 0;)
    if (fits(i)) return int32_t(i);
  for (uint32_t i = count; i-- > boundary;)
    if (fits(i)) return int32_t(i);
  return -1;
}

// ---- messages ----

int CHttpDownLoadTask::OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn,
                                 int deferred) {
  switch (type) {
    case kMsgHttpHeader:
      OnHttpHeaders(conn, bytes, length);
      return 0;
    case kMsgHttpBody:
    case kMsgFtpData:
      OnSourceData(conn, bytes, length);
      return 0;
    case kMsgHttpRedirect:
      OnHttpRedirect(conn, bytes, length);
      return 0;
    case kMsgHttpOther:
      EndConnection(conn);
      return 0;
    case kMsgFtpLine:
      OnFtpReply(conn, bytes, length);
      return 0;
    case rdv::kUrlReport:
    case kMsgMirrorList:
    case kMsgHashByUrl:
    case kMsgHashByUrlAndSize:
      // The answer has come, so the connection no longer counts as waiting for one. Handlers get
      // conn even when it is null.
      if (conn) conn->replyAwaited = 0;
      if (type == rdv::kUrlReport) OnUrlReportReply(conn, bytes, length);
      if (type == kMsgMirrorList) OnMirrorList(conn, bytes, length);
      if (type == kMsgHashByUrl) OnHashByUrl(conn, bytes, length);
      if (type == kMsgHashByUrlAndSize) OnHashByUrlAndSize(conn, bytes, length);
      return 0;
    case rdv::kConnectRequest:
      if (conn) conn->Close();
      return 0;
    default:
      return CP2PTask::OnMessage(type, bytes, length, conn, deferred);
  }
}

// Decides whether the answer fits the request and prepares the read for the body. A first answer
// sets the file's size; later ones must agree with the size already known, or pieces of different
// files would be mixed.
void CHttpDownLoadTask::OnHttpHeaders(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const std::string_view header(reinterpret_cast<const char*>(bytes), length);
  const int status = CHttpConnection::StatusCode(bytes, length);
  const ContentLength len = ReadContentLength(header);
  const bool chunked = IsChunked(header);
  CMetainfo* m = Metainfo();
  if (len.result == LengthResult::TooLarge) {
    EngineLog("task %u: a length of 4 GiB or more is refused", TaskNumber());
    EndConnection(conn);
    return;
  }
  // An unreadable length does not matter with chunked transfer, where the chunks themselves say
  // where the body ends.
  if (len.result == LengthResult::Invalid && !chunked) {
    EngineLog("task %u: a response with an unreadable length is refused", TaskNumber());
    EndConnection(conn);
    return;
  }
  if (IsHtmlType(header)) {
    EngineLog("task %u: %s gives a web page, not a file", TaskNumber(), taskUrl_.c_str());
    Hook(reinterpret_cast<intptr_t>(conn));
    return;
  }
  bool zeroLength = false, sized = false;
  {
    Guard g(requestLock_);
    // A connection without a read was ended meanwhile (a pause ends them all): it records nothing.
    auto found = reads_.find(conn);
    if (found == reads_.end() || GetRunState() != kRunRunning) {
      if (found != reads_.end()) ReleasePieceLocked(conn);
      conn->Close();
      return;
    }
    SourceRead& r = found->second;
    r.headerSeen = true;
    if (chunked) r.chunked = std::make_unique<ChunkedDecoder>();
    const bool known = len.result == LengthResult::Valid && !chunked;
    if (r.ranged && status == 200) {
      // The source ignores ranges: this connection reads the whole file, keeping only what is
      // missing, and no ranged connection goes there again.
      EngineLog("task %u: the source of %s answers ranges with the whole file", TaskNumber(),
                taskUrl_.c_str());
      auto it = httpSources_.find(AddressOf(conn));
      if (it != httpSources_.end()) it->second.noRanges = true;
      // The flag is cleared through r.piece while it still names the ranged piece; the lines below
      // move it to 0, and the old segment would then stay marked as being read.
      if (!segments_.empty())
        segments_[SegmentOf(static_cast<uint32_t>(r.piece), m->PieceCount(),
                            static_cast<uint32_t>(segments_.size()))] = 0;
      r.ranged = false;
      r.piece = 0;
      r.position = 0;
      r.pieceSize = PieceBytes(0);
      r.skipPresent = true;
      r.buffer.clear();
      if (known && len.value != m->TotalLength()) {
        ReleasePieceLocked(conn);
        conn->Close();
      }
      return;
    }
    if (r.ranged) {
      // The answer must be 206, start exactly at the byte asked for and name the known total. For
      // a file of 1000 bytes asked from 400, a stated length must be 600, as 600 + 400 = 1000.
      const ContentRange range = ReadContentRange(header);
      if (status != 206 || !range.valid || int64_t(range.first) != r.position ||
          range.total != m->TotalLength() || (known && uint64_t(len.value) + range.first != range.total)) {
        EngineLog("task %u: a ranged answer that does not fit the file is refused", TaskNumber());
        ReleasePieceLocked(conn);
        conn->Close();
      }
      return;
    }
    // A whole-file answer to a file of known size: a different length means different content and
    // is refused, while an answer without a length is let through.
    if (m->PieceCount() > 0 || m->TotalLength() > 0) {
      if (known && len.value != m->TotalLength()) {
        EngineLog("task %u: an answer of %u bytes does not fit the file of %u", TaskNumber(), len.value,
                  m->TotalLength());
        ReleasePieceLocked(conn);
        conn->Close();
      }
      return;
    }
    if (known) {
      // The size comes first, because PieceBytes and the piece count below depend on it.
      m->SizeFor(len.value);
      r.piece = 0;
      r.position = 0;
      r.pieceSize = PieceBytes(0);
      CreateDataFile(len.value);
      zeroLength = len.value == 0;
      sized = !zeroLength;
    } else {
      // Unknown length: written as it arrives, from the start again after a broken attempt.
      if (unknownReceived_.exchange(0) > 0) {
        Guard t(TaskLock());
        DataFiles().clear();
        std::remove(plat::OsPath(Path() + kPartialSuffix).c_str());
      }
      CreateDataFile(0);
      r.unknownLength = true;
      // Without a length or chunks only the end of the connection marks the end of the body, and
      // OnStreamEnd then finishes the file.
      if (!chunked)
        if (auto* http = dynamic_cast<CHttpConnection*>(conn)) http->wholeBody.store(1);
    }
  }
  if (sized) {
    AskHashByUrlAndSize(len.value);
  } else if (!zeroLength && m->PieceCount() > 0 && !hashAsked_.load()) {
    // A resumed download whose start came before the engine was logged in.
    AskHashByUrlAndSize(m->TotalLength());
  }
  if (zeroLength) {
    // Nothing to fetch: segments and pieces would divide by zero.
    {
      Guard g(requestLock_);
      ReleasePieceLocked(conn);
    }
    conn->Close();
    OnUrlComplete();
  }
}

void CHttpDownLoadTask::OnHttpRedirect(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const std::string_view header(reinterpret_cast<const char*>(bytes), length);
  int redirects = 0;
  {
    // The redirect count is read and the piece freed before the connection closes, so the target's
    // own connection can pick that piece.
    Guard g(requestLock_);
    auto it = httpSources_.find(AddressOf(conn));
    if (it != httpSources_.end()) redirects = it->second.redirects;
    ReleasePieceLocked(conn);
  }
  conn->Close();
  auto location = HeaderField(header, "Location");
  if (!location || !IsUsableLocation(*location)) return;
  if (redirects + 1 > kMaxRedirects) {
    EngineLog("task %u: more than %d redirects; %s not followed", TaskNumber(), kMaxRedirects,
              std::string(*location).c_str());
    return;
  }
  const std::string target(*location);
  if (target.rfind("http://", 0) == 0) {
    StartHttpSourceLater(target + "|" + referer_, redirects + 1);
  } else if (target.rfind("ftp://", 0) == 0) {
    StartFtpSourceLater(target, kRedirectTarget);
  }
}

void CHttpDownLoadTask::OnSourceData(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  if (completionFlag.load()) {
    EndConnection(conn);
    return;
  }
  // These flags carry the outcome out of the locked block, since completing the file, asking for
  // mirrors and dropping the connection are done after the lock is released.
  bool end = false, complete = false, restart = false, unknownDone = false, dropped = false;
  std::optional<WriteFault> unwritten;
  std::vector<uint8_t> decoded;
  {
    Guard g(requestLock_);
    auto it = reads_.find(conn);
    if (it == reads_.end()) {
      conn->Close();
      return;
    }
    SourceRead& r = it->second;
    // FTP data has no HTTP header to wait for, so its first bytes count as the source having
    // answered.
    if (conn->Kind() == kKindFtpData) r.headerSeen = true;
    if (r.chunked) {
      if (!r.chunked->Feed(bytes, length,
                           [&](const uint8_t* p, size_t n) { decoded.insert(decoded.end(), p, p + n); })) {
        EngineLog("task %u: a broken chunked body; the connection ends", TaskNumber());
        dropped = true;
      }
      // From here bytes points into decoded, which is declared outside the block to outlive its
      // use. The length may be 0 when the input held only chunk framing, which is why an empty
      // append counts as success.
      bytes = decoded.data();
      length = static_cast<uint32_t>(decoded.size());
    }
    if (!dropped) {
      if (r.unknownLength) {
        const bool appended = length == 0 || AppendUnknown(conn, bytes, length, &unwritten);
        if (!appended && !unwritten) return;  // the connection has ended already
        unknownDone = appended && r.chunked && r.chunked->Done();
      } else {
        end = TakeKnownLength(conn, r, bytes, length, &complete, &unwritten);
        // The body is over though the file is not complete, so the connection ends and the source
        // may be asked again for the rest.
        if (!end && r.chunked && r.chunked->Done()) end = true;  // the body ended before the file
        restart = end && !complete;
      }
    }
  }
  if (mirrorsWanted_.exchange(false)) QueryMirrors();
  // Must come before DropPeer, which would otherwise restart the very source whose bytes could not
  // be written.
  if (unwritten) OnSourceWriteFailed(*unwritten);
  if (dropped || unwritten) {
    DropPeer(conn);
    return;
  }
  if (unknownDone) {
    {
      Guard g(requestLock_);
      reads_.erase(conn);
    }
    conn->Close();
    FinishUnknownLength();
    return;
  }
  if (!end) return;
  if (conn->Kind() == kKindFtpData) {
    EndFtpData(conn, complete);
    return;
  }
  {
    Guard g(requestLock_);
    ReleasePieceLocked(conn);
    // Asked after the release, so the piece this connection just gave up counts as free. If
    // nothing can be started, the source is not opened again.
    if (restart && PickStart() < 0) restart = false;
  }
  conn->Close();
  if (complete) OnUrlComplete();
  if (restart) RestartSourceOf(conn);
}

// Appends at the offset given by the bytes received so far. False has two meanings: with unwritten
// set the write failed and the caller handles it; without it the body was too long and the
// connection has already been ended.
bool CHttpDownLoadTask::AppendUnknown(CSocketBase* conn, const uint8_t* bytes, uint32_t length,
                                      std::optional<WriteFault>* unwritten) {
  // Offsets and the final size are 32 bits wide, so the total must stay below 4294967296:
  // 4294967000 bytes received and 296 more are refused.
  if (unknownReceived_.load() + length >= (uint64_t(1) << 32)) {
    EngineLog("task %u: a body of 4 GiB or more is refused", TaskNumber());
    EndConnection(conn);
    return false;
  }
  WriteFault fault;
  const int64_t written =
      WriteSourceBytes(static_cast<uint32_t>(unknownReceived_.load()), bytes, length, &fault);
  // A file that cannot be opened writes nothing, for a cause of its own.
  if (written <= 0 || fault.error != 0) {
    *unwritten = fault;
    return false;
  }
  unknownReceived_.fetch_add(static_cast<uint64_t>(written));
  Metainfo()->AddDownload(length);
  conn->ReceiveMeter().Add(length);
  return true;
}

// Gathers bytes into whole pieces and writes each as it fills. True means this connection has
// nothing more to do here, with *complete telling whether the whole file is in; false means more
// bytes are awaited, or that unwritten holds a failed write. The caller holds requestLock_.
bool CHttpDownLoadTask::TakeKnownLength(CSocketBase* conn, SourceRead& r, const uint8_t* bytes,
                                        uint32_t length, bool* complete,
                                        std::optional<WriteFault>* unwritten) {
  CMetainfo* m = Metainfo();
  const uint32_t count = m->PieceCount(), pieceLength = m->PieceLength();
  *complete = false;
  if (count == 0 || pieceLength == 0 || r.piece < 0) return true;
  m->AddDownload(length);
  conn->ReceiveMeter().Add(length);
  while (length > 0) {
    if (static_cast<uint32_t>(r.piece) >= count) return true;  // more bytes than the file has
    const auto piece = static_cast<uint32_t>(r.piece);
    const uint32_t size = PieceBytes(piece);
    // In a file of 250 bytes with pieces of 100, position 230 lies 30 bytes into piece 2, whose
    // size is 50, so at most 20 bytes are taken. The rest of the input goes round the loop again.
    const auto offset = static_cast<uint32_t>(r.position - int64_t(piece) * pieceLength);
    const uint32_t take = std::min(length, size - offset);
    const bool present = m->HasPiece(piece) != 0;
    // A ranged read that meets a piece already present stops, since another connection or a peer
    // brought it. A whole-file read has to pass over it to reach the gaps behind.
    if (present && !r.skipPresent) {
      *complete = m->IsComplete() != 0;
      return true;
    }
    if (!present) {
      if (r.buffer.size() != size) r.buffer.assign(size, 0);
      std::memcpy(r.buffer.data() + offset, bytes, take);
    }
    bytes += take;
    length -= take;
    r.position += take;
    // The piece is still short: its bytes wait in r.buffer for the next call, and they are lost if
    // the connection ends first, because only whole pieces are written.
    if (offset + take < size) {
      SetSegmentFlag(piece);
      break;
    }
    if (!present) {
      WriteFault fault;
      const int64_t written = WriteSourceBytes(piece * pieceLength, r.buffer.data(), size, &fault);
      if (written <= 0 || fault.error != 0) {
        r.buffer.clear();
        *unwritten = fault;
        return false;
      }
      // Marked only after the write succeeded, so a piece that failed to reach the disk stays
      // missing and is fetched again.
      m->MarkPieceDone(piece);
      const bool firstOfConnection =
          piece == 0 || (firstRangedPiece_ > 0 && piece == uint32_t(firstRangedPiece_));
      // Asks for mirrors once data is really flowing, and only with fewer than two known and a
      // hash to ask by. Just a flag is set, as requestLock_ is held; OnSourceData sends the query
      // after releasing it.
      if (firstOfConnection && m->TotalLength() >= kMirrorMinLength && mirrors_.size() < 2 && HasInfoHash())
        mirrorsWanted_.store(true);
    }
    r.buffer.clear();
    if (m->IsComplete()) {
      *complete = true;
      return true;
    }
    r.piece = static_cast<int32_t>(piece + 1);
    if (r.piece >= static_cast<int32_t>(count)) return true;
    // A ranged read ends before a piece that is already there instead of downloading it twice.
    // OnSourceData then restarts the source at another gap if PickStart finds one.
    if (m->HasPiece(piece + 1) && !r.skipPresent) return true;
  }
  *complete = m->IsComplete() != 0;
  return *complete;
}

// Each kind of connection has its own ending: FTP data and control go to the FTP handlers, the
// tracker link is left alone, and peers go to the base class. The rest is the HTTP case, where the
// piece is freed and the source may be restarted.
void CHttpDownLoadTask::DropPeer(CSocketBase* conn) {
  if (!conn) return;
  if (conn->Kind() == kKindFtpData) {
    EndFtpData(conn, IsContentComplete() != 0);
    return;
  }
  // When this is the last connection, the hash is asked for by URL before closing, to find other
  // ways to the file.
  if (conn->Kind() == kKindFtpControl) {
    if (ConnectionCount() == 1) AskHashByUrl();
    CloseFtpControl(conn);
    if (ConnectionCount() > 0 && completionFlag.load() == 0) RestartSourceOf(conn);
    return;
  }
  if (conn == TrackerLink()) return;
  if (conn->Kind() != kKindHttp) {
    CP2PTask::DropPeer(conn);
    return;
  }
  bool headerSeen = false;
  {
    Guard g(requestLock_);
    auto it = reads_.find(conn);
    // Read before the release below, which erases the entry.
    if (it != reads_.end()) headerSeen = it->second.headerSeen;
    ReleasePieceLocked(conn);
  }
  if (IsContentComplete() == 0 && ConnectionCount() == 1) AskHashByUrl();
  conn->Close();
  // A source that closed before answering is tried again by the next check, not at once.
  if (headerSeen && completionFlag.load() == 0 && IsContentComplete() == 0) RestartSourceOf(conn);
}

// Only frees what the connection held. The source stays on record, and OnTick starts the task
// again once no connection remains.
void CHttpDownLoadTask::OnConnectionFailed(CSocketBase* conn) {
  Guard g(requestLock_);
  ReleasePieceLocked(conn);
}

// Matters only to a read of unknown length, for which the end of the stream is the end of the
// file. Reads of known length are judged by their byte count in TakeKnownLength and return here at
// once.
void CHttpDownLoadTask::OnStreamEnd(const uint8_t* bytes, uint32_t length, CSocketBase* conn) {
  std::optional<WriteFault> unwritten;
  {
    Guard g(requestLock_);
    auto it = reads_.find(conn);
    if (it == reads_.end() || !it->second.unknownLength) return;
    if (length > 0 && !AppendUnknown(conn, bytes, length, &unwritten) && !unwritten) return;
    // Erased before the file is finished, so that no later data can be appended through this
    // connection.
    if (!unwritten) reads_.erase(conn);
  }
  if (unwritten) {
    OnSourceWriteFailed(*unwritten);
    DropPeer(conn);
    return;
  }
  FinishUnknownLength();
}

// The pieces are laid out only now that the size is known, and all are marked present because the
// bytes are already in the file. The total fits 32 bits because AppendUnknown refuses anything
// longer.
void CHttpDownLoadTask::FinishUnknownLength() {
  const auto total = static_cast<uint32_t>(unknownReceived_.load());
  {
    Guard g(TaskLock());
    if (!DataFiles().empty()) DataFiles().front()->SetSize(total);
  }
  CMetainfo* m = Metainfo();
  m->SizeFor(total);
  m->SetAllPieces();
  OnUrlComplete();
}

void CHttpDownLoadTask::OnUrlComplete() {
  int32_t expected = 0;
  // Several connections can see the last piece arrive; the exchange lets just one of them go on.
  // Setting the flag before PlaceFile also makes OnSourceData turn away data that comes in while
  // the file is being placed.
  if (!completionFlag.compare_exchange_strong(expected, 1)) return;
  // If the file cannot be placed, OnFileNotPlaced takes over, and the download is neither reported
  // as done nor saved as such here.
  if (const int error = PlaceFile(); error != 0) {
    OnFileNotPlaced(error);
    return;
  }
  EngineLog("task %u: %s downloaded", TaskNumber(), Path().c_str());
  CTaskMgr::Instance().ReportStatus(this, 0);
  // Comes after the flag is set, because SaveConfig uses it to mark a download's existing record
  // as a seed.
  SaveConfig();
  completedMark.store(3);
  // Seeding the finished file is the share manager's work; without one this is logged there.
  CTaskMgr::Instance().NotifyDownloadDone(this);
}

}  // namespace hawser
