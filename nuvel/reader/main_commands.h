#pragma once
// The main window's commands: the 42 hot-key commands turned into actions, the built-in keys,
// and the demo mode that locks the keyboard down to the demo and close commands. Plain C++:
// what a command does goes through a host, so tables of keys run without a window.
#include <cstdint>
#include <string>

#include "nuvel/keydeal/KeyDealU.h"

// What the commands ask of the main window.
enum class TMainAction {
  CloseMainWindow,     // the close query decides
  ToggleHidden,        // minimised: shown maximised; otherwise minimised without activating
  MinimizeMainWindow,  // Esc
  RequestEnd,          // Ctrl+X
  ChangePaperUp,       // the state machine's OnChangePaperUpKey
  ChangePaperDown,     // OnChangePaperDownKey(0, false)
  StepLeft,            // ActHorBackExecute
  StepRight,           // ActHorExecute
  CommonUp,            // OnCommonUpKey(38, true)
  CommonDown,          // OnCommonDownKey(40, false, true)
  PrepareNextPart,
  ScrollUp,    // ActionUpExecute: OnCommonUpKey(33, false)
  ScrollDown,  // ActionDownExecute: OnCommonDownKey(34, false, false)
  ZoomIn,      // ActionScaleBigExecute
  ZoomOut,     // ActLittleExecute
  ChangePaper,
  FitWidth,   // FullXExecute
  FitHeight,  // FullYExecute
};
const char* MainActionName(TMainAction action);

class TMainCommandHost {
 public:
  virtual ~TMainCommandHost() = default;
  virtual void Run(TMainAction action) = 0;
  // The page view's view mode: 0 no page yet, 2 fit to height.
  virtual int ViewMode() const = 0;
  // The state machine waits for a page the user asked for.
  virtual bool WaitingForPage() const = 0;
  virtual bool ReadingStarted() const = 0;
  // A notice that closes by itself.
  virtual void ShowPrompt(const std::string& text) = 0;
  // Every key the window previews reaches the page canvas first.
  virtual void CanvasKeyDown(uint16_t key, uint8_t flags) = 0;
};

// Virtual key codes the main window knows by value.
namespace vk {
inline constexpr uint16_t kEnter = 13, kShift = 16, kCtrl = 17, kEscape = 27;
inline constexpr uint16_t kPageUp = 33, kPageDown = 34, kLeft = 37, kUp = 38, kRight = 39, kDown = 40;
inline constexpr uint16_t kAddKeypad = 107, kSubtractKeypad = 109;
inline constexpr uint16_t kOemPlus = 187, kOemMinus = 189;
inline constexpr uint16_t kL = 76, kX = 88;
}  // namespace vk

class TMainCommands {
 public:
  TMainCommands(const KeyDealU::THotKeyTable& table, TMainCommandHost& host) : table_(table), host_(host) {}

  // The previewed key; true when it was taken (a command ran or the demo swallowed it).
  bool FormKeyDown(uint16_t key, uint8_t flags);
  bool ExecuteHotKey(uint16_t key, uint8_t flags);
  void ExecuteCommand(int number);
  void HandleDemoKey(uint16_t key, uint8_t flags);
  void ToggleDemoMode();
  bool DemoMode() const { return demoMode_; }
  void SetDemoMode(bool on) { demoMode_ = on; }

 private:
  const KeyDealU::THotKeyTable& table_;
  TMainCommandHost& host_;
  bool demoMode_ = false;
};

inline constexpr char kDemoLockedText[] = "演示状态下，不能进行其它操作，请按[演示]键,结束演示";
inline constexpr char kDemoStartText[] = "开始演示...";
inline constexpr char kDemoEndText[] = "结束演示...";
