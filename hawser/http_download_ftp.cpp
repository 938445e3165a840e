// The FTP side of an HTTP/FTP download: the command exchange on the control connection and the
// data connection that reads from a piece boundary.
#include <cstring>

#include "hawser/engine_utils.h"
#include "hawser/ftp_reply.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/peer_record.h"
#include "hawser/socket_base.h"
#include "hawser/url_texts.h"

namespace hawser {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Gives 0 without a connection or peer record. The address is the key under which ftpSources_
// keeps the URL parts of a source.
uint32_t AddressOf(CSocketBase* conn) {
  CPeerRecord* p = conn ? conn->PeerRecord() : nullptr;
  return p ? p->Address() : 0;
}

}  // namespace

// Resolves the host, keeps the URL parts under its address and opens the control connection; from
// there the server's replies drive the exchange in OnFtpReply. The parts are stored before the
// connection is created, because a control connection whose address has no entry is closed at its
// first final reply.
bool CHttpDownLoadTask::StartFtpSource(const std::string& source, SourceOrigin origin) {
  std::string url, referer;
  SplitSourceText(source, &url, &referer);
  auto parts = SplitFtpUrl(url);
  if (!parts) {
    EngineLog("task %u: %s is not a usable FTP URL", TaskNumber(), url.c_str());
    return false;
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  if (ParseUrl("ftp://" + parts->hostPort + "/", &addr, &port) != 0) {
    EngineLog("task %u: %s cannot be resolved", TaskNumber(), url.c_str());
    return false;
  }
  // Only the task's own source may be on a private address. A mirror or redirect target there is
  // skipped, and for a redirect HoldForPrivateTarget is told as well.
  if (origin != kOwnSource && IsPrivateAddress(addr)) {
    EngineLog("task %u: %s is on a private address and is skipped", TaskNumber(), url.c_str());
    if (origin == kRedirectTarget) HoldForPrivateTarget(url);
    return false;
  }
  {
    Guard g(requestLock_);
    ftpSources_[addr] = *parts;
  }
  auto conn = CTaskMgr::Instance().CreateConnection(
      kKindFtpControl, std::make_unique<CPeerRecord>(addr, port, 0, nullptr), this);
  if (!conn) return false;
  AddLiveConnection(conn);
  return true;
}

void CHttpDownLoadTask::StartFtpSourceLater(const std::string& source, SourceOrigin origin) {
  const uint32_t number = TaskNumber();
  // The job carries the task's number instead of a pointer, because the task may be gone when the
  // manager runs it; the lookup then gives null and nothing starts. The run state and completion
  // are tested then too, since both can change while the job waits.
  CTaskMgr::Instance().PostManagerJob([number, source, origin] {
    auto task = std::dynamic_pointer_cast<CHttpDownLoadTask>(CTaskMgr::Instance().FindTaskByNumber(number));
    // A start posted before the target refused bytes waits for the user's word like the rest.
    if (task && task->GetRunState() == kRunRunning && task->completionFlag.load() == 0 &&
        !task->sourcesHeld_.load())
      task->StartFtpSource(source, origin);
  });
}

// On false both the control connection and its data connection are already closed, so the caller
// has nothing left to clean up.
bool CHttpDownLoadTask::SendFtp(CSocketBase* control, const std::string& command) {
  if (control->Send(reinterpret_cast<const uint8_t*>(command.data()),
                    static_cast<uint32_t>(command.size())) == 0)
    return true;
  CloseFtpControl(control);
  return false;
}

// Closes a control connection together with its data connection, if there is one. Both map entries
// go under one lock, so no other holder of requestLock_ sees half a pair, and the piece being read
// is released. The sockets are closed after the lock is dropped.
void CHttpDownLoadTask::CloseFtpControl(CSocketBase* control) {
  CSocketBase* data = nullptr;
  {
    Guard g(requestLock_);
    auto it = ftpDataOf_.find(control);
    if (it != ftpDataOf_.end()) {
      data = it->second;
      ftpDataOf_.erase(it);
    }
    if (data) {
      ftpControlOf_.erase(data);
      ReleasePieceLocked(data);
    }
  }
  if (data) data->Close();
  control->Close();
}

// Ends a data connection and the control connection that belongs to it. A complete download goes
// to OnUrlComplete; otherwise the source starts again only if this connection brought bytes, the
// task is unfinished and a piece is left to pick.
void CHttpDownLoadTask::EndFtpData(CSocketBase* data, bool complete) {
  CSocketBase* control = nullptr;
  bool restart = false;
  {
    Guard g(requestLock_);
    auto r = reads_.find(data);
    // Taken before ReleasePieceLocked, so it does not depend on what that call does to the entry
    // in reads_.
    const bool gotBytes = r != reads_.end() && r->second.headerSeen;
    ReleasePieceLocked(data);
    auto it = ftpControlOf_.find(data);
    if (it != ftpControlOf_.end()) {
      control = it->second;
      ftpControlOf_.erase(it);
      ftpDataOf_.erase(control);
    }
    // A data connection that brought nothing waits for the task's next check.
    restart = !complete && gotBytes && completionFlag.load() == 0 && PickStart() >= 0;
  }
  data->Close();
  if (control) control->Close();
  if (complete) OnUrlComplete();
  if (restart && control) RestartSourceOf(control);
}

// Each final reply code alone decides the next command; no step is stored. The usual path is 220
// USER, 331 PASS, 230 PWD, 257 CWD, 250 TYPE, 200 SIZE, 213 PASV, then 227 opens the data
// connection. OnDataConnected sends REST, and its 350 leads to RETR. Codes without a case, such as
// 150 before a transfer, change nothing.
void CHttpDownLoadTask::OnFtpReply(CSocketBase* control, const uint8_t* bytes, uint32_t length) {
  const std::string_view line(reinterpret_cast<const char*>(bytes), length);
  const int code = FtpReplyCode(line);
  if (code == 0) return;  // a continuation line
  // A reply that crossed a pause on its way opens nothing more.
  if (GetRunState() != kRunRunning) {
    CloseFtpControl(control);
    return;
  }
  FtpUrlParts parts;
  {
    Guard g(requestLock_);
    auto it = ftpSources_.find(AddressOf(control));
    if (it == ftpSources_.end()) {
      control->Close();
      return;
    }
    // Copied, so the commands below are built and sent without holding requestLock_.
    parts = it->second;
  }
  CMetainfo* m = Metainfo();
  switch (code) {
    case 220:
      SendFtp(control, "USER " + parts.user + "\r\n");
      break;
    case 331:
      SendFtp(control, "PASS " + parts.password + "\r\n");
      break;
    case 230:
      SendFtp(control, "PWD\r\n");
      break;
    case 257:
      SendFtp(control, "CWD " + parts.directory + "\r\n");
      break;
    case 250:
      // Binary mode before SIZE: servers that count sizes by the transfer type refuse SIZE in
      // ASCII mode (550), which would end every download from them.
      SendFtp(control, "TYPE I\r\n");
      break;
    case 200:
      SendFtp(control, "SIZE " + parts.file + "\r\n");
      break;
    case 213: {
      const ContentLength size = FtpSizeReply(line);
      if (size.result != LengthResult::Valid) {
        EngineLog("task %u: an FTP size %s is refused", TaskNumber(),
                  size.result == LengthResult::TooLarge ? "of 4 GiB or more" : "that cannot be read");
        CloseFtpControl(control);
        break;
      }
      bool zero = false;
      {
        Guard g(requestLock_);
        // Only the first size learnt shapes the metainfo. Later sources must match it: with a file
        // of 1000 bytes, a server that reports 1001 is dropped below.
        if (m->PieceCount() == 0 && m->TotalLength() == 0) {
          m->SizeFor(size.value);
          zero = size.value == 0;
        }
      }
      if (size.value != m->TotalLength()) {
        EngineLog("task %u: the FTP size %u differs from the file's %u", TaskNumber(), size.value,
                  m->TotalLength());
        CloseFtpControl(control);
        break;
      }
      CreateDataFile(size.value);
      // An empty file has nothing to transfer, so the download completes here without a data
      // connection.
      if (zero) {
        CloseFtpControl(control);
        OnUrlComplete();
        break;
      }
      SendFtp(control, "PASV\r\n");
      break;
    }
    case 227: {
      auto port = PasvPort(line);
      if (!port) {
        EngineLog("task %u: a passive reply without a usable port", TaskNumber());
        break;
      }
      // The data connection goes to the server we talk to, whatever host the reply names.
      auto data = CTaskMgr::Instance().CreateConnection(
          kKindFtpData, std::make_unique<CPeerRecord>(AddressOf(control), htons(*port), 0, nullptr), this);
      if (!data) break;
      {
        Guard g(requestLock_);
        // The two maps mirror each other. OnDataConnected closes a data connection it cannot find
        // in ftpControlOf_, and the 226 case looks in ftpDataOf_ to see whether one is still at
        // work.
        ftpDataOf_[control] = data.get();
        ftpControlOf_[data.get()] = control;
      }
      AddLiveConnection(data);
      break;
    }
    case 350:
      SendFtp(control, "RETR " + parts.file + "\r\n");
      break;
    case 226:
      // The data connection's end finishes the piece work; the control connection is done.
      {
        Guard g(requestLock_);
        if (ftpDataOf_.count(control)) break;
      }
      control->Close();
      if (IsContentComplete()) OnUrlComplete();
      break;
    case 421:
      // 421 means the service is closing for now, so the same URL is queued again, while 530 and
      // 550 are refusals and start nothing.
      CloseFtpControl(control);
      StartFtpSourceLater(parts.url, kOwnSource);
      break;
    case 530:
    case 550:
      EngineLog("task %u: the FTP server refused: %.*s", TaskNumber(),
                static_cast<int>(std::min<size_t>(length, 200)), line.data());
      CloseFtpControl(control);
      break;
    default:
      break;
  }
}

// Picks the piece this connection will read, records it in reads_ and asks the server to start at
// its first byte. With a piece length of 262144, piece 3 sends "REST 786432".
void CHttpDownLoadTask::OnDataConnected(CSocketBase* data) {
  CMetainfo* m = Metainfo();
  CSocketBase* control = nullptr;
  int64_t position = 0;
  {
    Guard g(requestLock_);
    auto it = ftpControlOf_.find(data);
    if (it == ftpControlOf_.end()) {
      data->Close();
      return;
    }
    // A data connection that was under way when the task paused fetches nothing.
    if (GetRunState() != kRunRunning) {
      data->Close();
      return;
    }
    control = it->second;
    SourceRead& r = reads_[data];
    r = SourceRead();
    int32_t piece = 0;
    // Without pieces or a segment plan the read starts at piece 0 and ranged stays false.
    if (m->PieceCount() > 0 && !segments_.empty()) {
      piece = PickStart();
      if (piece < 0) {
        reads_.erase(data);
        // Null marks that no piece is left to fetch; the pair is looked up again and closed once
        // this lock is released.
        control = nullptr;
      } else {
        m->SetRequested(static_cast<uint32_t>(piece));
        SetSegmentFlag(static_cast<uint32_t>(piece));
        r.ranged = true;
      }
    }
    if (control) {
      r.piece = piece;
      // Widened before the multiplication, so the offset is worked out in 64 bits.
      r.position = int64_t(piece) * m->PieceLength();
      r.pieceSize = PieceBytes(static_cast<uint32_t>(piece));
      position = r.position;
    }
  }
  if (!control) {
    CSocketBase* c = nullptr;
    {
      Guard g(requestLock_);
      auto it = ftpControlOf_.find(data);
      if (it != ftpControlOf_.end()) c = it->second;
    }
    if (c) CloseFtpControl(c);
    return;
  }
  SendFtp(control, "REST " + std::to_string(position) + "\r\n");
}

}  // namespace hawser
