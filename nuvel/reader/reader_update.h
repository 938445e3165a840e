#pragma once
// The reader's update check: the background thread fetches the server's description, the
// GUI thread compares it with the local one, asks, downloads the changed modules through the
// module channel on a worker while it keeps pumping, replaces the applier at once and hands
// the rest over to it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "nuvel/reader/update_description.h"

class QWidget;
class TFastDown;
class TfmMessage;

class TReaderUpdate {
 public:
  struct Setup {
    std::string programDir;  // with its final separator
    bool english = false;
    QWidget* owner = nullptr;
    TShakeHandConfig* local = nullptr;   // the local description (loaded at start-up)
    TShakeHandConfig* server = nullptr;  // filled by the background thread
    TFastDown* moduleChannel = nullptr;  // control 2
    std::function<bool()> ask;           // the new-version prompt; true for "升级"
    std::function<void(const std::string&)> log;
    std::function<void()> requestEnd;
    // The progress dialog while modules download (tests drive it).
    std::function<void(TfmMessage&)> onDialog;
  };
  explicit TReaderUpdate(Setup setup);

  // On the background thread: the description at `url` through the hand-shake channel. True
  // when it was read; the GUI thread sees the server copy only then, whole.
  bool GetShakeHandConfigFile(TFastDown& channel, const std::string& url);
  bool ShakeHandDone() const { return shakeHand_.load(std::memory_order_acquire); }

  // The check (once per start). What happened, for the log and tests.
  enum class Result { NoDescription, Current, PutOff, Failed, NotHandedOver, HandedOver };
  Result Update(bool ask);

  // Pumps messages for `ms` (the platform clock's milliseconds).
  static void PumpingSleep(unsigned ms);

 private:
  bool DownloadModule(TfmMessage& dialog, const std::string& url, const std::string& target);
  void Log(const std::string& text) const {
    if (s_.log) s_.log(text);
  }

  Setup s_;
  std::atomic<bool> shakeHand_{false};
  std::atomic<bool> aborted_{false};
  bool checked_ = false;
};
