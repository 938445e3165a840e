#pragma once
// Sharing as the pool threads carry it out: folders and files shared and unshared, finished
// downloads turned into shares, the remembered tasks re-created at start and the remembered
// shares after a login, and the published
// shares listed to the rendezvous server in batches until it acknowledges each.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hawser/engine_threads.h"

namespace hawser {

class CTaskMgr;

constexpr uint64_t kMinScannedSize = 65536;
constexpr size_t kMaxScannedFiles = 10000;
constexpr int kDeepestScan = 5;

// 1 to share a file of this name, 0 to skip it.
int IsShareableFile(std::string_view name);
// Collects the shareable files of `folder` (ending in a separator) and of its subfolders down to
// depth 4; 0, or -1 when a folder cannot be listed (what was collected stays in `list`). Links are
// never followed; at kMaxScannedFiles the scan stops.
int ScanFolder(const std::string& folder, std::vector<std::string>& list, int depth);

// One batch of published info-hashes, sent as one share list.
struct SeedHashBatch {
  static constexpr size_t kMaxHashes = 40;
  uint8_t hashes[kMaxHashes * 20] = {};
  uint16_t length = 0;    // 20 x the hashes held
  uint16_t sequence = 0;  // of the last share list that carried it
  uint32_t sent = 0;      // tick of the last send, 0 before the first
};

class CShareJobs : public IShareJobs {
 public:
  // Sends one share list; returns the sequence number it went with, -1 when nothing could send
  // it. The rendezvous task's by default.
  using ShareListSender = std::function<int32_t(const std::vector<const uint8_t*>& hashes)>;

  explicit CShareJobs(CTaskMgr& mgr, ShareListSender sender = nullptr);

  void UnsharePath(const std::string& path) override;
  void ShareOnComplete(CTaskBase* task) override;
  void OnSeedBatchAck(uint16_t sequence, int code) override;
  void ReloadUrlTasks() override;
  void ReloadDownloads() override;
  void LoadConfig(int level) override;
  void SharePath(const std::string& path, int level) override;
  void ResendSeedBatch() override;

  int ShareFile(const std::string& path);
  // From the last path to the first.
  int ShareFiles(const std::vector<std::string>& paths);
  // Replaces the batch list by batches of the 40-digit hash texts in `text`.
  void QueueSeedHashBatches(std::string_view text);
  int StartSeedsFromBatch(const uint8_t* hashes, uint16_t length);

  size_t BatchCount();
  std::vector<uint16_t> BatchLengths();

 private:
  CTaskMgr& mgr_;
  ShareListSender sender_;
  std::mutex batchLock_;
  std::deque<SeedHashBatch> batches_;
};

// Makes the share manager run these jobs.
void RegisterShareJobs();

}  // namespace hawser
