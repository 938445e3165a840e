#pragma once
// A download of one file named by an http:// or ftp:// URL, in pieces over several source
// connections, that becomes a seeding task once it has finished.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hawser/http_response.h"
#include "hawser/p2p_task.h"
#include "hawser/task_manager.h"
#include "hawser/url_texts.h"

namespace hawser {

// Makes the task manager build HTTP/FTP downloads.
void RegisterUrlTaskFactory();

// Answers of the rendezvous server about URLs.
enum : int { kMsgMirrorList = 0x1014, kMsgHashByUrl = 0x1015, kMsgHashByUrlAndSize = 0x6015 };

class CHttpDownLoadTask : public CP2PTask {
 public:
  static constexpr int kMaxRedirects = 10;
  static constexpr uint32_t kMaxRequest = 8192;
  static constexpr uint32_t kFinishWaitMs = 10000;

  explicit CHttpDownLoadTask(const UrlTaskArgs& args);
  ~CHttpDownLoadTask() override;

  int Start() override;
  void Resume() override;
  void Pause() override;
  void Stop() override;
  void SaveConfig() override;
  int OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) override;
  void DropPeer(CSocketBase* conn) override;
  void OnConnectionFailed(CSocketBase* conn) override;
  void OnTick() override;
  void OnHttpHandShake(CSocketBase* conn) override;
  void OnStreamEnd(const uint8_t* bytes, uint32_t length, CSocketBase* conn) override;
  void OnDataConnected(CSocketBase* conn) override;
  void OnComplete() override { OnUrlComplete(); }
  // Peers of the same content fill in behind the source connections, from segment starts
  // backwards; this task announces nothing to them.
  int32_t PickFreshPiece(const CPeerRecord& peer) override;
  void AnnounceHave(uint32_t) override {}
  // The hook for a connection that has nothing to fetch (a web page, a URL without a path): asks
  // for the info-hash by URL when it is the task's only connection, then closes it.
  void Hook(intptr_t conn) override;
  // After completion, on a pool thread: 0 the task now seeds, 1 a torrent file went on to a new
  // task, -1 the task is retired (the file stays).
  int VerifyForSeeding() override { return FinishDownload(); }
  int FinishDownload();

  // Requests to the rendezvous server.
  void QueryMirrors();
  void AskHashByUrl();
  void AskHashByUrlAndSize(uint32_t total);
  // Over the task's own UDP link to the server; kind 1 once seeding, 0 while repeated.
  void ReportUrl(uint8_t kind);

  const std::string& TaskUrl() const { return taskUrl_; }
  bool FetchesUrl(const std::string& url) const override { return url == url_ || TaskUrlOf(url) == taskUrl_; }
  uint32_t SegmentCount() const { return segmentCount_; }
  std::vector<std::string> Mirrors();
  bool UrlReported() const { return urlReported_.load(); }
  bool SourceWithoutRanges(uint32_t address);
  // Completes the download once (the partial file becomes the final one).
  void OnUrlComplete();
  // The request an HTTP connection sends; empty when it would be over kMaxRequest bytes.
  static std::string BuildRequest(const std::string& host, const std::string& path, int64_t rangeFrom,
                                  const std::string& referer, const std::string& cookie);

 private:
  struct HttpSource {
    std::string url, referer;
    int redirects = 0;
    bool noRanges = false;
  };
  // What one source connection is reading.
  struct SourceRead {
    int64_t position = -1;
    int32_t piece = -1;
    uint32_t pieceSize = 0;
    std::vector<uint8_t> buffer;
    bool ranged = false, headerSeen = false, skipPresent = false, unknownLength = false;
    std::unique_ptr<ChunkedDecoder> chunked;
  };

