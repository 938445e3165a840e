#pragma once
// Keeps the page folder within its quota. Every round walks the folder on a worker; when it
// holds more MB than the quota, the GUI thread tells the core library that the pages of the
// papers neither subscribed nor being read are gone, and the worker then deletes their page
// files. Only folders named by a paper id are touched, and in them only regular files.
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TCoreProxy;

// Bytes of the regular files under a native folder: links not followed, other file systems
// not entered, nothing kept but the open folders of the current path. Stops early (with what
// it counted) once `stop` is set.
int64_t WalkFolderBytes(const std::string& nativeFolder, const std::atomic<bool>* stop = nullptr);
// A folder name that is a paper id: decimal 1..2147483647 as the reader writes it.
bool PaperIdOfFolderName(std::string_view name, int32_t* id);
// The papers the sweep keeps: the first ten lines of the subscription file that are ids,
// and the current paper. The file is named as the reader keeps it (GBK, either separator).
std::vector<int32_t> QuotaKeepList(const std::string& subscribesFile, int32_t currentPaper);
// The paper folders under a native page folder whose ids are not kept.
std::vector<int32_t> PaperFoldersToSweep(const std::string& nativeFolder, const std::vector<int32_t>& keep);
// Deletes the regular files of one paper folder, then the folder when it is empty; links and
// subfolders stay, with a log line. Never the root, the home or the program folder.
void SweepPaperFolder(const std::string& nativeFolder, const std::function<void(const std::string&)>& log);

class TStorageQuota : public QObject {
 public:
  struct Settings {
    std::string pageFolder;  // as the reader keeps it (GBK, either separator)
    int32_t quotaMB = 50;
    std::string subscribesFile;             // GBK as well
    std::function<int32_t()> currentPaper;  // read on the GUI thread
    std::function<void(const std::string&)> log;
  };
  TStorageQuota(TCoreProxy& core, Settings settings, QObject* parent = nullptr);
  ~TStorageQuota() override;

  void SetPageFolder(const std::string& folder) { settings_.pageFolder = folder; }
  void SetQuotaMB(int32_t mb) { settings_.quotaMB = mb; }
  // One round (the timer's tick); nothing while the previous one runs.
  void Sweep();
  bool Running() const { return running_; }
  // Called on the GUI thread when a round ended: the bytes walked and the papers swept.
  std::function<void(int64_t bytes, const std::vector<int32_t>& swept)> OnRoundDone;

 private:
  void Walked(int64_t bytes, const std::vector<int32_t>& papers, const std::string& native);
  void Finish(int64_t bytes, const std::vector<int32_t>& papers);
  void Join();

  TCoreProxy& core_;
  Settings settings_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  std::thread worker_;
};
