#pragma once
// A download control: a hidden window that owns one channel of the HTTP download library and
// turns its notices into progress events. Made, and its notices handled, on the GUI thread;
// StartDownload blocks whichever thread calls it.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/message.h"

class TFastDown {
 public:
  // percent, bytes done, total bytes; in 64 bits, so files past 21 MB keep their percent.
  using ProgressEvent = std::function<void(int percent, int64_t done, int64_t total)>;

  explicit TFastDown(bool flag);
  ~TFastDown();
  TFastDown(const TFastDown&) = delete;
  TFastDown& operator=(const TFastDown&) = delete;

  void InitDownloader();
  void SetDownloadURL(const std::string& url) { url_ = url; }
  void SetTargetFile(const std::string& file) { target_ = file; }
  bool StartDownload();
  bool AbortDownload();
  void SetOnProgress(ProgressEvent event) { onProgress_ = std::move(event); }
  plat::HWND Handle() const { return hwnd_; }

 private:
  static plat::LRESULT Proc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
  void WMDownNotify(plat::WPARAM total, plat::LPARAM notice);

  plat::HWND hwnd_;
  bool flag_;
  bool initialised_ = false;
  std::string url_;
  std::string target_;
  ProgressEvent onProgress_;
};
