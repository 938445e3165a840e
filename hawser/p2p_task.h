#pragma once
// A download of one content by its info-hash from peers: the engine's own protocol with peers
// of its own client, the standard one with other peers. Serves pieces to own-client peers only.
// Locks: the request lock guards peer records and piece buffers and is taken before the
// connections lock; the candidate lists carry their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hawser/metainfo.h"
#include "hawser/rate_meter.h"
#include "hawser/task_base.h"

namespace hawser {

class CP2PTask;

// What a download asks of the rendezvous side. Each is optional: a missing one is a
// rendezvous server that is not there.
struct P2PRendezvousHooks {
  std::function<bool()> loggedIn;
  std::function<void(CP2PTask& task, uint8_t page)> peerQuery;
  // The same query sent over the task's UDP link to the server, which answers over it.
  std::function<void(CP2PTask& task, uint8_t page, CSocketBase* link)> peerQueryOver;
  // Event 1 first block accepted, 3 stopped, 4 completed.
  std::function<void(CP2PTask& task, int event)> taskEvent;
  std::function<void(CP2PTask& task)> publish;
  // The server's messages to a task arrive scrambled; this restores one in place.
  std::function<bool(std::vector<uint8_t>& message)> unscramble;
  // This engine's public IPv4 address as the server saw it (network order), 0 unknown.
  std::function<uint32_t()> publicAddress;
};
P2PRendezvousHooks& P2PHooks();

// The notice of a piece that found no room on the disk.
constexpr const char* kDiskFullText = "磁盘空间不足";
constexpr const char* kDiskFullCaption = "请清理磁盘释放空间";

// Random numbers for the choice of pieces; tests install a fixed sequence.
using PieceRandom = uint32_t (*)();
void SetPieceRandom(PieceRandom random);  // nullptr restores the engine's generator

// The key of a download's files in the Data folder: its target path with the separators and
// the drive colon made plain.
std::string TaskKeyOf(const std::string& path);

// Makes the task manager build peer-to-peer downloads (by metainfo copy and by info-hash).
void RegisterP2PTaskFactories();

class CP2PTask : public CTaskBase {
 public:
  // Construction by info-hash (kind 1): the metainfo comes from the first own peer that has it.
  CP2PTask(const uint8_t hash[20], std::string path);
  // From a metainfo copy already in the Data folder under `key`.
  CP2PTask(std::string key, std::string path);
  ~CP2PTask() override;

  // Loads the metainfo copy and looks its trackers up: slow work, done before the add takes its
  // lock; `Start` then uses what it found.
  void PrepareStart() override;
  void StartPaused() override { startPaused_.store(true); }
  int Start() override;
  void Resume() override;
  // Kept in the task's record, so that a paused download stays paused across a restart.
  void Pause() override;
  void Stop() override;
  void SaveConfig() override { SaveSettingsRecord(); }
  void ForgetConfig() override { ForgetSettingsRecord(); }
  void DeleteFiles() override;
  int ConnectMore() override;
  int ConnectFew() override;
  void RetryRequest(CSocketBase* conn) override;
  int OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) override;
  int OnHandshake(const uint8_t* bytes, uint32_t length, CSocketBase* conn) override;
  void DropPeer(CSocketBase* conn) override;
  void OnConnectionFailed(CSocketBase* conn) override;
  int StatusWithPeers(uint8_t* record, uint32_t capacity) override {
    return FillStatusRecord(record, capacity, true, false);
  }
  int Status(uint8_t* record, uint32_t capacity) override {
    return FillStatusRecord(record, capacity, false, false);
  }
  void OnTick() override;
  int32_t DownloadRate() override;

  // ---- downloading ----
  // Asks the connection's peer for its next block (the request lock is taken).
  void RequestNext(CSocketBase* conn);
  // The request out on `conn` once more: its answer may have come while the task was paused,
  // when every message goes unread.
  void RequestAgain(CSocketBase* conn);
  virtual int32_t PickFreshPiece(const CPeerRecord& peer);
  int32_t PickSharedPiece(const CPeerRecord& peer, int32_t first);
  virtual void AnnounceHave(uint32_t piece);
  virtual void OnComplete();
  // After completion, on a pool thread: 0 kept as a share, -1 content damaged, 1 the file
  // leaves the download to be shared anew.
  virtual int VerifyForSeeding();
  void ReportEvent(int event);

  // ---- discovery ----
  void Publish();
  // Opens links to up to `count` candidates of list B; returns how many were opened.
  int ConnectCandidates(size_t count);
  size_t CandidateCount() { return candidates_.Count(); }
  // Connections with a block request outstanding.
  size_t RequestingPeers();
  bool IsKnownPeer(uint32_t address, uint16_t port);
  bool IsKnownPeerId(const uint8_t id[20]);
  // Closes the peer's connection, or takes it out of list B when it is not connected.
  void DropPeerById(const uint8_t id[20]);

  // A new connection joins the list; one that already failed (its close found nothing to
  // remove) must not stay behind in it.
  void AddLiveConnection(const std::shared_ptr<CSocketBase>& conn);

