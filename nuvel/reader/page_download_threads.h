#pragma once
// The two page download threads of TPageDownloads (its own header: only it and the threads'
// code see them), and the values both sides share.
#include <cstdint>
#include <string>
#include <utility>

#include "nuvel/reader/page_downloads.h"
#include "platform/thread.h"

namespace page_download {
inline constexpr plat::UINT WM_DOWN_NOTICE = 9913;
inline constexpr plat::UINT WM_IMMEDIATE_QUIT = 9916;
// Part states of the core.
inline constexpr int kPartUnsaved = 7;
inline constexpr int kPartDownloading = 9;
inline constexpr int kPartSaved = 10;
inline std::string N(int64_t v) { return std::to_string(v); }
}  // namespace page_download

// Takes pages from the core's download queue for as long as the reader runs.
class TPageDownloads::TMyThread {
 public:
  explicit TMyThread(TPageDownloads& owner) : owner_(owner) {
    thread_ = plat::CreateThread([this] { return Execute(); });
  }
  ~TMyThread() { plat::CloseHandle(thread_); }
  plat::HANDLE& Handle() { return thread_; }

 private:
  plat::DWORD Execute();
  void WaitForStartup(int paperId, int partId);
  void Download(const std::string& url, int paperId, int partId);

  TPageDownloads& owner_;
  plat::HANDLE thread_;
};

// Fetches the one page the user asked for.
class TPageDownloads::TImadiateDownThread {
 public:
  TImadiateDownThread(TPageDownloads& owner, uint32_t id, std::string url, std::string file, int paperId,
                      int partId)
      : owner_(owner),
        id_(id),
        url_(std::move(url)),
        file_(std::move(file)),
        paperId_(paperId),
        partId_(partId) {
    thread_ = plat::CreateThread([this] { return Execute(); }, plat::CREATE_SUSPENDED);
  }
  ~TImadiateDownThread() { plat::CloseHandle(thread_); }
  void Resume() { plat::ResumeThread(thread_); }
  bool Running() { return plat::WaitForSingleObject(thread_, 0) != plat::WAIT_OBJECT_0; }
  plat::HANDLE& Handle() { return thread_; }
  uint32_t Id() const { return id_; }

 private:
  plat::DWORD Execute();
  void Cancelled();

  TPageDownloads& owner_;
  uint32_t id_;
  std::string url_;
  std::string file_;
  int paperId_;
  int partId_;
  plat::HANDLE thread_;
};
