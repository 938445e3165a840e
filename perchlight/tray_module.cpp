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

// Reports on their way to the UI thread.
struct HandOver {
  std::mutex lock;
  std::vector<Record> gathered;  // delivery thread only
  std::vector<Record> waiting;   // under the lock
  bool announced = false;        // under the lock: a kMsgReports is under way
};
HandOver& Reports() {
  static HandOver h;
  return h;
}

}  // namespace

void HandOverReports() {
  HandOver& h = Reports();
  if (h.gathered.empty()) return;
  bool announce;
  {
    std::lock_guard<std::mutex> g(h.lock);
    if (h.waiting.empty())
      h.waiting.swap(h.gathered);
    else
      for (Record& r : h.gathered) h.waiting.push_back(std::move(r));
    h.gathered.clear();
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

std::vector<Record> TakeReports() {
  HandOver& h = Reports();
  std::vector<Record> out;
  std::lock_guard<std::mutex> g(h.lock);
  out.swap(h.waiting);
  h.announced = false;
  return out;
}

void DispatchEngineResponse(Record& r) {
  if (r.size() < 8) return;
  TrayModule& m = TrayModule::Instance();
  switch (hawser::GetLE32(r.data() + 4)) {
    case hawser::RespTaskStatus:
    case hawser::RespTaskRemoved:
      Reports().gathered.push_back(std::move(r));
      break;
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
