// What an HTTP/FTP download asks the rendezvous server and how it takes the answers: the
// info-hash its URL is known under, further sources of the same file, and, once it seeds, the
// report that its URL gives that content.
#include <cstring>

#include "hawser/engine_random.h"
#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/mirror_list.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/seed_task.h"
#include "hawser/settings_file.h"
#include "hawser/socket_base.h"

namespace hawser {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Files this short are neither seeded nor reported.
constexpr uint32_t kReportMinLength = 131072;

// A missing hook counts as not logged in, and the queries below then send nothing.
bool LoggedIn() { return P2PHooks().loggedIn && P2PHooks().loggedIn(); }

// The pointer borrows the string's memory, which is why callers keep the id in a local variable
// until the message is built.
const uint8_t* IdBytes(const std::string& id) { return reinterpret_cast<const uint8_t*>(id.data()); }

// Works on a copy, because the hook changes the bytes in place. A failed hook gives an empty
// vector; without a hook the bytes pass unchanged.
std::vector<uint8_t> Unscrambled(const uint8_t* bytes, uint32_t length) {
  std::vector<uint8_t> m(bytes, bytes + length);
  if (P2PHooks().unscramble && !P2PHooks().unscramble(m)) m.clear();
  return m;
}

}  // namespace

// Mirrors are looked up by info-hash, so this does nothing until one is known; the two hash
// queries below run only while it is not.
void CHttpDownLoadTask::QueryMirrors() {
  if (!LoggedIn() || !HasInfoHash()) return;
  const std::string id = EnginePeerId();
  const auto number = uint16_t(TaskNumber());
  auto m = BuildMirrorQuery(number, IdBytes(id), InfoHash().hash, EngineRandomPort());
  CTaskMgr::Instance().QueueRendezvousMessage(m.data(), uint32_t(m.size()), number);
}

void CHttpDownLoadTask::AskHashByUrl() {
  if (!LoggedIn() || HasInfoHash()) return;
  const std::string id = EnginePeerId();
  const auto number = uint16_t(TaskNumber());
  auto m = BuildUrlHashQuery(number, IdBytes(id), taskUrl_);
  if (m.empty()) return;
  CTaskMgr::Instance().QueueRendezvousMessage(m.data(), uint32_t(m.size()), number);
}

void CHttpDownLoadTask::AskHashByUrlAndSize(uint32_t total) {
  if (!LoggedIn() || HasInfoHash()) return;
  const std::string id = EnginePeerId();
  const auto number = uint16_t(TaskNumber());
  auto m = BuildUrlHashSizeQuery(number, IdBytes(id), total, taskUrl_, EngineRandomPort());
  if (m.empty()) return;
  // Set only once a message has been built, so the early returns leave it as it was.
  hashAsked_.store(true);
  CTaskMgr::Instance().QueueRendezvousMessage(m.data(), uint32_t(m.size()), number);
}

void CHttpDownLoadTask::ReportUrl(uint8_t kind) {
  CMetainfo* m = Metainfo();
  // A length of exactly 131072 is still reported; 131071 is not.
  if (!HasInfoHash() || !m || m->TotalLength() < kReportMinLength) return;
  std::string url = taskUrl_;
  if (url.rfind("http://", 0) == 0) url += "|" + referer_;
  const std::string id = EnginePeerId();
  auto msg =
      BuildUrlReport(IdBytes(id), kind, InfoHash().hash, m->TotalLength(), fourth_, url, EngineRandomPort());
  if (msg.empty()) {
    EngineLog("task %u: the URL is too long to be reported", TaskNumber());
    return;
  }
  CSocketBase* link = TrackerLink();
  // An open link is used again; otherwise a new one is made and becomes the task's tracker link.
  if (!link || !link->IsOpen()) {
    auto made = TrackerConnection(this);
    if (!made) {
      EngineLog("task %u: no link to the rendezvous server; the URL is reported later", TaskNumber());
      return;
    }
    SetTrackerLink(made.get());
    link = made.get();
  }
  // Remembered by the link and sent again until the server answers.
  link->Send(msg.data(), uint32_t(msg.size()), 1);
}

// The value is a connection pointer passed as an integer. The count is read before that connection
// is ended, so 1 includes it: the server is asked for the hash when the last one is about to go.
void CHttpDownLoadTask::Hook(intptr_t value) {
  auto* conn = reinterpret_cast<CSocketBase*>(value);
  if (ConnectionCount() == 1) AskHashByUrl();
  if (conn) EndConnection(conn);
}

void CHttpDownLoadTask::CloseReplyLink(CSocketBase* conn) {
  if (!conn) return;
  CSocketBase* link = conn;
  // Clears trackerLink_ only while it still names this connection, so a newer link stays in place.
  // The exchange overwrites link when it fails, hence the separate variable; conn is still the one
  // to close.
  trackerLink_.compare_exchange_strong(link, nullptr);
  conn->Close();
}