  // ---- figures ----
  uint32_t AcceptedBlocks() const { return acceptedBlocks_.load(); }
  uint64_t BytesReceivedInPieces() const { return pieceBytesReceived_.load(); }
  uint64_t BytesAccepted() const { return blockBytesAccepted_.load(); }
  int32_t QueuedUploads() const { return queuedUploads_.load(); }
  // The page value of the last peer list (0xFF: none further) and how many lists arrived.
  uint8_t LastPage() const { return lastPage_.load(); }
  uint32_t PeerListRounds() const { return peerListRounds_.load(); }
  size_t PieceBuffersInUse();

 protected:
  int OnPiece(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  int ServeRequest(CSocketBase* conn, const uint8_t* bytes, uint32_t length, int deferred);
  void OnMetainfoRequest(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnMetainfoFromPeer(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnBitfield(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnHave(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnAnnounceRedirect(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnAnnouncePeers(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnPeerList(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void OnPublishReply(CSocketBase* conn, const uint8_t* bytes, uint32_t length);
  void Reannounce();
  // A new announce, or for the own tracker a new peer query when logged in.
  void AskForPeersAgain();
  void IdlePeerPass();

  // Under the request lock.
  virtual void RequestNextLocked(CSocketBase* conn);
  // The connection's peer when the task may ask it for a block now; a peer that chokes us is
  // set idle (nullptr).
  CPeerRecord* RequestablePeerLocked(CSocketBase* conn);
  int SendRequestLocked(CSocketBase* conn, CPeerRecord& peer, uint32_t piece, uint32_t block);
  void ReleaseCurrentBlockLocked(CPeerRecord& peer);
  CPieceBuffer* BufferOf(uint32_t piece);
  // The block bookkeeping of `piece`, made when missing.
  CPieceBuffer& BufferFor(uint32_t piece);
  // Whether a piece's bytes are wanted once it is written (copied under the request lock), and
  // the call with them afterwards, outside the lock, before the next piece of this peer's is
  // asked for.
  virtual bool WantsWrittenPieces() const { return false; }
  // A task whose metainfo has no piece hashes yet takes whole pieces from peers unchecked.
  virtual bool TakesUncheckedPieces() { return false; }
  virtual void OnPieceWritten(uint32_t piece, const std::vector<uint8_t>& bytes) {}
  // Why bytes could not be written: the errno value (0 when no write failed, as when the task
  // stopped meanwhile) and the file.
  struct WriteFault {
    int error = 0;
    std::string path;
  };
  // Bytes were not written: the task stops fetching until the user resumes it or, for a full
  // disk, until there is room again; the host hears the cause once (a full disk as such).
  void OnWriteFailed(const WriteFault& fault);
  // Takes up fetching again when the disk that was full has room for a piece; true when it did.
  bool FetchWhenRoomReturns();
  // Takes up fetching after a refused write, on the user's word; true when it had stopped.
  bool FetchAgainOnResume();
  uint32_t PieceSizeOf(uint32_t piece);
  // Puts `m` in place of the metainfo, with the task's meters.
  void ReplaceMetainfo(std::unique_ptr<CMetainfo> m);
  bool ReadPiece(uint32_t piece, CPieceBuffer& buffer);
  // Bytes of the content at `offset` through the data files; false unless all were read.
  bool ReadContent(uint64_t offset, uint8_t* out, uint32_t length);

 private:
  // Writes a verified piece through the data files: 0, or -1 with the cause in `fault`.
  int WritePiece(uint32_t piece, const CPieceBuffer& buffer, WriteFault* fault);
  // Walks the data files over the `size` bytes of `piece`: `span` gets each file, the offset in
  // it, the offset in the piece and the byte count. False when a span fails or the piece runs
  // past the last file.
  bool ForEachFileSpan(
      uint32_t piece, uint32_t size,
      const std::function<bool(CDataFile& file, uint32_t at, uint32_t offset, uint32_t n)>& span);
  // Connections of the task that are open, under the connections lock.
  std::vector<CSocketBase*> OpenConnections();
  // A refused start: the cause logged and told to the host, and the metainfo copy and piece
  // state deleted unless another task uses them. Returns -1.
  int RefuseStart(MetainfoFault fault);
  // Makes the links to the trackers (announces, the own tracker's UDP link) and asks the
  // rendezvous server for peers; false when no tracker can be reached.
  bool ConnectTrackers(const std::map<std::string, TrackerEntry>& trackers);
  // The messages a paused download still takes in.
  static bool HeardWhilePaused(int type);
  // Clears the pieces whose bytes the partial files no longer hold (a file deleted or cut short).
  void ForgetPiecesNotOnDisk();
  // Drops peers whose bitfield, stored before the metainfo, does not fit it.
  void CheckStoredBitfields();
  void SendToPeer(CSocketBase* conn, const std::vector<uint8_t>& message);

  // The metainfo's meters, shown in the task's status.
  CRateMeter downloadMeter_, uploadMeter_;
  bool byHash_;
  std::atomic<uint32_t> acceptedBlocks_{0};
  std::atomic<uint8_t> lastPage_{0};
  std::atomic<uint32_t> peerListRounds_{0};
  std::atomic<int> writeFaultShown_{0};  // the cause the host was told of last
  // Set before a start that lists the task paused; `trackersDue_` while a task started so has
  // not yet told its trackers of itself.
  std::atomic<bool> startPaused_{false}, trackersDue_{false};
  // Found by PrepareStart for the Start that follows.
  bool prepared_ = false;
  int preparedLoad_ = -1;
  std::map<std::string, TrackerEntry> preparedTrackers_;
};

}  // namespace hawser
