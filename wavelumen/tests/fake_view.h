/*
 * Stands in for the control's window in tests. Calls from the control end up in public fields that
 * a test reads afterwards, while the size and zoom questions are answered from fields a test can
 * set beforehand.
 */
#pragma once
// The drawing side of the control without a display: remembers what it was told.
#include <string>
#include <vector>

#include "wavelumen/control_window.h"

namespace wavelumen::test {

class FakeView final : public ControlView {
 public:
  void BarChanged() override { ++barChanges; }
  void ShowPicture(bool show) override { pictureShown = show; }
  // Keeps the bare pointer without taking a reference, so it is good for comparing but does not
  // keep the player alive.
  void PictureChanged(plat::IUnknown* p) override { player = p; }
  void ShowBar(bool show) override { barShown = show; }
  void SetFullScreen(bool on) override { fullScreen = on; }
  void MoveHostFrame(const HostRect& rect) override { frame = rect; }
  // A fixed area, so a test can compare with exact numbers.
  void MaximizedArea(int& w, int& h) const override {
    w = 1024;
    h = 738;
  }
  void SetHostTitle(const std::string& text) override { title = text; }
  void ClientSize(int& w, int& h) const override {
    w = width;
    h = height;
  }

  bool HostZoomed() const override { return zoomed; }
  void MessageBox(const std::string& caption, const std::string& text) override {
    boxes.push_back(caption + ": " + text);
  }

  int barChanges = 0;
  std::vector<std::string> boxes;  // "caption: text" of each message box shown
  bool zoomed = false;
  bool pictureShown = false;
  bool barShown = true;
  bool fullScreen = false;
  plat::IUnknown* player = nullptr;
  HostRect frame;
  std::string title;
  int width = 408;
  int height = 401;
};

}  // namespace wavelumen::test
