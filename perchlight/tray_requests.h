#pragma once
// TrayRequest: what other processes (and the tray itself) hand the tray window by WM_COPYDATA.
// The window copies a request and the worker thread carries it out, so a slow engine command or
// a box never holds the sender.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perchlight/engine_link.h"

namespace perchlight {

enum TrayRequestCode : uint32_t {
  PassEngineCommand = 1,
  NoticeShared = 2,
  NoticeUnshared = 3,
  ShareFolderFiles = 4,
  UnshareFolder = 5,
  ShareFolder = 6,
  ShareFile = 7,
  PruneShareList = 8,
  PlayLink = 9,
  DownloadInfoHash = 10,
  DownloadUrl = 11,
  DownloadMetainfo = 12,
  ProbeMemory = 13,
  ShowTaskProgress = 14,
  ShareFileWithLevel = 15,
  PlayPageMedia = 16,
  CopyShareLink = 17,
  ShowNewTaskProgress = 20,
};

inline constexpr size_t kMaxRequestPayload = 32 * 1024;
inline constexpr size_t kEngineCommandBlock = 3096;
inline constexpr size_t kMaxQueuedRequests = 256;

enum BalloonIcon : uint32_t { BalloonInformation = 1, BalloonWarning = 2 };

struct TrayRequestCopy {
  uint32_t code = 0;
  std::vector<uint8_t> payload;  // the bytes received, then a NUL
  size_t length = 0;             // bytes received
};

// Refuses payloads over 32 KiB and an engine command that does not fit its block; an engine
// command is copied into a zeroed block of the largest record, everything else gets a NUL.
std::optional<TrayRequestCopy> CopyTrayRequest(uint32_t code, const void* data, size_t length);

// The answer of the save dialog.
struct SaveChoice {
  enum Kind { Cancelled, Chosen, InvalidName } kind = Cancelled;
  std::string path;  // GBK, when chosen
};

// What carrying out a request needs of the tray around it. Texts are in the system code page.
// The boxes and dialogs are modal: the worker waits for the user's answer.
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  virtual void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) = 0;
  // "另存为" in `folder` with the suggested name and one filter pattern ("*.ext").
  virtual SaveChoice AskSavePath(const std::string& folder, const std::string& name,
                                 const std::string& pattern);
  // A Yes/No question with the question icon; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption);
  // An information box.
  virtual void ShowMessage(const std::string& text, const std::string& caption);
  // Plain text on the clipboard; false when it could not be put there.
  virtual bool SetClipboardText(const std::string& text);
  // The task's progress dialog, shown (request 14 to the tray window); 1 when no window answered.
  virtual int ShowTaskProgress(uint32_t task);
  // The default save folder, ending in a separator.
  virtual std::string DefaultFolder();
  virtual void SetDefaultFolder(const std::string& folder);
  // "sharelist.xml" beside the tray module.
  virtual std::string ShareListFile();
  // The program whose icon marks a shared folder.
  virtual std::string IconProgram();
};

// The worker's part: acts on one request by its code; returns a line for the log.
std::string ExecuteCopyDataRequest(const TrayRequestCopy& request, const EngineLink& engine,
                                   TrayServices& services);

// Codes 14 and 20: the task number, or 0 when the payload is not a positive number.
uint32_t TaskNumberOfRequest(const TrayRequestCopy& request);

}  // namespace perchlight
