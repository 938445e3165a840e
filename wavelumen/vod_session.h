#pragma once
// What the engine's replies do to the control: the media's kind, duration and picture, the
// buffering pauses and resumes with their status texts, and the end of an item when the engine
// closes. The buffering flag belongs to the control, so two controls in one process never mix.
#include <cstdint>
#include <string>
#include <string_view>

#include "wavelumen/buffering_rule.h"
#include "wavelumen/control_actions.h"
#include "wavelumen/engine_link.h"
#include "wavelumen/wavelumen_ctrl.h"

namespace wavelumen {

// The texts of the control bar and the host window, its buttons and its seek slider.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetTimeText(const std::string& text) = 0;
  virtual void SetHostTitle(const std::string& text) = 0;
  // Play, pause and stop after a command (CBarState::UpdatePlayButtons).
  virtual void UpdatePlayButtons(int command) = 0;
  virtual void SetSeekSlider(uint32_t position, bool enabled) = 0;
};

// The first four characters of a name's extension, lower-cased ("" without a dot): what the
// kinds are chosen by, so "a.rmvbx" is RealMedia and "a.wmvx" nothing.
std::string ExtensionKey(std::string_view name);

// The play-while-downloading kind of an item name by its extension: 0..4, kKindNone for
// others, or `current` unchanged for the MPEG extensions that only play locally.
PlayerKind SelectVodKind(std::string_view name, PlayerKind current);

class CVodSession : public EngineLinkListener {
 public:
  CVodSession(CWavelumenCtrl::State& state, ControlActions& actions, StatusView& view, bool inBrowser)
      : state_(state), actions_(actions), view_(view), inBrowser_(inBrowser) {}

  void OnEngineConnected() override;
  void OnMediaInfo(const VodMediaInfo& info) override;
  void OnProgress(const VodProgressInfo& info) override;
  void OnEngineClosed() override;
  void OnPoll(bool durationKnown) override;

  bool Buffering() const { return buffering_; }
  const std::string& ItemName() const { return itemName_; }
  const std::string& InfoHash() const { return infoHash_; }
  uint32_t FileSize() const { return fileSize_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

 private:
  CWavelumenCtrl::State& state_;
  ControlActions& actions_;
  StatusView& view_;
  const bool inBrowser_;
  bool buffering_ = false;
  uint32_t playable_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fileSize_ = 0;
  std::string itemName_;
  std::string infoHash_;
};

}  // namespace wavelumen