  // Starts a connection to the source (a URL, maybe '|' and a referring page); `redirects`
  // counts the redirects that led to it. Looks the host up: never on a dispatcher thread.
  bool StartHttpSource(const std::string& source, int redirects);
  // The same, queued for the manager thread.
  void StartHttpSourceLater(const std::string& source, int redirects);
  void RestartSourceOf(CSocketBase* conn);
  // Where an FTP source came from: one the user did not name (a mirror, a redirect's target) is
  // skipped on a private address, and a redirect there holds the task.
  enum SourceOrigin { kOwnSource, kMirror, kRedirectTarget };
  // FTP: a control connection that logs in, changes to the file's folder, asks for its size and
  // fetches it over a passive data connection from a piece boundary.
  bool StartFtpSource(const std::string& source, SourceOrigin origin);
  void StartFtpSourceLater(const std::string& source, SourceOrigin origin);
  // A redirect led to this machine or the local network: the host hears it once, and the task's
  // checks ask nothing more until the user resumes it.
  void HoldForPrivateTarget(const std::string& url);
  void OnFtpReply(CSocketBase* control, const uint8_t* line, uint32_t length);
  bool SendFtp(CSocketBase* control, const std::string& command);
  // A data connection has ended: it and its control connection close, and the source starts
  // again when there is more to fetch.
  void EndFtpData(CSocketBase* data, bool complete);
  void CloseFtpControl(CSocketBase* control);
  void OnHttpHeaders(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnHttpRedirect(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnSourceData(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  // Under the request lock: assembles pieces; true when the connection should end. Bytes the
  // file did not take leave their cause in `unwritten`: the caller tells the host and drops the
  // connection once the lock is released.
  bool TakeKnownLength(CSocketBase* conn, SourceRead& r, const uint8_t* bytes, uint32_t length,
                       bool* complete, std::optional<WriteFault>* unwritten);
  bool AppendUnknown(CSocketBase* conn, const uint8_t* bytes, uint32_t length,
                     std::optional<WriteFault>* unwritten);
  // Outside the request lock: the host hears why bytes were not written; the sources are held.
  void OnSourceWriteFailed(const WriteFault& fault);
  void ReleasePieceLocked(CSocketBase* conn);
  void CreateDataFile(uint32_t size);
  int32_t PickStart();
  uint32_t PieceBytes(uint32_t piece);
  void SetSegmentFlag(uint32_t piece);
  // Writes source bytes at `offset` of the task's file: the count written, 0 when nothing was
  // (the task stopped), -1 on a failure; the cause of a failure, or of nothing written, in `fault`.
  int64_t WriteSourceBytes(uint32_t offset, const uint8_t* bytes, uint32_t length, WriteFault* fault);
  void EndConnection(CSocketBase* conn);
  // A body of unknown length has ended as it should: the file is as long as what came.
  void FinishUnknownLength();
  bool TakesUncheckedPieces() override { return State() == kTaskHttp; }
  void OnHashByUrl(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnHashByUrlAndSize(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnMirrorList(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnUrlReportReply(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  // A connection a rendezvous reply came on is done; the task's link is forgotten as such.
  void CloseReplyLink(CSocketBase* conn);
  void TakeServerHash(const uint8_t hash[20]);
  // A torrent file downloaded by URL goes on to a peer-to-peer task of its own.
  int HandOnTorrent(const std::string& base);
  // Waits until the task has no connection; false after the finish wait.
  bool WaitForConnectionsToGo();
  // The finished file takes its final name: 0, or why it could not (an errno value).
  int PlaceFile();
  // The download has not finished after all; the user is told why.
  void OnFileNotPlaced(int error);
  // Removes the settings record a remembered download of this link left, for a link refused.
  void ForgetOwnRecord();

  std::string url_, taskUrl_, referer_, cookie_, fourth_;
  uint8_t segmentCount_ = 0, segmentCursor_ = 0;
  std::vector<uint8_t> segments_;
  int32_t firstRangedPiece_ = -1;
  std::map<uint32_t, HttpSource> httpSources_;
  std::map<CSocketBase*, SourceRead> reads_;
  std::map<uint32_t, FtpUrlParts> ftpSources_;
  // Control connection to its data connection (none yet: nullptr), and back.
  std::map<CSocketBase*, CSocketBase*> ftpDataOf_, ftpControlOf_;
  // A write failed: ended sources wait for the task's next check instead of starting again at
  // once, which would fetch the same bytes to the same refusal many times a second.
  std::atomic<bool> sourcesHeld_{false};
  std::atomic<bool> urlReported_{false};
  std::atomic<uint64_t> unknownReceived_{0};
  std::atomic<bool> mirrorsWanted_{false};
  std::atomic<bool> hashAsked_{false};          // the info-hash was asked for by URL and length
  std::atomic<bool> privateUrlNoticed_{false};  // the host heard that the URL cannot be used
  std::atomic<bool> privateTargetHeld_{false};  // a redirect led to a private address
  std::atomic<bool> startedOnce_{false};        // a start has gone through: the task is listed
  std::atomic<bool> startPaused_{false};        // the first start only lists the task, paused
  std::atomic<bool> userPaused_{false};         // the user's pause, kept in the record; a failed
                                                // write's wait is not one

  std::vector<std::string> mirrors_;  // under the request lock
};

}  // namespace hawser
