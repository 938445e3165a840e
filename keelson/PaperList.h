#pragma once
// The list of the user's papers with their parts and past issues, the navigation over them, the
// merges of what the server and the local files bring, and the paper-list lock. Papers are
// shared-owned: a paper handed out (a handle) stays valid when the list drops it meanwhile.
// Every operation takes the paper-list lock, which is re-entrant for its owning thread.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "keelson/PaperIndex.h"
#include "keelson/PaperRecords.h"
#include "platform/sync.h"

class CURLQuene;

namespace keelson {

// Caller buffer sizes, never exceeded.
inline constexpr size_t kTextBufferSize = 256;
inline constexpr size_t kUrlBufferSize = 1024;
inline constexpr size_t kHistoryIdsSize = 512;
inline constexpr size_t kHistoryTextSize = 500;

// Copies at most size - 1 bytes and a terminator; nothing for a null or empty buffer.
void CopyOut(char* out, size_t size, const std::string& text);

}  // namespace keelson

class CPaperList {
 public:
  using PaperPtr = std::shared_ptr<keelson::CPaper>;

  explicit CPaperList(CURLQuene* queue);
  virtual ~CPaperList();
  CPaperList(const CPaperList&) = delete;
  CPaperList& operator=(const CPaperList&) = delete;

  void Lock() { plat::EnterCriticalSection(&lock_); }
  void Unlock() { plat::LeaveCriticalSection(&lock_); }

  // Where "indexs.dat" and "ClientSort.dat" are (the program folder unless set).
  void SetFolder(const std::string& folder) { folder_ = folder; }
  const std::string& Folder() const { return folder_; }

  // ---- lookup (call under the lock) ----
  // Current papers for ids below the past-issue range or -1, else the past issues in list order.
  PaperPtr Find(int32_t id) const;
  PaperPtr FindCurrent(int32_t id) const;
  const std::vector<PaperPtr>& Papers() const { return papers_; }
  // The part's state without locking (for the queue, which holds the lock); 4 when unknown.
  uint8_t PartStateUnlocked(int32_t paper, int32_t part) const;
  std::string UrlPrefix(int32_t id) const;

  // ---- getters ----
  int GetPaperCount();
  int GetPaperCountByType(int type);
  int GetPaperIDByIndex(int index);
  int GetPaperAndPartIDByIndex(int* paperId, int* partId, int paperIndex, int partIndex);
  int GetPartIDByIndex(int paperId, int partIndex);
  int GetPaperPartCount(int paperId);
  int GetPaperIndex(int paperId);
  int GetPaperPartIndex(int paperId, int partId);
  int GetPaperHeadPartCount(int paperId);
  int GetPrePaperID(int paperId);
  int GetPrePartID(int paperId, int partId);
  int GetPartState(int paperId, int partId);
  int GetCetChangeFileName(int paperId, int partId, char* out);
  // The name, id, type and issue date ("yyyy-mm-dd\n", today's when out of range) of a current
  // paper: 1, or 0 when it is not listed.
  int NameOf(int32_t paperId, int* outId, char* name, char* dateText, int* type);

  // ---- setters ----
  int AddPaper(int paperId, const char* name, const char* date, char type, int order);
  int AddPart(int paperId, int partId, const char* date, int state, const char* fileName);
  int SetPartState(int paperId, int partId, unsigned char state, const char* fileName);
  void SetSort(const unsigned* paperIds, const unsigned* orders, unsigned count);
  void Sort();
  void Clear();
  // Room for `count` more papers.
  void Reserve(size_t count);

  // ---- navigation; out texts are 256 (file) and 1024 (URL) bytes ----
  int GetNextPart(int paperId, int partId, int* outPaper, int* outPart, char* outFile, char* outUrl,
                  int next);
  int GetNextPapersHead(int paperId, int* outPaper, int* outPart, char* outFile, char* outUrl, int next);

  // ---- properties ----
  static int PaperProperty(const keelson::CPaper& paper, const CPaperList* list, int property, char* buf,
                           unsigned* len);
  int GetPaperProperty(int paperId, int property, char* buf, unsigned* len);
  int GetPaperPartProperty(int paperId, int partId, int property, char* buf, unsigned* len);

