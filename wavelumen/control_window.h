#pragma once
// The control's window part: the chain of platform windows a host sees (the control window under
// "AfxWnd42" under the host's window under its frame), its timers and commands, the engine link
// and the hosted players, all on the host's GUI thread. What is drawn goes through ControlView.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "wavelumen/bar_state.h"
#include "wavelumen/control_actions.h"
#include "wavelumen/engine_link.h"
#include "wavelumen/local_probes.h"
#include "wavelumen/player_host.h"
#include "wavelumen/vod_session.h"
#include "wavelumen/wavelumen_ctrl.h"

namespace wavelumen {

// The drawing side (the Qt widget): picture, bar, host frame.
class ControlView {
 public:
  virtual ~ControlView() = default;
  virtual void BarChanged() = 0;
  virtual void ShowPicture(bool show) = 0;
  virtual void PictureChanged(plat::IUnknown* player) = 0;
  virtual void ShowBar(bool show) = 0;
  virtual void SetFullScreen(bool on) = 0;
  // The host's frame moved to `rect` (outside a browser).
  virtual void MoveHostFrame(const HostRect& rect) = 0;
  // The maximized area of the host's screen.
  virtual void MaximizedArea(int& width, int& height) const = 0;
  virtual void SetHostTitle(const std::string& text) = 0;
  virtual void ClientSize(int& width, int& height) const = 0;
  // The host's top window is maximized.
  virtual bool HostZoomed() const = 0;
  // A modal message box with an OK button (texts in UTF-8).
  virtual void MessageBox(const std::string& caption, const std::string& text) = 0;
};

class CControlWindow final : public ControlActions, private PlayerWindow, private StatusView {
 public:
  static constexpr plat::UINT kToggleFullScreen = plat::WM_USER + 2;
  // wParam: the number of the player that could not open its media.
  static constexpr plat::UINT kMediaFailed = plat::WM_USER + 3;
  static constexpr plat::UINT WM_COMMAND = 0x0111;
  static constexpr plat::UINT WM_SYSCOMMAND = 0x0112;
  static constexpr plat::UINT WM_NCLBUTTONDBLCLK = 0x00A3;
  static constexpr plat::WPARAM SC_MAXIMIZE = 0xF030;
  static constexpr plat::WPARAM SC_RESTORE = 0xF120;
  static constexpr plat::WPARAM HTCAPTION = 2;
  static constexpr uintptr_t kPositionTimer = 113;
  static constexpr uintptr_t kStepTimer = 114;

  // `hostWindow`: the platform window of the host (its parent is the host's frame).
  CControlWindow(CWavelumenCtrl& ctrl, ControlView& view, plat::HWND hostWindow,
                 uint16_t enginePort = kVodControlPort);
  ~CControlWindow() override;
  CControlWindow(const CControlWindow&) = delete;
  CControlWindow& operator=(const CControlWindow&) = delete;

  // The creation steps: bar, texts, installFile, and the engine connection a host's kind asks.
  void Start();
  // The view goes with this window (destroyed after it).
  void AdoptView(ControlView* view) { ownedView_.reset(view); }

  plat::HWND Window() const { return window_; }
  plat::HWND HostFrame() const { return hostFrame_; }
  CBarState& Bar() { return bar_; }
  CWavelumenCtrl& Ctrl() { return ctrl_; }
  CPlayerHost& Players() { return players_; }
  CVodSession& Session() { return session_; }
  CEngineLink& Link() { return link_; }
  const std::string& HostTitle() const { return hostTitle_; }
  // A bar command (also what the bar's buttons send as WM_COMMAND).
  void Command(int id);
  // The seek slider was let go at `position` of its range.
  void SliderReleased(uint32_t position);
  // Files dropped on the control: they become the play list, played from its first entry.
  void DropFiles(const std::vector<std::string>& paths);
  // The file dialog's choice (empty: cancelled, nothing changes).
  void OpenLocalFiles(const std::vector<std::string>& paths);
  // Opens the next (or previous) entry of the play list that opens, from its start or on from the
  // current entry.
  void StepPlayList(bool forward, bool fromStart);
  bool Maximized() const { return maximized_; }

  // ControlActions
  void CloseStandalonePlayer() override;
  void LaunchAccelerator() override;
  void ConnectEngine() override { link_.Connect(); }
  void StopEnginePoll() override { link_.StopPoll(); }
  void ClosePlayer() override { players_.ClosePlayer(); }
  void ResumePlayback() override;
  void ResumePlayer() override { players_.ResumePlayer(); }
  void StopPlayback() override { players_.StopPlayback(); }
  void PausePlayback() override { players_.PausePlayback(); }
  void SeekTo(uint32_t second) override { players_.SeekTo(second, true); }
  void ToggleFullScreen() override;
  void OpenWithPlayer(const std::string& path) override { players_.OpenWithPlayer(path); }
  void UpdateVodPosition() override { players_.UpdateVodPosition(); }
  void StartStepTimer(uint32_t ms) override;
  void KillStepTimer() override;
  int32_t WindowHandle() const override { return plat::HandleToLong(window_); }

 private:
  static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
  plat::LRESULT Handle(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
  plat::HWND ThirdAncestor() const;
  void EnableWindowButtons(bool on);

  // PlayerWindow
  void ShowPicture(bool show) override { view_.ShowPicture(show); }
  void PictureChanged(plat::IUnknown* player) override { view_.PictureChanged(player); }
  void ResizeHost(int factor, uint32_t width, uint32_t height) override;
  void SetPositionTimer(bool on) override;
  void PostCommand(int command) override;
  void SetHostTitle(const std::string& text) override;
  void SendSeek(uint32_t second) override { link_.SendSeek(second); }
  void RestartEnginePoll() override { link_.RestartPoll(); }
  void PostMediaFailed(uint32_t player) override;
  void MessageBox(const std::string& caption, const std::string& text) override {
    view_.MessageBox(caption, text);
  }
  // StatusView
  void SetStatusText(const std::string& text) override;
  void SetTimeText(const std::string& text) override;
  void UpdatePlayButtons(int command) override { bar_.UpdatePlayButtons(command); }
  void SetSeekSlider(uint32_t position, bool enabled) override;

  std::unique_ptr<ControlView> ownedView_;
  CWavelumenCtrl& ctrl_;
  ControlView& view_;
  CWavelumenCtrl::State& state_;
  const bool inBrowser_;
  plat::HWND afxWindow_;
  plat::HWND window_;
  plat::HWND hostFrame_;
  std::string hostTitle_;
  std::string installFile_;
  // The size the host frame is to take once full screen ends (a file opened meanwhile).
  struct PendingResize {
    int factor;
    uint32_t width, height;
  };
  std::optional<PendingResize> resizeAfterFullScreen_;
  bool connectAfterLaunch_ = false;
  bool maximized_ = false;
  int playIndex_ = 0;
  CBarState bar_;
  CLocalProbes probes_;
  CPlayerHost players_;
  CVodSession session_;
  CEngineLink link_;
};

}  // namespace wavelumen
