#pragma once
// The download queue that feeds the reader's page-download thread: entries ordered by paper id
// then part id, one count per entry, a quit entry in front. The queue moves the parts' states as
// entries leave it, through the paper list; the paper-list lock is always taken before the
// queue's own lock.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

class CPaperList;

struct url_entry {
  int32_t paperId = 0;
  int32_t partId = 0;
  std::string url;
};

class CURLQuene {
 public:
  static constexpr int32_t kQuitId = -6;
  static constexpr const char* kQuitUrl = "READ_QUIT";
  // Longest URL an entry hands out; a longer one counts as missing.
  static constexpr size_t kMaxUrl = 1023;

  CURLQuene() = default;
  virtual ~CURLQuene();
  CURLQuene(const CURLQuene&) = delete;
  CURLQuene& operator=(const CURLQuene&) = delete;

  void SetPaperList(CPaperList* list) { list_ = list; }

  void Push(int32_t paper, int32_t part, const std::string& url);
  void PushQuit();
  // Blocks until an entry is queued; state changes as the entry leaves (current paper: 9,
  // another paper or no URL: 7, whose URL is then emptied).
  url_entry PopMsg();
  // Takes (paper, part) out of the queue into `url` (`urlSize` bytes) and moves the entries
  // ahead of it to the end. Never blocks; leaves `url` alone when the part is not queued.
  void InSertToTop(int32_t paper, int32_t part, char* url, size_t urlSize);
  // Drops every entry but the last, setting their parts back to 7.
  void ClearDown();
  bool IsEmpty();
  size_t Count();
  void SetCurrentPaper(int32_t paper);
  int32_t CurrentPaper();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::list<url_entry> entries_;
  int32_t current_ = -1;
  CPaperList* list_ = nullptr;
};
