#pragma once
// What the player control's benchmarks on an X display share: a virtual display with the toolkit
// on it, null audio, and the players registered in a sandbox. Made before the QApplication.
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "platform/com.h"
#include "platform/module.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/tests/host_windows.h"
#include "wavelumen/wavelumen_widget.h"

namespace wavelumen::bench {

class XvfbPlayers {
 public:
  XvfbPlayers() {
    if (!display_.Running()) {
      std::fprintf(stderr, "no virtual display: Xvfb is missing\n");
      return;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before the toolkit or any thread starts
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("MORVEX_MPV_AO", "null", 1);  // NOLINT(concurrency-mt-unsafe)
    box_.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
    players_ = plat::LoadLibrary("MediaPlayers.dll");
    if (!players_) {
      std::fprintf(stderr, "no players: %s\n", plat::GetModuleLoadError().c_str());
      return;
    }
    reinterpret_cast<plat::HRESULT (*)()>(plat::GetProcAddress(players_, "DllRegisterServer"))();
  }
  ~XvfbPlayers() {
    if (players_) plat::FreeLibrary(players_);
  }
  XvfbPlayers(const XvfbPlayers&) = delete;
  XvfbPlayers& operator=(const XvfbPlayers&) = delete;

  bool Ready() const { return players_ != nullptr; }
  const morvex::test::Sandbox& Box() const { return box_; }

 private:
  morvex::test::XvfbDisplay display_;
  morvex::test::Sandbox box_;
  plat::HMODULE players_ = nullptr;
};

// The whole control in a stand-alone host window of the given size, shown (after the
// QApplication).
struct ControlOnScreen {
  ControlOnScreen(int width, int height) : ctrl(new CWavelumenCtrl(detached, nullptr, false)) {
    top.resize(width, height);
    top.show();
    window = OpenControlWindow(*ctrl, &top, windows.host, 1);
    ctrl->AttachActions(window);
  }
  ~ControlOnScreen() {
    ctrl->AttachActions(nullptr);
    delete window;
    ctrl->Release();
  }
  ControlOnScreen(const ControlOnScreen&) = delete;
  ControlOnScreen& operator=(const ControlOnScreen&) = delete;

  test::HostWindows windows;
  DetachedActions detached;
  CWavelumenCtrl* ctrl;
  QWidget top;
  CControlWindow* window = nullptr;
};

}  // namespace wavelumen::bench