void CHttpDownLoadTask::TakeServerHash(const uint8_t hash[20]) {
  InfoHashRecord r;
  r.kind = InfoHashRecord::kHttp;
  std::memcpy(r.hash, hash, 20);
  SetInfoHash(r);
}

// A non-zero result brings no hash, and the task goes on without one. Otherwise the hash is stored
// first, because QueryMirrors needs it, and saved with the settings at the end.
void CHttpDownLoadTask::OnHashByUrl(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const HashReply r = ReadHashReply(bytes, length, 26);
  if (!r.valid) return;
  if (r.result != 0) {
    if (conn) conn->Close();
    return;
  }
  TakeServerHash(r.hash);
  // Answers come over the rendezvous link, which no longer names a connection: the mirrors are
  // asked for whenever the task has fewer than two.
  if (ConnectionCount() < 2) {
    QueryMirrors();
  } else if (conn) {
    conn->Close();
  }
  SaveConfig();
}

// Follows the steps of OnHashByUrl, but unscrambles the bytes first and closes through
// CloseReplyLink, so trackerLink_ does not go on naming a closed connection.
void CHttpDownLoadTask::OnHashByUrlAndSize(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const std::vector<uint8_t> m = Unscrambled(bytes, length);
  const HashReply r = ReadHashReply(m.data(), m.size(), 6);
  if (!r.valid) return;
  if (r.result != 0) {
    CloseReplyLink(conn);
    return;
  }
  TakeServerHash(r.hash);
  if (ConnectionCount() < 2) {
    QueryMirrors();
  } else {
    CloseReplyLink(conn);
  }
  SaveConfig();
}

void CHttpDownLoadTask::OnMirrorList(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const std::vector<uint8_t> m = Unscrambled(bytes, length);
  const MirrorReply reply = ReadMirrorReply(m.data(), m.size());
  // A result of 1 changes nothing and leaves the link open; other non-zero results close it.
  if (!reply.valid || reply.result == 1) return;
  if (reply.result != 0) {
    CloseReplyLink(conn);
    return;
  }
  std::vector<std::string> sources;
  {
    Guard g(requestLock_);
    MergeMirrors(mirrors_, reply.entries, taskUrl_);
    // A list may span several messages. Each is merged into mirrors_, but only one with the end
    // mark 0xFF goes on to plan segments and start sources.
    if (reply.endMark != 0xFF) return;
    CMetainfo* meta = Metainfo();
    // The segments are laid out once; a later list adds sources but keeps the plan the running
    // reads depend on.
    if (segments_.empty()) {
      segmentCount_ = uint8_t(SegmentCountForMirrors(mirrors_.size(), meta->PieceCount()));
      segmentCursor_ = segmentCount_;
      segments_.assign(segmentCount_, 0);
      // The connections already reading keep their segments.
      for (const auto& [c, read] : reads_)
        if (read.piece >= 0 && meta->PieceCount() > 0) SetSegmentFlag(uint32_t(read.piece));
    }
    FillMirrors(mirrors_, segmentCount_, taskUrl_, referer_);
    // Copied so that the starts below run without requestLock_.
    sources = mirrors_;
  }
  for (const std::string& s : sources) {
    if (s.rfind("http", 0) == 0) {
      StartHttpSourceLater(s, 0);
    } else if (s.rfind("ftp", 0) == 0) {
      StartFtpSourceLater(s, kMirror);
    }
  }
  if (ConnectionCount() < 2 && HasInfoHash() && LoggedIn() && P2PHooks().peerQuery)
    P2PHooks().peerQuery(*this, 0);
}

void CHttpDownLoadTask::OnUrlReportReply(CSocketBase* conn, const uint8_t* bytes, uint32_t length) {
  const std::vector<uint8_t> m = Unscrambled(bytes, length);
  // Byte 26 is the result, and both 0 and 10 count as accepted. The size test also covers the
  // empty vector of a failed unscrambling; the link is closed in either case.
  if (m.size() > 26 && (m[26] == 0 || m[26] == 10)) {
    CSettingsFile& cfg = CSettingsFile::Instance();
    {
      Guard g(cfg.Lock());
      // The record belongs to the settings file, so its pointer is used only under that file's
      // lock.
      if (TaskConfigRecord* rec = cfg.FindByPath(Path(), 0)) rec->SetPublished(1);
    }
    cfg.RequestWrite();
    cfg.Write();
    urlReported_.store(true);
  }
  CloseReplyLink(conn);
}

// Returns a copy made under the lock, so the caller can walk it while new answers are merged.
std::vector<std::string> CHttpDownLoadTask::Mirrors() {
  Guard g(requestLock_);
  return mirrors_;
}

}  // namespace hawser
