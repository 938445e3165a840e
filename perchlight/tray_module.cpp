#include "perchlight/tray_module.h"

#include "hawser/engine_records.h"
#include "perchlight/registry_key.h"
#include "perchlight/tray_log.h"
#include "perchlight/tray_requests.h"
#include "perchlight/tray_window.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {

TrayModule& TrayModule::Instance() {
  // Goes with the library: the loader has ended every thread of the module before it unloads it.
  static TrayModule module;
  return module;
}

namespace {

// Batches of reports on their way to the UI thread. A batch's buffer goes over whole and comes
// back empty for a later batch, so the reports are neither copied again nor allocated for.
struct HandOver {
  std::mutex lock;
  ReportBatches waiting;   // under the lock
  ReportBatches spare;     // under the lock: emptied buffers with their room
  bool announced = false;  // under the lock: a kMsgReports is under way
};
HandOver& Reports() {
  static HandOver h;
  return h;
}

bool ForTheUi(RecordView r) {
  uint32_t type = hawser::GetLE32(r.data() + 4);
  return type == hawser::RespTaskStatus || type == hawser::RespTaskRemoved;
}

}  // namespace

void HandOverReports(std::vector<uint8_t>& batch) {
  bool any = false;
  ForEachReport(batch, [&](RecordView r) { any = any || ForTheUi(r); });
  if (!any) return;
  HandOver& h = Reports();
  bool announce;
  {
    std::lock_guard<std::mutex> g(h.lock);
    h.waiting.push_back(std::move(batch));
    batch.clear();  // a moved-from vector is valid but unspecified
    if (!h.spare.empty()) {
      batch.swap(h.spare.back());
      h.spare.pop_back();
    }
    announce = !h.announced;
    h.announced = true;
  }
  if (!announce) return;
  TrayModule& m = TrayModule::Instance();
  plat::HWND window = m.window ? m.window->Window() : plat::HWND();
  if (!window || !plat::PostMessage(window, kMsgReports, 0, 0)) {
    std::lock_guard<std::mutex> g(h.lock);
    h.waiting.clear();  // no window to take them
    h.announced = false;
  }
}

void TakeReports(ReportBatches& batches) {
  HandOver& h = Reports();
  std::lock_guard<std::mutex> g(h.lock);
  batches.swap(h.waiting);
  h.announced = false;
}

void ReturnReportBuffers(ReportBatches& batches) {
  // The chunks of a burst of every task's status (1,000 reports, 16 chunks) may be under way at
  // once: those kept here go back to the queue in exchange for the next ones instead of being
  // allocated again. Chunks have a fixed room, so nothing here grows past it.
  constexpr size_t kKept = 32;
  HandOver& h = Reports();
  std::lock_guard<std::mutex> g(h.lock);
  for (std::vector<uint8_t>& b : batches) {
    if (h.spare.size() >= kKept) break;
    b.clear();
    h.spare.push_back(std::move(b));
  }
  batches.clear();
}

void DeliverReports(const ReportBatches& batches, const std::function<void(RecordView)>& deliver) {
  for (const std::vector<uint8_t>& b : batches)
    ForEachReport(b, [&](RecordView r) {
      if (ForTheUi(r)) deliver(r);
    });
}

void DispatchEngineResponse(RecordView r) {
  if (r.size() < 8) return;
  TrayModule& m = TrayModule::Instance();
  switch (hawser::GetLE32(r.data() + 4)) {
    case hawser::RespTaskStatus:
    case hawser::RespTaskRemoved:
      break;  // handed to the UI thread with their batch
    case hawser::RespTaskAdded:
      SendTrayRequest(std::to_string(hawser::GetLE32(r.data() + 12)), false);
      break;
    case hawser::RespNotice: {
      uint32_t icon = hawser::GetLE32(r.data() + hawser::notice::kIcon);
      std::string caption =
          hawser::GetText(r.data() + hawser::notice::kCaption, hawser::notice::kCaptionSize);
      std::string text = hawser::GetText(r.data() + hawser::notice::kText, hawser::notice::kTextSize);
      TrayLog("engine notice: %s: %s", plat::GbkToUtf8Lossy(caption).c_str(),
              plat::GbkToUtf8Lossy(text).c_str());
      if (m.window)
        m.window->Balloons().ShowBalloon(
            text, caption, icon == hawser::notice::kIconInformation ? BalloonInformation : BalloonWarning);
      break;
    }
    default:
      break;
  }
}

std::string ReadDefaultFolder() {
  std::string folder;
  if (rivlo::RegistryKey().Read("option", "defaultpath", folder)) {
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder;
  }
  return plat::GetProgramDir() + "Download\\";
}

int SendTrayRequest(const std::string& text, bool shown) {
  plat::HWND tray;
  for (int i = 0; i < 22 && !(tray = plat::FindWindow(kTrayWindowName, kTrayWindowName)); ++i)
    plat::Sleep(55);
  if (!tray) return 1;
  std::string payload = text;
  plat::COPYDATASTRUCT cds;
  cds.dwData = shown ? ShowTaskProgress : ShowNewTaskProgress;
  cds.cbData = static_cast<plat::DWORD>(payload.size() + 1);
  cds.lpData = payload.data();
  return static_cast<int>(
      plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds)));
}

}  // namespace perchlight
