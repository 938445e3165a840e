#pragma once
// What the worker's requests need of the desktop: balloons, the save dialog, questions, boxes and
// the clipboard. Qt lives on the UI thread alone, so the worker sends each of these to the tray
// window and waits until the user has answered there.
#include <functional>
#include <string>

#include "perchlight/tray_worker.h"

namespace perchlight {

// lParam points to a ModalCall; the window runs it and returns.
inline constexpr plat::UINT kMsgModal = plat::WM_APP + 0x101;
struct ModalCall {
  std::function<void()> run;
};

class WorkerServices : public WindowBalloons {
 public:
  explicit WorkerServices(plat::HWND window) : WindowBalloons(window), window_(window) {}
  SaveChoice AskSavePath(const std::string& folder, const std::string& name,
                         const std::string& pattern) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  bool SetClipboardText(const std::string& text) override;

 private:
  // Runs `call` on the window's thread; false when the window is gone.
  bool OnWindowThread(std::function<void()> call);
  plat::HWND window_;
};

// The Qt side of those calls, on the UI thread.
SaveChoice RunSaveDialog(const std::string& folder, const std::string& name, const std::string& pattern);

}  // namespace perchlight
