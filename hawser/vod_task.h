#pragma once
// Play while downloading: a download by info-hash into a fixed temporary file that fetches
// its pieces in playing order (the header, then the index, then onward from how far the media
// can be played), reads the media's header and index as they arrive, and tells a local player
// over the control port how far it can play. One class per media format.
// Locks: the request lock (of the download) guards the request counts; the media keeps its
// own lock for its tables; header and index are read by one piece handler at a time.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hawser/p2p_task.h"
#include "hawser/vod_media.h"
#include "hawser/vod_server.h"

namespace hawser {

// Makes the task manager build play-while-downloading tasks.
void RegisterVodTaskFactories();

class CVodTask : public CP2PTask, private IVodPieces {
 public:
  CVodTask(CVodMedia::Kind kind, const uint8_t hash[20], std::string name, std::string path);
  ~CVodTask() override;

  int Start() override;
  void Stop() override;
  void DeleteFiles() override;
  // A play task lives as long as the user keeps it: it is not kept in the settings file.
  void SaveConfig() override {}
  void ForgetConfig() override {}
  void DropPeer(CSocketBase* conn) override;
  void OnComplete() override;

  // The first piece the peer has and the task does not, in playing order; -1 none.
  int32_t NextWantedPiece(const CPeerRecord& peer);

  const std::string& Name() const { return name_; }
  CVodMedia& Media() { return *media_; }
  // What the control server reports and does.
  VodInfo MediaInfo();
  VodProgressValues Progress();
  void SeekTo(uint32_t second, bool userSeek);
  // Block requests out per piece.
  uint32_t RequestsOut(uint32_t piece);
  // The port the control server listens on; tests move it.
  static void SetControlPort(uint16_t port);

 protected:
  void RequestNextLocked(CSocketBase* conn) override;
  bool WantsWrittenPieces() const override { return true; }
  void OnPieceWritten(uint32_t piece, const std::vector<uint8_t>& bytes) override;

 private:
  bool HasPiece(uint32_t piece) override;
  bool ReadRange(uint64_t offset, uint8_t* out, uint32_t length) override;
  // A block of `piece` for this peer (free, or asked for 9999 ms ago or more); -1 none.
  int32_t BlockOf(uint32_t piece);
  bool Wanted(const CPeerRecord& peer, uint32_t piece);
  void Notice(std::atomic<bool>& once, const char* caption, const char* text);
  void DeleteStaleCopies();

  std::string name_;
  std::unique_ptr<CVodMedia> media_;
  std::mutex parseLock_;
  std::map<uint32_t, uint32_t> requestCounts_;
  CVodServer server_;
  std::shared_ptr<IVodServed> served_;
  std::atomic<bool> formatNoticeShown_{false};
};

class CVodAsfTask : public CVodTask {
 public:
  CVodAsfTask(const uint8_t hash[20], std::string name, std::string path)
      : CVodTask(CVodMedia::Kind::Asf, hash, std::move(name), std::move(path)) {}
};
class CVodRmTask : public CVodTask {
 public:
  CVodRmTask(const uint8_t hash[20], std::string name, std::string path)
      : CVodTask(CVodMedia::Kind::Rm, hash, std::move(name), std::move(path)) {}
};
class CVodMp3Task : public CVodTask {
 public:
  CVodMp3Task(const uint8_t hash[20], std::string name, std::string path)
      : CVodTask(CVodMedia::Kind::Mp3, hash, std::move(name), std::move(path)) {}
};
class CVodMp4Task : public CVodTask {
 public:
  CVodMp4Task(const uint8_t hash[20], std::string name, std::string path)
      : CVodTask(CVodMedia::Kind::Mp4, hash, std::move(name), std::move(path)) {}
};

}  // namespace hawser
