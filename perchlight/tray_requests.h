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

// What carrying out a request needs of the tray around it.
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  // Texts in the system code page.
  virtual void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) = 0;
};

// The worker's part: acts on one request by its code; returns a line for the log.
std::string ExecuteCopyDataRequest(const TrayRequestCopy& request, const EngineLink& engine,
                                   TrayServices& services);

// Codes 14 and 20: the task number, or 0 when the payload is not a positive number.
uint32_t TaskNumberOfRequest(const TrayRequestCopy& request);

}  // namespace perchlight
