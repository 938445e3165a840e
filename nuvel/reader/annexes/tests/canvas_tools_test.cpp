/*
 * Drives a real TPaperCanvasControl in faked surroundings and checks how its tools answer mouse,
 * key, timer and page events. FakeHost records what the control asks of its window and hands out
 * FakeView objects, whose calls are counted in the host's ViewLog; NoService takes the place of
 * the server. Time passes only through FakeHost::Tick, so a held button is a number of ticks
 * between MouseDown and the next event. The tests that edit an annex put it on paper 5, part 1,
 * show that page, pick it in edit mode and then compare its rectangles, the current tool and the
 * host's records.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "handbill/Handbill.h"
#include "nuvel/reader/annexes/canvas_control.h"

namespace {

// Held by the host and not by the views: a view goes away when its annex stops being the shown
// one, while the counts must last for the whole test.
struct ViewLog {
  int loads = 0, places = 0, hides = 0, handleDraws = 0;
};

class FakeView : public TAnnexView {
 public:
  FakeView(TAdverisment& annex, ViewLog& log) : annex_(annex), log_(log) {}
  void LoadContent() override { ++log_.loads; }
  // Clears the annex's FHidden flag as well as counting; HideView leaves the flag alone.
  void PlaceView() override {
    annex_.FHidden = 0;
    ++log_.places;
  }
  void HideView() override { ++log_.hides; }
  void DrawHandles() override { ++log_.handleDraws; }

 private:
  TAdverisment& annex_;
  ViewLog& log_;
};

// Zooms and page corner are plain fields that a test sets before the event that has to see them.
// Cursor, scrolls, bands and page reports are kept for checking afterwards.
class FakeHost : public TCanvasHost {
 public:
  TFitZooms Zooms() const override { return zooms; }
  int32_t EffectiveZoom() const override { return effective; }
  int ViewMode() const override { return 1; }
  int32_t PageLeft() const override { return pageLeft; }
  int32_t PageTop() const override { return pageTop; }
  void ScrollBy(int32_t dx, int32_t dy) override { scrolls.push_back({dx, dy}); }
  void SetCursor(TCanvasCursor c) override { cursor = c; }
  void RefreshPageView() override { ++refreshes; }
  void InvalidateRect(const TAnnexRect&) override {}
  void DrawXorRect(const TAnnexRect& r) override { xorRects.push_back(r); }
  void SetTitle(int32_t, int32_t) override {}
  // Shares one list with SetPreviousPaper, so a test can check the order of the two calls and not
  // just their arguments.
  void ReportPage(int32_t paper, int32_t part) override {
    tracker.push_back("page " + std::to_string(paper) + " " + std::to_string(part));
  }
  void SetPreviousPaper(int32_t paper) override { tracker.push_back("previous " + std::to_string(paper)); }
  // Fills in the data even when it returns false, so a caller that ignored the result would create
  // an annex from a refused dialog.
  bool RunAdverDialog(TAdvertData& data) override {
    ++dialogs;
    data = dialogData;
    return dialogOk;
  }
  void StartToolTimer(TAbsOper* tool) override { timers.insert(tool); }
  void StopToolTimer(TAbsOper* tool) override { timers.erase(tool); }
  TAnnexViewFactory ViewFactory() const override {
    // The void pointer must be the ViewLog that ViewContext returns, since the cast is unchecked.
    // The view keeps a reference to its annex and must not outlive it.
    return [](TAdverisment& a, void* context) -> std::unique_ptr<TAnnexView> {
      return std::make_unique<FakeView>(a, *static_cast<ViewLog*>(context));
    };
  }
  void* ViewContext() override { return &views; }

  // 100 ms of the tools' timers.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // A tool may start or stop timers from inside OnTimer, which would invalidate an iterator
      // over the live set. The loop therefore walks a copy and looks each tool up again before
      // calling it, so one stopped earlier in the same tick is skipped.
      const std::set<TAbsOper*> running = timers;
      for (TAbsOper* t : running)
        if (timers.count(t)) t->OnTimer();
    }
  }

  TFitZooms zooms{1000, 800, 0};
  int32_t effective = 1000;
  int32_t pageLeft = 0, pageTop = 0;
  std::vector<std::pair<int32_t, int32_t>> scrolls;
  TCanvasCursor cursor = TCanvasCursor::Default;
  int refreshes = 0;
  std::vector<TAnnexRect> xorRects;
  int dialogs = 0;
  bool dialogOk = true;
  TAdvertData dialogData;
  std::set<TAbsOper*> timers;
  ViewLog views;
  std::vector<std::string> tracker;
};

// Lets the control run without a server: queries bring nothing back, an update answers 0 and a
// deletion answers 1.
class NoService : public TAdverService {
 public:
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 1; }
};

class CanvasTest : public testing::Test {
 protected:
  void SetUp() override {
    SetAnnexLogSink([this](const std::string& l) { log.push_back(l); });
  }
  // The sink captures this fixture. It has to be taken off before the members go, because log is
  // declared after control and so is destroyed first; a line logged while control is destroyed
  // would otherwise reach a dead vector.
  void TearDown() override { SetAnnexLogSink(nullptr); }

  // Puts an annex on paper 5, part 1, so a test sees it only after SetCurrentPart(5, 1). The
  // rectangle is in page units at zoom 1000. The manager and the caller share the object, which
  // lets a test inspect it after the control has changed it.
  TAnnexPtr AddFlash(TAnnexRect rect, uint8_t kind = 0) {
    auto a = std::make_shared<TAdverisment>();
    a->paperId = 5, a->partId = 1, a->id = 0, a->kind = kind;
    a->text = "http://host/a.swf";
    a->SetReferenceRect(rect);
    a->referenceZoom = 1000;
    control.GetAnnexManager().AddRgn(a);
    return a;
  }
  // Matches any part of a logged line, exactly as spelled. Lines pile up over the whole test, so a
  // hit may come from an earlier step.
  bool Logged(const std::string& text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Edit mode with the annex picked at (x, y) and the button released at once.
  void Pick(int32_t x, int32_t y) {
    control.SetEditMode(1);
    control.MouseDown(TMouseButton::Left, x, y);
    control.MouseUp(TMouseButton::Left, x, y);
  }

  FakeHost host;
  NoService service;
  // Built from host and service, which are declared above it so that they exist first and are
  // destroyed after it.
  TPaperCanvasControl control{host, service};
  std::vector<std::string> log;
};

// The threshold lies between one and two ticks. The scroll is the press point minus the current
// point: from (100, 100) to (90, 120) gives (10, -20), so the page follows the pointer. Releasing
// must restore the cursor and stop the timer in both cases, which also leaves a clean start for
// the second one.
TEST_F(CanvasTest, HoldingStartsADragScrollOnlyAfterTwoTicks) {
  control.SetCurrentPart(5, 1);
  struct Case {
    int ticks;  // 150 ms is one tick, 250 ms two
    bool drags;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.ticks);
    host.scrolls.clear();
    control.MouseDown(TMouseButton::Left, 100, 100);
    host.Tick(c.ticks);
    control.MouseMove(90, 120);
    EXPECT_EQ(host.scrolls.size(), c.drags ? 1u : 0u);
    if (c.drags) {
      EXPECT_EQ(host.scrolls[0], (std::pair<int32_t, int32_t>{10, -20}));
      EXPECT_EQ(host.cursor, TCanvasCursor::Drag);
    }
    control.MouseUp(TMouseButton::Left, 90, 120);
    EXPECT_EQ(host.cursor, TCanvasCursor::Default);
    EXPECT_TRUE(host.timers.empty());
  }
}

// Asking for edit mode 0 while its tool is already active must not restart that tool. If it did,
// the hold counted by the two ticks would be lost and the move would no longer scroll.
TEST_F(CanvasTest, ActivatingTheCurrentToolDoesNotStopIt) {
  control.SetCurrentPart(5, 1);
  control.MouseDown(TMouseButton::Left, 100, 100);
  host.Tick(2);
  control.SetEditMode(0);
  control.MouseMove(100, 90);
  EXPECT_EQ(host.scrolls.size(), 1u);
}

// With a fit-width zoom of 2000 against the reference zoom of 1000, each coordinate doubles: 10
// becomes 20 and 50 becomes 100. The second half checks that an annex arriving by event takes over
// the selection and the view from the first.
TEST_F(CanvasTest, PageChangeShowsTheVisibleAnnexAndAnArrivingOne) {
  TAnnexPtr a = AddFlash({10, 10, 50, 50});
  host.zooms.fitWidthZoom = 2000;
  control.SetCurrentPart(5, 1);
  ASSERT_EQ(control.Selected(), a);
  ASSERT_NE(a->View(), nullptr);
  EXPECT_EQ(a->currentRect, (TAnnexRect{20, 20, 100, 100}));
  EXPECT_EQ(host.views.places, 1);

  // Arrives from the advertising client while its page is on screen.
  auto b = std::make_shared<TAdverisment>();
  b->paperId = 5, b->partId = 1, b->id = 99, b->kind = 1;
  b->SetReferenceRect({0, 0, 5, 5});
  uint8_t bytes[kAnnexRecordMax];
  const size_t n = b->RecordToBytes(bytes, sizeof bytes);
  // The notice points into the local byte array and does not own it, so both have to stay alive
  // during the OnPlatformEvent call.
  AdverNotifyRecord notice{static_cast<uint32_t>(n), bytes};
  control.OnPlatformEvent(kAnnexEvent, reinterpret_cast<intptr_t>(&notice));
  ASSERT_NE(control.Selected(), nullptr);
  EXPECT_EQ(control.Selected()->id, 99);
  EXPECT_NE(control.Selected()->View(), nullptr);
  EXPECT_EQ(a->View(), nullptr);
  // (2, 2) lies inside the arrived annex, which starts at the page corner, and outside the first
  // one.
  Pick(2, 2);
  EXPECT_EQ(control.CurrentTool()->Kind(), 2) << "a picture annex's inert tool";
  EXPECT_FALSE(Logged("Selecting Obj View Invalid!"));

  control.SetCurrentPart(5, 2);
  EXPECT_EQ(control.Selected(), nullptr);
  EXPECT_EQ(control.CurrentTool()->Kind(), 1) << "back to the edit mode's base tool";
}

// The first page has no predecessor and reports none. After that the paper being left is reported
// before the new page, even when only the part changes, as from part 1 to part 2 of paper 5.
TEST_F(CanvasTest, EachPageShownIsReportedWithThePaperBefore) {
  control.SetCurrentPart(5, 1);
  control.SetCurrentPart(5, 2);
  control.SetCurrentPart(7, 1);
  EXPECT_EQ(host.tracker,
            (std::vector<std::string>{"page 5 1", "previous 5", "page 5 2", "previous 5", "page 7 1"}));
}

TEST_F(CanvasTest, EachHandleDraggedMovesItsEdges) {
  struct Case {
    const char* what;
    int32_t x, y;         // press
    TAnnexRect expected;  // after a move of (+6, +4)
    TCanvasCursor hover;
  };
  // Each handle moves only the edges it touches. For the top handle a drag of (+6, +4) changes the
  // top from 100 to 104 and ignores the horizontal part; a corner takes both parts, and a press
  // inside shifts all four edges.
  const Case cases[] = {
      {"top", 150, 100, {100, 104, 200, 200}, TCanvasCursor::SizeNS},
      {"bottom", 150, 200, {100, 100, 200, 204}, TCanvasCursor::SizeNS},
      {"left", 100, 150, {106, 100, 200, 200}, TCanvasCursor::SizeWE},
      {"right", 200, 150, {100, 100, 206, 200}, TCanvasCursor::SizeWE},
      {"top right", 200, 100, {100, 104, 206, 200}, TCanvasCursor::SizeNESW},
      {"bottom left", 100, 200, {106, 100, 200, 204}, TCanvasCursor::SizeNESW},
      {"bottom right", 200, 200, {100, 100, 206, 204}, TCanvasCursor::SizeNWSE},
      {"top left", 100, 100, {106, 104, 200, 200}, TCanvasCursor::SizeNWSE},
      {"inside", 150, 150, {106, 104, 206, 204}, TCanvasCursor::Move},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Host, control and annex are new for every case, so a rectangle moved by one handle cannot
    // shift the press points of the next.
    FakeHost h;
    TPaperCanvasControl ctl(h, service);
    auto a = std::make_shared<TAdverisment>();
    a->paperId = 5, a->partId = 1, a->id = 7, a->kind = 0;
    a->SetReferenceRect({100, 100, 200, 200});
    a->referenceZoom = 1000;
    ctl.GetAnnexManager().AddRgn(a);
    ctl.SetCurrentPart(5, 1);
    ctl.SetEditMode(1);
    ctl.MouseDown(TMouseButton::Left, 150, 150);  // picks it
    ctl.MouseUp(TMouseButton::Left, 150, 150);
    // The cast to TDrawFlash further down is unchecked and relies on this kind.
    ASSERT_EQ(ctl.CurrentTool()->Kind(), 3);
    ctl.MouseMove(c.x, c.y);
    EXPECT_EQ(h.cursor, c.hover);
    ctl.MouseDown(TMouseButton::Left, c.x, c.y);
    ctl.MouseMove(c.x + 3, c.y + 2);
    // The second move is measured from the press and not added to the first: for the top edge,
    // adding both would give 100 + 2 + 4 = 106 where 104 is expected.
    ctl.MouseMove(c.x + 6, c.y + 4);
    const auto* flash = static_cast<TDrawFlash*>(ctl.CurrentTool());
    EXPECT_EQ(flash->Band(), c.expected) << "the rubber band follows";
    const int places = h.views.places;
    ctl.MouseUp(TMouseButton::Left, c.x + 6, c.y + 4);
    EXPECT_EQ(a->currentRect, c.expected);
    // Reference and shown rectangles can be equal here because the zoom is 1000 and the page
    // corner is (0, 0).
    EXPECT_EQ(a->referenceRect_, c.expected) << "saved as it is shown";
    EXPECT_EQ(a->FIsNew, 1) << "the next save sends it";
    EXPECT_EQ(h.views.places, places + 1);
    EXPECT_EQ(h.cursor, TCanvasCursor::Default);
    // Drawing the same band twice with XOR restores the pixels, so an odd count would mean that
    // one is left on screen.
    EXPECT_EQ(h.xorRects.size() % 2, 0u) << "every band drawn is erased";
  }
}

// A drag with no horizontal movement at all still counts as a change: only the top moves, from 100
// to 80, and the view is placed once on release.
TEST_F(CanvasTest, AStraightDragReplacesTheView) {
  TAnnexPtr a = AddFlash({100, 100, 200, 200});
  control.SetCurrentPart(5, 1);
  Pick(150, 150);
  control.MouseDown(TMouseButton::Left, 150, 100);
  control.MouseMove(150, 80);
  const int places = host.views.places;
  control.MouseUp(TMouseButton::Left, 150, 80);
  EXPECT_EQ(a->currentRect, (TAnnexRect{100, 80, 200, 200}));
  EXPECT_EQ(host.views.places, places + 1);
}

// One press both picks the annex and, if held, starts moving it, but a tick later than the page
// scroll does. The move of (+10, +20) then shifts every edge, giving 110, 120, 210, 220.
TEST_F(CanvasTest, HoldingOnTheAnnexForThreeTicksMovesItWhole) {
  TAnnexPtr a = AddFlash({100, 100, 200, 200});
  control.SetCurrentPart(5, 1);
  control.SetEditMode(1);
  control.MouseDown(TMouseButton::Left, 150, 150);
  host.Tick(2);
  auto* flash = static_cast<TDrawFlash*>(control.CurrentTool());
  EXPECT_FALSE(flash->Dragging());
  host.Tick(1);
  EXPECT_TRUE(flash->Dragging());
  EXPECT_EQ(host.cursor, TCanvasCursor::Drag);
  control.MouseMove(160, 170);
  control.MouseUp(TMouseButton::Left, 160, 170);
  EXPECT_EQ(a->currentRect, (TAnnexRect{110, 120, 210, 220}));

  // Released before the third tick: nothing moves, the tool stays.
  control.MouseDown(TMouseButton::Left, 500, 500);  // away from it: an explore press
  control.MouseUp(TMouseButton::Left, 500, 500);
  EXPECT_EQ(control.CurrentTool()->Kind(), 1) << "a release away returns to picking";
}

// Two clicks set opposite corners in either order, and the rectangle is normalised. Page units
// come from subtracting the page corner and scaling by 1000/2000: left (120 - 20) / 2 = 50, top
// (60 - 10) / 2 = 25, right 100, bottom 50.
TEST_F(CanvasTest, DrawingANewAnnex) {
  control.SetCurrentPart(5, 1);
  host.zooms.fitWidthZoom = 1000;
  host.effective = 2000;
  host.pageLeft = 20, host.pageTop = 10;
  host.dialogData = {"http://host/Movie.SWF", true, 12, 3, "name"};
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    host.dialogOk = ok;
    // The second argument chooses the job of the tool: 0 draws a new annex, 1 works on the picked
    // one.
    control.ActivateTool(3, 0);
    control.MouseUp(TMouseButton::Left, 220, 110);
    control.MouseMove(180, 90);
    control.MouseUp(TMouseButton::Left, 120, 60);  // the opposite corner, up and left
    const auto& list = control.GetAnnexManager().GetAnnexList();
    if (!ok) {
      EXPECT_TRUE(list.empty());
      // A refused dialog leaves the drawing tool active with nothing added, so the next round
      // starts from that state.
      EXPECT_EQ(static_cast<TDrawFlash*>(control.CurrentTool())->Phase(), 2);
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    const TAnnexPtr& a = list[0];
    EXPECT_EQ(a->currentRect, (TAnnexRect{120, 60, 220, 110}));
    EXPECT_EQ(a->referenceRect_, (TAnnexRect{50, 25, 100, 50}))
        << "at the fit-width zoom, from the page corner";
    EXPECT_EQ(a->referenceZoom, 1000);
    EXPECT_EQ(a->kind, 0) << "\".swf\" without regard to case";
    EXPECT_EQ(a->FIsNew, 1);
    EXPECT_EQ(a->paperId, 5);
    EXPECT_EQ(a->ownerId, 12);
    EXPECT_EQ(control.Selected(), a);
    EXPECT_EQ(control.EditMode(), 1);
    EXPECT_EQ(control.CurrentTool()->Kind(), 1);
  }
  EXPECT_EQ(host.dialogs, 2);
}

// Showing a page already selects its annex, so the first key press proves that being selected is
// not enough: the annex must have been picked for editing. The last key press has no check after
// it and only has to survive an empty selection.
TEST_F(CanvasTest, DeleteRemovesTheEditedAnnexOnly) {
  TAnnexPtr a = AddFlash({100, 100, 200, 200});
  control.SetCurrentPart(5, 1);
  control.SetEditMode(1);
  control.KeyDown(kDeleteKey);  // nothing is being edited
  EXPECT_EQ(control.GetAnnexManager().GetAnnexList().size(), 1u);
  Pick(150, 150);
  control.KeyDown(kDeleteKey);
  EXPECT_TRUE(control.GetAnnexManager().GetAnnexList().empty());
  EXPECT_EQ(control.Selected(), nullptr);
  EXPECT_EQ(control.EditMode(), 0);
  EXPECT_TRUE(Logged("TPaperCanvasControl.OnDelSelectingObj RemoveRgn Success"));
  control.KeyDown(kDeleteKey);
}

// Starting the tool in this mode without a picked annex logs one of two messages, depending on
// whether the tool before it was the picking tool. The tool is then left with no object, and a
// press and release must not leave a timer running.
TEST_F(CanvasTest, MoveToolNeedsAPickedAnnex) {
  control.SetCurrentPart(5, 1);
  control.ActivateTool(3, 1);  // from the explore tool
  EXPECT_TRUE(Logged("TDrawFlash OnOperStarted Must Start At  TSelectIngObject !"));
  control.SetEditMode(1);
  control.MouseDown(TMouseButton::Left, 5, 5);  // picks nothing
  control.MouseUp(TMouseButton::Left, 5, 5);
  control.ActivateTool(3, 1);
  EXPECT_TRUE(Logged("preOper FSeledObj  is nil!"));
  control.MouseDown(TMouseButton::Left, 5, 5);
  control.MouseUp(TMouseButton::Left, 5, 5);
  EXPECT_TRUE(host.timers.empty());
}

}  // namespace

namespace {

// Shown position is reference times zoom / 1000 plus the page corner. At zoom 2000 and corner (10,
// -300), left is 100 * 2 + 10 = 210 and top is 50 * 2 - 300 = -200.
TEST_F(CanvasTest, TheVisibleAnnexFollowsItsPage) {
  TAnnexPtr a = AddFlash({100, 50, 300, 150});
  a->referenceZoom = 1000;
  control.SetCurrentPart(5, 1);
  struct Case {
    int32_t zoom, left, top;
    TAnnexRect expected;
  };
  const Case cases[] = {{1000, 0, 0, {100, 50, 300, 150}},
                        {1000, -40, -70, {60, -20, 260, 80}},
                        {2000, 10, -300, {210, -200, 610, 0}},
                        {500, 120, 0, {170, 25, 270, 75}}};
  for (const Case& c : cases) {
    const int places = host.views.places;
    control.PlaceOnPage(c.zoom, c.left, c.top);
    EXPECT_EQ(a->currentRect, c.expected) << c.zoom << " " << c.left << "," << c.top;
    EXPECT_EQ(host.views.places, places + 1);
  }
  // A drawn annex's reference survives a round trip through a zoomed, scrolled view.
  host.effective = 2000, host.pageLeft = 10, host.pageTop = -300;
  // The host fields and these arguments describe the same view, so that placing the annex and
  // converting it back after the drag agree.
  control.PlaceOnPage(2000, 10, -300);
  Pick(400, -100);
  control.MouseDown(TMouseButton::Left, 400, -100);
  control.MouseMove(420, -60);
  control.MouseUp(TMouseButton::Left, 420, -60);
  // A drag of (20, 40) on screen is (10, 20) in page units at zoom 2000, so left goes from 100 to
  // 110 and top from 50 to 70.
  EXPECT_EQ(a->referenceRect_, (TAnnexRect{110, 70, 310, 170}));
  control.PlaceOnPage(1000, 0, 0);
  EXPECT_EQ(a->currentRect, (TAnnexRect{110, 70, 310, 170}));
}

}  // namespace
