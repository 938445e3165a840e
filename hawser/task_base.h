#pragma once
// Base of every engine task: downloads, shares, the rendezvous task, HTTP/FTP and
// play-while-downloading tasks. The task manager owns tasks and drives them through
// the virtual operations below, in this slot order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/candidate_lists.h"

namespace hawser {

class CSocketBase;   // a connection (socket framework)
class CPeerRecord;   // a peer (peer bookkeeping)
class CPieceBuffer;  // blocks of a piece being downloaded
class CMetainfo;
class CDataFile;

// Kind byte + 20-byte SHA-1 info-hash.
struct InfoHashRecord {
  enum : uint8_t { kSingleFile = 1, kHttp = 3, kMultiFile = 9 };
  uint8_t kind = 0;
  uint8_t hash[20] = {};
};

enum TaskState : int32_t {
  kTaskDownload = 1,
  kTaskPlay = 2,
  kTaskHttp = 3,
  kTaskSeed = 5,
  kTaskRendezvous = 6,
};

enum RunState : int32_t {
  kRunStopped = 0,
  kRunRunning = 1,
  kRunPaused = 2,
};

// What the base needs of a connection. The socket framework installs the real one;
// until it does, every call fails safe (nothing sent, nothing open).
class ITaskLinkOps {
 public:
  virtual ~ITaskLinkOps() = default;
  virtual bool IsOpen(CSocketBase* c) = 0;
  virtual void Close(CSocketBase* c) = 0;
  // Queues bytes on the connection; 0 on success.
  virtual int Send(CSocketBase* c, const uint8_t* bytes, uint32_t length) = 0;
  virtual bool GreetingSent(CSocketBase* c) = 0;
  virtual int SendGreeting(CSocketBase* c) = 0;
  // Peer address for a status entry, network order. False when the connection has no peer record.
  virtual bool PeerAddress(CSocketBase* c, bool display, uint32_t& ip, uint16_t& port) = 0;
  // 1 for a peer that runs this program's own protocol.
  virtual int PeerKind(CSocketBase* c) = 0;
};
void SetTaskLinkOps(ITaskLinkOps* ops);
ITaskLinkOps& TaskLinkOps();

class CTaskBase {
 public:
  CTaskBase(int32_t state, std::string path);
  CTaskBase(const CTaskBase&) = delete;
  CTaskBase& operator=(const CTaskBase&) = delete;

  // slot 0
  virtual ~CTaskBase();
  // slots 1-24
  virtual void Resume() {}
  virtual void Pause();
  virtual void Stop();
  virtual void Shutdown() {}
  virtual void SaveConfig() {}
  virtual void ForgetConfig() {}
  virtual int Start() = 0;  // 0 success, -1 failure
  // Work of the start that may block (reading files, name lookups), called once before `Start`
  // by the adds without any lock held.
  virtual void PrepareStart() {}
  // The next `Start` lists the task paused, as the user left it: it tells no tracker or server
  // of itself until it is resumed.
  virtual void StartPaused() {}
  virtual uint32_t KeepAliveInterval() { return 50000; }
  virtual void Hook(intptr_t) {}
  virtual void PublishNow() {}
  virtual void DeleteFiles() {}
  virtual void DeleteCopy() {}
  virtual int ConnectMore() { return 0; }
  virtual int ConnectFew() { return 0; }
  virtual void RetryRequest(CSocketBase*) {}
  virtual int OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) = 0;
  virtual void DropPeer(CSocketBase*) {}
  virtual int SendBitfield(CSocketBase* conn);
  virtual int OnHandshake(const uint8_t* bytes, uint32_t length, CSocketBase* conn);
  // `record` holds `capacity` bytes (at least status::kSize); the wanted peer count is read at
  // status::kPeerCount (engine_records.h).
  virtual int StatusWithPeers(uint8_t* record, uint32_t capacity) { return 0; }
  virtual int Status(uint8_t* record, uint32_t capacity) { return 0; }
  virtual void OnTick() {}
  virtual int32_t DownloadRate() { return 0; }
  virtual int32_t UploadRate();

  // Notices from the task's connections, outside the slot table; the transfer tasks take them.
  virtual void OnConnectionFailed(CSocketBase*) {}
  virtual void OnHttpHandShake(CSocketBase*) {}
  virtual void OnDataConnected(CSocketBase*) {}
  virtual void OnStreamEnd(const uint8_t*, uint32_t, CSocketBase*) {}
  // True for a URL download of `url`, as a command gives it or as the settings file keeps it.
  virtual bool FetchesUrl(const std::string&) const { return false; }

