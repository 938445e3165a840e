#pragma once
// Platform events from the service libraries to the reader's windows, and the waits that let a
// library function wait for a server reply on the GUI thread while window messages, replies and
// other events go on being dispatched.
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "lanyard/CommConst.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "rosterly/export.h"

class ROSTERLY_API CUIManager {
 public:
  // PlatformNotifyMessage: wParam the event code, lParam a number or a record valid only during
  // the call.
  static constexpr plat::UINT kPlatformNotifyMessage = 11112;
  // Limits of the waits.
  static constexpr plat::DWORD kReplyWaitMs = 30000;
  static constexpr plat::DWORD kContactWaitMs = 60000;
  static constexpr plat::DWORD kBlockWaitMs = 30000;
  // Longest single pass of a wait: other threads' changes (contact, a result set by the
  // dispatcher thread) are seen at least this often.
  static constexpr plat::DWORD kPassMs = 50;

  static CUIManager* instance();
  static void free();
  static CUIManager* m_pInstance;

  virtual ~CUIManager();

  // Appends (code, window) unless that pair is registered already.
  void RegUIEvent(COMM_CONST::_cmd_code code, plat::HWND window);
  // To every existing window registered for the code, in registration order.
  void NotifyUI(COMM_CONST::_cmd_code code, long value);
  // To the communication layer's notify window, when there is one.
  void NotifyMainUI(COMM_CONST::_cmd_code code, long value);
  void EnableNotifyMainWnd(bool on);
  bool IsNotifyEnabled() const;

  // Pumps until `result` becomes non-zero: its value; -2 after 30 s, -1 on WM_QUIT (posted again
  // so that the program's own loop ends too). A wait that ends without the result withdraws
  // `result` from the request that refers to it, so a late reply writes nowhere.
  int ProcessMsgAndWait(int& result);
  // Pumps until the communication layer is contacted: true; false after 60 s or on WM_QUIT.
  bool ProcessMsgAndWaitContacted();
  // The same, also ended (false) when `cancel` becomes true.
  bool ProcessMsgAndWaitContacted(bool& cancel);
  // Blocks up to 30 s for the event; true only when it was set. The event is withdrawn from its
  // request and its handle closed in every case.
  bool BlockThread(plat::HANDLE event);

 private:
  CUIManager() = default;
  CUIManager(const CUIManager&) = delete;
  CUIManager& operator=(const CUIManager&) = delete;

  enum class PassEnd { kNone, kQuit, kFailed };
  // One pass of a wait: waits for a message up to `ms` and dispatches what is queued.
  PassEnd Pump(plat::DWORD ms);
  // The contact wait with an optional cancel flag.
  bool WaitContacted(const bool* cancel);

  std::mutex lock_;  // the list; never held while sending
  std::atomic<bool> enabled_{true};
  std::vector<std::pair<COMM_CONST::_cmd_code, plat::HWND>> registered_;
};
