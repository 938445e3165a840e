#include "rosterly/UIManager.h"

#include <algorithm>

#include "lanyard/CommLayProxy.h"
#include "lanyard/Request.h"
#include "platform/clock.h"

CUIManager* CUIManager::m_pInstance = nullptr;

namespace {
std::mutex& InstanceLock() {
  static std::mutex m;
  return m;
}

// The result slot and the cancel flag may be written by another thread (the dispatcher thread
// when no window is registered, a Logout from another thread).
int LoadSlot(const int& slot) { return __atomic_load_n(&slot, __ATOMIC_ACQUIRE); }
bool LoadFlag(const bool& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
}  // namespace

CUIManager* CUIManager::instance() {
  // Every event asks for it: no lock once it exists.
  if (CUIManager* p = __atomic_load_n(&m_pInstance, __ATOMIC_ACQUIRE)) return p;
  std::lock_guard<std::mutex> g(InstanceLock());
  if (m_pInstance == nullptr) __atomic_store_n(&m_pInstance, new CUIManager(), __ATOMIC_RELEASE);
  return m_pInstance;
}

void CUIManager::free() {
  CUIManager* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(InstanceLock());
    gone = __atomic_exchange_n(&m_pInstance, nullptr, __ATOMIC_ACQ_REL);
  }
  delete gone;
}

CUIManager::~CUIManager() = default;

void CUIManager::RegUIEvent(COMM_CONST::_cmd_code code, plat::HWND window) {
  std::lock_guard<std::mutex> g(lock_);
  const auto entry = std::make_pair(code, window);
  if (std::find(registered_.begin(), registered_.end(), entry) == registered_.end())
    registered_.push_back(entry);
}

void CUIManager::NotifyUI(COMM_CONST::_cmd_code code, long value) {
  // A window procedure may register or re-enter while we send: walk a copy.
  std::vector<plat::HWND> targets;
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [c, window] : registered_) {
      if (c == code) targets.push_back(window);
    }
  }
  for (plat::HWND window : targets) {
    if (plat::IsWindow(window)) {
      plat::SendMessage(window, kPlatformNotifyMessage, static_cast<plat::WPARAM>(code),
                        static_cast<plat::LPARAM>(value));
    }
  }
}

void CUIManager::NotifyMainUI(COMM_CONST::_cmd_code code, long value) {
  if (!IsNotifyEnabled()) return;
  const plat::HWND window = CCommLayProxy::instance()->GetNotifyHwnd();
  if (window == plat::HWND{}) return;
  plat::SendMessage(window, kPlatformNotifyMessage, static_cast<plat::WPARAM>(code),
                    static_cast<plat::LPARAM>(value));
}

void CUIManager::EnableNotifyMainWnd(bool on) { enabled_ = on; }

bool CUIManager::IsNotifyEnabled() const { return enabled_; }

CUIManager::PassEnd CUIManager::Pump(plat::DWORD ms) {
  if (plat::MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, plat::QS_ALLINPUT) == plat::WAIT_FAILED) {
    return PassEnd::kFailed;
  }
  // One message a pass, so the wait's condition is looked at after each.
  plat::MSG msg{};
  if (!plat::PeekMessage(&msg, plat::HWND{}, 0, 0, plat::PM_REMOVE)) return PassEnd::kNone;
  if (msg.message == plat::WM_QUIT) {
    // Ours is a nested loop: the program's own loop must still see the quit.
    plat::PostQuitMessage(static_cast<int>(msg.wParam));
    return PassEnd::kQuit;
  }
  plat::TranslateMessage(&msg);
  plat::DispatchMessage(&msg);
  return PassEnd::kNone;
}

int CUIManager::ProcessMsgAndWait(int& result) {
  const plat::DWORD start = plat::GetTickCount();
  int outcome = 0;
  for (;;) {
    const int value = LoadSlot(result);
    if (value != 0) return value;
    const plat::DWORD elapsed = plat::GetTickCount() - start;
    if (elapsed >= kReplyWaitMs) {
      outcome = -2;
      break;
    }
    const PassEnd end = Pump(std::min<plat::DWORD>(kPassMs, kReplyWaitMs - elapsed));
    if (end == PassEnd::kQuit) {
      outcome = -1;
      break;
    }
    if (end == PassEnd::kFailed) {
      outcome = -2;
      break;
    }
  }
  // From here on a late reply writes nowhere; one that got in first still counts.
  WithdrawRequestWaiter(&result, nullptr);
  const int late = LoadSlot(result);
  return outcome == -2 && late != 0 ? late : outcome;
}

bool CUIManager::WaitContacted(const bool* cancel) {
  CCommLayProxy* layer = CCommLayProxy::instance();
  const plat::DWORD start = plat::GetTickCount();
  for (;;) {
    if (cancel != nullptr && LoadFlag(*cancel)) return false;
    if (layer->IsContacted()) return true;
    const plat::DWORD elapsed = plat::GetTickCount() - start;
    if (elapsed >= kContactWaitMs) return false;
    if (Pump(std::min<plat::DWORD>(kPassMs, kContactWaitMs - elapsed)) != PassEnd::kNone) return false;
  }
}

bool CUIManager::ProcessMsgAndWaitContacted() { return WaitContacted(nullptr); }

bool CUIManager::ProcessMsgAndWaitContacted(bool& cancel) { return WaitContacted(&cancel); }

bool CUIManager::BlockThread(plat::HANDLE event) {
  const bool signalled = event && plat::WaitForSingleObject(event, kBlockWaitMs) == plat::WAIT_OBJECT_0;
  // The request must not set a handle that is gone.
  WithdrawRequestWaiter(nullptr, &event);
  plat::CloseHandle(event);
  return signalled;
}