  // Connection bookkeeping.
  void AddConnection(CSocketBase* conn);
  // A closing connection leaves its task's list, or stops being the tracker link.
  void RemoveConnection(CSocketBase* conn);
  void RemoveClosedConnections();
  size_t ConnectionCount();
  bool HasConnection(CSocketBase* conn);
  // True when `pred` holds for one of the connections (asked under the connections lock).
  bool AnyConnection(const std::function<bool(CSocketBase*)>& pred);

  // Common values.
  uint32_t TaskNumber() const { return taskNumber_; }
  int32_t State() const { return state_.load(); }
  void SetState(int32_t s) { state_.store(s); }
  int32_t GetRunState() const { return runState_.load(); }
  void SetRunState(int32_t s) { runState_.store(s); }
  const std::string& Path() const { return path_; }
  CMetainfo* Metainfo() const { return metainfo_.get(); }
  void SetMetainfo(std::unique_ptr<CMetainfo> m);
  bool HasInfoHash() const { return hasInfoHash_; }
  const InfoHashRecord& InfoHash() const { return infoHash_; }
  void SetInfoHash(const InfoHashRecord& r) {
    infoHash_ = r;
    hasInfoHash_ = true;
  }
  bool HasSecondInfoHash() const { return hasInfoHash2_; }
  const InfoHashRecord& SecondInfoHash() const { return infoHash2_; }
  void SetSecondInfoHash(const InfoHashRecord& r) {
    infoHash2_ = r;
    hasInfoHash2_ = true;
  }
  // True when either info-hash record carries this hash.
  bool MatchesInfoHash(const uint8_t hash[20]) const;
  // 1 when the metainfo says the content is complete.
  int IsContentComplete() const;
  // Status kind text: "upload", "finished", "download" or "http".
  const char* StatusKind() const;
  // Settings kind of a download: "download" for the engine's own tracker, else "btdownload".
  const char* DownloadKind() const;
  uint32_t SettingsWrites() const { return settingsWrites_.load(); }
  // The errno value of the write that made the task stop fetching (its target takes no bytes:
  // a read-only or full disk); 0 while it fetches.
  int UnwritableCause() const { return unwritableCause_.load(); }

  // Peers found by announces and the rendezvous server, not yet connected.
  CCandidateLists& Candidates() { return candidates_; }

  CSocketBase* TrackerLink() const { return trackerLink_.load(); }
  void SetTrackerLink(CSocketBase* c) { trackerLink_.store(c); }

  // The data files; replaced only under the task lock (`TaskLock`).
  std::vector<std::unique_ptr<CDataFile>>& DataFiles() { return dataFiles_; }
  std::recursive_mutex& TaskLock() { return taskLock_; }
  // Builds one data file per metainfo file entry under the task's path.
  void BuildDataFiles();
  void CloseDataFiles();

  // Completion flag, read and changed atomically.
  std::atomic<int32_t> completionFlag{0};
  std::atomic<int32_t> useCount{0};
  std::atomic<int32_t> published{0};
  std::atomic<int32_t> completedMark{0};

 protected:
  // Fills a status record (641 bytes, then peer entries when `withPeers`); the type word is
  // set to 1, which list queries overwrite with 0. A share names
  // itself by its only file and reports real peer addresses; a download by its path.
  int FillStatusRecord(uint8_t* record, uint32_t capacity, bool withPeers, bool shareNames);
  int SendMessage(CSocketBase* conn, uint8_t id, const uint8_t* payload, uint32_t length);
  // The task's record in the settings file, as downloads keep it (their `SaveConfig` and
  // `ForgetConfig`); both write the file. Nothing happens for an empty path.
  void SaveSettingsRecord();
  void ForgetSettingsRecord();
  void CloseAllConnections();

  std::atomic<CSocketBase*> trackerLink_{nullptr};
  InfoHashRecord infoHash_;
  bool hasInfoHash_ = false;
  InfoHashRecord infoHash2_;
  bool hasInfoHash2_ = false;
  std::vector<std::unique_ptr<CDataFile>> dataFiles_;
  std::unique_ptr<CMetainfo> metainfo_;
  std::recursive_mutex taskLock_;
  std::list<CSocketBase*> connections_;
  std::atomic<int32_t> runState_{kRunStopped};
  std::map<uint32_t, std::shared_ptr<CPieceBuffer>> pieceBuffers_;
  CCandidateLists candidates_;
  std::recursive_mutex requestLock_;
  std::recursive_mutex connectionsLock_;
  uint32_t taskNumber_;
  std::atomic<uint32_t> settingsWrites_{0};
  std::atomic<uint64_t> pieceBytesReceived_{0};
  std::atomic<uint64_t> blockBytesAccepted_{0};
  uint32_t idlePasses_ = 0;
  std::atomic<int32_t> queuedUploads_{0};
  std::string path_;
  uint32_t tickCount_ = 0;
  std::atomic<int32_t> state_;
  std::atomic<int> unwritableCause_{0};
};

}  // namespace hawser
