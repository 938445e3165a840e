#pragma once
// The uploader wrapper: binds the uploader library, gives it a window to post its notices to,
// hands each notice to the current publish (pages and annex files by task id) and then to
// whichever window asked for them last. Tasks that can do nothing more are deleted from the
// library so that its list does not grow for ever.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "nuvel/publishing/message_sink.h"
#include "platform/message.h"
#include "platform/module.h"

namespace publishing {

class TContentPublish;

inline constexpr plat::UINT UploadProgressMessage = 10025;

// The uploader library's five calls; texts in GBK.
class TUploaderLibrary {
 public:
  virtual ~TUploaderLibrary() = default;
  virtual int InitUploader(plat::HWND notify) = 0;
  virtual int UnInitUploader() = 0;
  virtual int AddUploadTask(const char* local, const char* url, const char* user, const char* password) = 0;
  virtual int CancelTask(int id) = 0;
  virtual int DeleteTask(int id) = 0;
};

// The library bound by name ("Hoistway.dll"); without it every call fails (0).
class THoistwayLibrary : public TUploaderLibrary {
 public:
  explicit THoistwayLibrary(const std::string& name = "Hoistway.dll");
  ~THoistwayLibrary() override;
  THoistwayLibrary(const THoistwayLibrary&) = delete;
  THoistwayLibrary& operator=(const THoistwayLibrary&) = delete;
  bool Loaded() const { return delete_ != nullptr; }
  int InitUploader(plat::HWND notify) override { return init_ ? init_(notify) : 0; }
  int UnInitUploader() override { return uninit_ ? uninit_() : 0; }
  int AddUploadTask(const char* local, const char* url, const char* user, const char* password) override {
    return add_ ? add_(local, url, user, password) : 0;
  }
  int CancelTask(int id) override { return cancel_ ? cancel_(id) : 0; }
  int DeleteTask(int id) override { return delete_ ? delete_(id) : 0; }

 private:
  plat::HMODULE module_ = nullptr;
  int (*init_)(plat::HWND) = nullptr;
  int (*uninit_)() = nullptr;
  int (*add_)(const char*, const char*, const char*, const char*) = nullptr;
  int (*cancel_)(int) = nullptr;
  int (*delete_)(int) = nullptr;
};

// One notice of message 10025, taken apart.
struct TUploadNotice {
  int32_t task = 0;   // 1..32767
  uint8_t state = 0;  // 0 idle, 1 queued, 2 running, 3 cancelling, 4 done, 5 failed
  int64_t value = 0;  // percent while running, the error code (0..255) when failed
  static TUploadNotice Decode(plat::WPARAM w, plat::LPARAM l);
};

// The text of an uploader error (low 7 bits); nullopt for codes the table lacks.
std::optional<std::string> UploadErrorText(uint8_t code);

class TUploader {
 public:
  explicit TUploader(TUploaderLibrary& library);
  ~TUploader();
  TUploader(const TUploader&) = delete;
  TUploader& operator=(const TUploader&) = delete;

  bool InitUploader();
  bool UnInitUploader();
  int AddUploadTask(const std::string& localGbk, const std::string& urlGbk, const std::string& userGbk,
                    const std::string& passwordGbk);
  bool CancelTask(int id);
  bool DeleteTask(int id);

  plat::HWND Window() const { return sink_.Window(); }
  plat::HWND NotifyWnd() const { return FNotifyWnd; }
  void SetNotifyWnd(plat::HWND wnd) { FNotifyWnd = wnd; }
  // A window that closes lets go of the notices, unless another took them meanwhile.
  void ClearNotifyWnd(plat::HWND wnd) {
    if (FNotifyWnd == wnd) FNotifyWnd = plat::HWND();
  }

  // The publish that takes the notices first; none when no publish is current.
  std::function<TContentPublish*()> CurrentPublish;

  // While a notice is forwarded: the state the publish held for that task before (nullopt
  // when neither a page nor an annex had it), and whether the task is over.
  std::optional<uint8_t> LastPrevious() const { return lastPrevious_; }
  bool LastFinal() const { return lastFinal_; }

  // How many tasks the wrapper still follows (final ones are let go).
  size_t TrackedTasks() const { return tracks_.size(); }

 private:
  struct Track {
    bool cancelled = false;
    int failures = 0;
  };
  plat::LRESULT OnNotice(plat::WPARAM w, plat::LPARAM l);

  TUploaderLibrary& library_;
  TMessageSink sink_;
  plat::HWND FNotifyWnd;
  std::unordered_map<int32_t, Track> tracks_;
  std::optional<uint8_t> lastPrevious_;
  bool lastFinal_ = false;
};

}  // namespace publishing
