#pragma once
// The tray module's process-wide state: the engine's entry, the configured message number, the
// default save folder, the report queue and the task list it feeds, and the tray window.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "perchlight/engine_link.h"
#include "perchlight/response_queue.h"

namespace perchlight {

class TrayWindow;

struct TrayModule {
  EngineLink engine;
  intptr_t initValue = 0;
  std::atomic<int> messageNumber{0};
  std::mutex folderLock;
  std::string defaultFolder;  // ends in a separator
  std::unique_ptr<ResponseQueue> queue;
  std::unique_ptr<TrayWindow> window;

  static TrayModule& Instance();
};

// Routes one engine report (delivery thread). Status and removal reports are left to the batch,
// which HandOverReports gives to the UI thread, the owner of the progress dialogs.
void DispatchEngineResponse(RecordView record);
void HandOverReports(std::vector<uint8_t>& batch);
// Tells the tray window that reports wait; it takes them all with TakeReports. One such message
// is under way at a time, so a burst of reports costs the UI thread one wake-up.
inline constexpr unsigned kMsgReports = 0x8000 + 0x102;
using ReportBatches = std::vector<std::vector<uint8_t>>;
// The batches waiting, oldest first, swapped into `batches` (empty before).
void TakeReports(ReportBatches& batches);
// Calls `deliver` with each status and removal report of `batches`, in order.
void DeliverReports(const ReportBatches& batches, const std::function<void(RecordView)>& deliver);
// Gives taken batches back for later ones to fill; leaves `batches` empty.
void ReturnReportBuffers(ReportBatches& batches);
// The default save folder: option\defaultpath with a separator, else the host program's folder
// followed by "Download".
std::string ReadDefaultFolder();
// Hands a task number to the tray window as request 14 (shown) or 20 (hidden); 1 when no
// window appeared.
int SendTrayRequest(const std::string& taskNumberText, bool shown);

}  // namespace perchlight
