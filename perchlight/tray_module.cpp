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
// Reports gathered by the delivery thread (touched by it alone) for the next hand-over.
std::vector<Record>& PendingReports() {
  static std::vector<Record> pending;
  return pending;
}
}  // namespace

void HandOverReports() {
  std::vector<Record>& pending = PendingReports();
  if (pending.empty()) return;
  auto batch = std::make_unique<std::vector<Record>>(std::move(pending));
  pending.clear();
  TrayModule& m = TrayModule::Instance();
  plat::HWND window = m.window ? m.window->Window() : plat::HWND();
  if (window && plat::PostMessage(window, kMsgReports, 0, reinterpret_cast<plat::LPARAM>(batch.get())))
    batch.release();
}

void DispatchEngineResponse(const Record& r) {
  if (r.size() < 8) return;
  TrayModule& m = TrayModule::Instance();
  switch (hawser::GetLE32(r.data() + 4)) {
    case hawser::RespTaskStatus:
    case hawser::RespTaskRemoved:
      PendingReports().push_back(r);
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
