/*
 * Defines interchangeable input tools behind one interface: mouse, key and timer events arrive
 * through virtual methods whose default does nothing, so a tool overrides what it reacts to.
 * Selecting and Flash drawing each own a private scrolling tool, and selecting passes releases and
 * moves straight to it. A tool keeps references to its control, host and annex manager, so these
 * must outlive it. Annexes are held weakly, so a tool does not keep a removed one alive.
 */
#pragma once
// The canvas tools: drag-scrolling the page, picking an annex, and drawing, moving, resizing
// and deleting a Flash annex.
#include <cstdint>

#include "nuvel/reader/annexes/annex_manager.h"
#include "nuvel/reader/annexes/canvas_host.h"

class TPaperCanvasControl;

enum class TMouseButton { Left, Right, Middle };
constexpr int kDeleteKey = 46;

struct TCanvasPoint {
  int32_t x = 0, y = 0;
};

class TAbsOper {
 public:
  TAbsOper(TPaperCanvasControl& control, TCanvasHost& host);
  virtual ~TAbsOper() = default;
  // Gives each tool class a fixed number, 0 for scrolling, 1 for selecting, 2 for the picture tool
  // and 3 for Flash, so a base pointer reveals which tool it holds.
  virtual uint8_t Kind() const = 0;
  virtual void OnOperStarted(TAbsOper* previous) {}
  virtual void OnOperCompleted();
  virtual void OnOperStopped() {}
  virtual void MouseUp(TMouseButton button, int32_t x, int32_t y) {}
  virtual void MouseMove(int32_t x, int32_t y) {}
  virtual void MouseDown(TMouseButton button, int32_t x, int32_t y) {}
  virtual void KeyDown(int key) {}
  virtual void Click() {}
  virtual void OnTimer() {}

  uint8_t startMode = 0;

 protected:
  TPaperCanvasControl& control_;
  TCanvasHost& host_;
  TAnnexManager& manager_;
};

class TExporeOper : public TAbsOper {
 public:
  using TAbsOper::TAbsOper;
  uint8_t Kind() const override { return 0; }
  void OnOperStopped() override;
  void MouseUp(TMouseButton button, int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;
  void MouseDown(TMouseButton button, int32_t x, int32_t y) override;
  void OnTimer() override;
  bool Dragging() const { return dragging_; }
  bool Pressed() const { return pressed_; }

 private:
  bool pressed_ = false;
  bool dragging_ = false;
  int ticks_ = 0;
  TCanvasPoint last_;
};

class TSelectIngObject : public TAbsOper {
 public:
  TSelectIngObject(TPaperCanvasControl& control, TCanvasHost& host)
      : TAbsOper(control, host), explore_(control, host) {}
  uint8_t Kind() const override { return 1; }
  void OnOperStopped() override { explore_.OnOperStopped(); }
  void MouseUp(TMouseButton button, int32_t x, int32_t y) override { explore_.MouseUp(button, x, y); }
  void MouseMove(int32_t x, int32_t y) override { explore_.MouseMove(x, y); }
  void MouseDown(TMouseButton button, int32_t x, int32_t y) override;
  TExporeOper& Explore() { return explore_; }

  // Lock it before use: the result is null when nothing was picked or the annex has since been
  // destroyed.
  std::weak_ptr<TAdverisment> picked;
  TCanvasPoint pressPoint;

 private:
  TExporeOper explore_;
};

// A picture annex's tool: it ignores all input.
class TDrawBg : public TAbsOper {
 public:
  using TAbsOper::TAbsOper;
  uint8_t Kind() const override { return 2; }
};

class TDrawFlash : public TAbsOper {
 public:
  TDrawFlash(TPaperCanvasControl& control, TCanvasHost& host)
      : TAbsOper(control, host), explore_(control, host) {}
  uint8_t Kind() const override { return 3; }
  void OnOperStarted(TAbsOper* previous) override;
  void OnOperCompleted() override;
  void OnOperStopped() override;
  void MouseUp(TMouseButton button, int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;
  void MouseDown(TMouseButton button, int32_t x, int32_t y) override;
  void KeyDown(int key) override;
  void OnTimer() override;

  int Phase() const { return phase_; }
  bool Dragging() const { return dragging_; }
  // The returned pointer keeps the annex alive while the caller holds it; it is null when no annex
  // is set or the annex is gone.
  TAnnexPtr Edited() const { return edited_.lock(); }
  const TAnnexRect& Band() const { return band_; }

 private:
  void StartDrag(THandleCode code, TCanvasPoint at);
  void EndDrag();
  void StopTimer();
  // The offsets are 64-bit because the difference of two 32-bit coordinates may not fit in 32
  // bits: 2000000000 - (-2000000000) is 4000000000. Being static, it can change only the rectangle
  // passed in, not the tool.
  static void MoveEdges(TAnnexRect& rect, THandleCode code, int64_t dx, int64_t dy);
  void DrawBand();
  void UpdateReference(TAdverisment& annex);

  int phase_ = 0;
  TAnnexRect band_;
  bool bandShown_ = false;
  TAnnexRect drawn_;
  TCanvasPoint firstCorner_;
  TAdvertData data_;
  TExporeOper explore_;
  std::weak_ptr<TAdverisment> edited_;
  bool buttonHeld_ = false;
  bool hovering_ = false;
  THandleCode hoverCode_ = THandleCode::Top;
  THandleCode dragCode_ = THandleCode::Inside;
  bool dragging_ = false;
  bool timerRunning_ = false;
  int ticks_ = 0;
  // (0, 0) is a valid position, so press_ alone cannot tell whether a press was recorded.
  bool hasPress_ = false;
  TCanvasPoint press_;
  TCanvasPoint last_;
};