  // ---- past issues ----
  // The ids of the paper's issues (and its own) of that year and month (0: any); -1 unknown.
  int CollectHistory(int paperId, int year, int month, std::vector<int32_t>& ids);
  int GetHistoryPaperInfo(int issueId, char* dateText, char* text);
  // Whether the server answered for the paper's issues of that year and month (0: the whole
  // year, which answers for each of its months too). Cleared with the list.
  bool HistoryFetched(int paperId, int year, int month) const;
  void MarkHistoryFetched(int paperId, int year, int month);

  // ---- merges of replies ----
  // A current paper's part list (with extended info when `withExt`).
  void MergePartList(const keelson::CPaper& received, bool withExt);
  void StoreHistoryParts(const keelson::CPaper& received);
  void AddHistory(const keelson::CPaper& issue);
  // A basic-info record of the paper-list reply, decoded into the listed paper only (others are
  // checked and dropped). False when the record is malformed.
  bool MergeBasicFromList(const uint8_t* record, size_t size);
  // A basic-info reply's paper with its extended info: merged, or appended when new.
  void MergeBasicInfo(const keelson::CPaper& received);

  // ---- local files ----
  bool WriteIndexFile();
  // Reads "ClientSort.dat" and applies it through SetSort.
  void ApplyClientSort();
  // Merges a paper-list file; a file that cannot be read whole changes nothing.
  void LoadFromFtpURL(const char* path);

  // Papers a handle stands for, kept alive until the handle is freed.
  void Hold(const PaperPtr& paper);
  void Release(const keelson::CPaper* paper);

 private:
  void Append(PaperPtr paper);
  void RemoveAt(size_t index);
  // Queues the paper's parts below 8 and makes it the queue's current paper.
  void QueueParts(keelson::CPaper& paper);
  // Returns a part of `paper`: ids, URL and, when downloaded, its file.
  static int ReturnPart(const keelson::CPaper& paper, const keelson::paper_part& part, int* outPaper,
                        int* outPart, char* outFile, char* outUrl);
  // Going back from list position `from`: the nearest earlier head part that is downloaded.
  int PreviousHead(size_t from, int* outPaper, int* outPart, char* outFile, char* outUrl, int none);
  int FirstShownPaper() const;

  // The issue date NameOf formatted last, and its text.
  double nameDate_ = std::numeric_limits<double>::quiet_NaN();
  char nameDateText_[32] = {};

  mutable plat::CRITICAL_SECTION lock_;
  std::vector<PaperPtr> papers_;
  keelson::PaperIndex byId_;
  std::vector<PaperPtr> held_;
  std::set<std::tuple<int, int, int>> historyFetched_;
  CURLQuene* queue_;
  std::string folder_;
};

// Holds the paper-list lock for a scope.
class CPaperListLock {
 public:
  explicit CPaperListLock(CPaperList& list) : list_(list) { list_.Lock(); }
  ~CPaperListLock() { list_.Unlock(); }
  CPaperListLock(const CPaperListLock&) = delete;
  CPaperListLock& operator=(const CPaperListLock&) = delete;

 private:
  CPaperList& list_;
};

// The ids and sort indexes (1, 2, ...) of a "ClientSort.dat" text: decimal tokens, zero or
// non-numeric ones and tokens over 259 characters skipped, at most 512.
std::vector<std::pair<unsigned, unsigned>> ParseClientSort(const std::string& text);
// The papers of a paper-list file; false when the file is malformed.
bool ParsePaperListFile(const uint8_t* data, size_t size, std::vector<CPaperList::PaperPtr>& out);
// One "indexs.dat" line without its CR LF.
std::string IndexLine(const keelson::CPaper& paper, const keelson::paper_part& part);
// The process-wide sort map (id -> sort index); a pair is entered once.
bool LookupSortIndex(int32_t id, uint32_t& index);
void EnterSortIndex(int32_t id, uint32_t index);
void ClearSortMap();
