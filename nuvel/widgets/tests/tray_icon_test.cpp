/*
 * Drives TCustomhTrayIcon against two recorders instead of a desktop: RecordingShell keeps each
 * notification sent, RecordingHost turns form, menu and timer calls into a text log. A test calls
 * the tray's setters or feeds codes to HandleCallback, then compares the recorded messages, the
 * log and the tray's own getters. Setting the shell's `available` to false plays a desktop with no
 * notification area. Both recorders pile up over a test, so steps that check a count or a whole
 * log clear them first or compare with an earlier size.
 */
#include "nuvel/widgets/tray_icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds its own copy of the record, so an earlier entry keeps the flags and texts of its moment
// while the tray goes on changing its data.
struct Call {
  uint32_t message;
  TNotifyIconData data;
};

class RecordingShell : public ShellNotify {
 public:
  // Recorded before the answer is given, so a refused NIM_ADD lands in `calls` as well; what tells
  // a refusal apart is Visible() and the host log.
  bool Notify(uint32_t message, const TNotifyIconData& data) override {
    calls.push_back({message, data});
    return available;
  }
  bool available = true;
  std::vector<Call> calls;
};

class RecordingHost : public TrayHost {
 public:
  void HideMainForm() override { log += "hide;"; }
  void RestoreMainForm() override { log += "restore;"; }
  bool HasPopupMenu() override { return menu; }
  void PopupMenu(int, int) override { log += "menu;"; }
  void SetAnimationTimer(bool on, uint32_t ms) override {
    log += (on ? "timer on " : "timer off ") + std::to_string(ms) + ";";
  }
  bool menu = true;
  std::string log;
};

class TrayIconTest : public ::testing::Test {
 protected:
  // Declared before tray_, so they are destroyed after it: the tray's destructor can still send
  // NIM_DELETE and a timer stop through these pointers.
  RecordingShell shell_;
  RecordingHost host_;
  TCustomhTrayIcon tray_{&shell_, &host_, u"Nuvel Reader"};
};

TEST_F(TrayIconTest, AnimationRunsThroughTheIcons) {
  tray_.SetIconCount(3);
  ASSERT_TRUE(tray_.SetVisible(true));
  tray_.SetAnimate(true);
  EXPECT_NE(host_.log.find("timer on 1000"), std::string::npos);
  std::vector<int> shown;
  // The index starts at 0, so the first tick already moves to 1, and icon 0 first appears when the
  // third tick wraps round.
  for (int i = 0; i < 5; ++i) {
    tray_.AnimateTimer();
    shown.push_back(tray_.CurrentIcon());
  }
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 0, 1, 2}));
  // Off while icon 2 shows: icon 2 stays and becomes the static icon.
  tray_.SetAnimate(false);
  // Emptying the list falls back to the static icon, which SetAnimate(false) has just set to 2;
  // without that copy it would be -1.
  tray_.SetIconCount(0);
  EXPECT_EQ(tray_.CurrentIcon(), 2);
  tray_.AnimateTimer();  // no list: index 0, which the list does not hold: the static icon
  EXPECT_EQ(tray_.IconIndex(), 0);
  EXPECT_EQ(tray_.CurrentIcon(), 2);
}

TEST_F(TrayIconTest, IconIndexBeyondTheListGivesTheDefaultIcon) {
  tray_.SetIconCount(2);
  tray_.SetIconIndex(1);
  EXPECT_EQ(tray_.CurrentIcon(), 1);
  // Both bounds are tried: 7 is not below the count of 2, and -3 is negative. The static icon is
  // still -1 here because no animation has run.
  tray_.SetIconIndex(7);
  EXPECT_EQ(tray_.CurrentIcon(), -1);
  tray_.SetIconIndex(-3);
  EXPECT_EQ(tray_.CurrentIcon(), -1);
}

TEST_F(TrayIconTest, TextsAreCutAndUnchangedTextsSendNothing) {
  ASSERT_TRUE(tray_.SetVisible(true));
  EXPECT_EQ(shell_.calls.back().message, NIM_ADD);
  EXPECT_EQ(shell_.calls.back().data.tip, u"Nuvel Reader");
  size_t before = shell_.calls.size();
  tray_.SetHint(std::u16string(200, u'x'));
  EXPECT_EQ(shell_.calls.back().data.tip.size(), 127u);
  // The same 200 characters again: the comparison uses the whole text, not the 127 sent, so only
  // the first of the two calls adds a message.
  tray_.SetHint(std::u16string(200, u'x'));
  EXPECT_EQ(shell_.calls.size(), before + 1);
  tray_.SetBalloonHint(std::u16string(300, u'b'));
  tray_.SetBalloonTitle(std::u16string(100, u't'));
  EXPECT_EQ(shell_.calls.back().data.info.size(), 255u);
  EXPECT_EQ(shell_.calls.back().data.infoTitle.size(), 63u);
  tray_.SetHint(u"");
  EXPECT_FALSE(shell_.calls.back().data.flags & NIF_TIP);
}

TEST_F(TrayIconTest, OneBalloonPerShow) {
  ASSERT_TRUE(tray_.SetVisible(true));
  tray_.SetBalloonHint(u"new page");
  tray_.SetBalloonFlags(bfInfo);
  EXPECT_TRUE(tray_.ShowBalloonHint());
  EXPECT_TRUE(shell_.calls.back().data.flags & NIF_INFO);
  EXPECT_EQ(shell_.calls.back().data.infoFlags, 1u);
  tray_.SetIconCount(2);
  tray_.SetAnimate(true);
  tray_.AnimateTimer();  // a later modification does not show it again
  EXPECT_FALSE(shell_.calls.back().data.flags & NIF_INFO);
}

TEST_F(TrayIconTest, ClicksRaiseEventsInOrder) {
  std::string events;
  tray_.OnMouseDown = [&](auto b, int, int) { events += "down" + std::to_string(b) + ";"; };
  tray_.OnMouseUp = [&](auto b, int, int) { events += "up" + std::to_string(b) + ";"; };
  tray_.OnClick = [&] { events += "click;"; };
  // Adding the host log to the event text shows the order: "restore;" can only be in it if the
  // form was restored first.
  tray_.OnDblClick = [&] { events += "dbl;" + host_.log; };
  tray_.OnBalloonHintClick = [&] { events += "balloon;"; };
  tray_.HandleCallback(513, 5, 5);
  tray_.HandleCallback(514, 5, 5);
  EXPECT_EQ(events, "down0;click;up0;");
  events.clear();
  // The right button raises no OnClick, and its menu opens after the up event.
  tray_.HandleCallback(516, 5, 5);
  tray_.HandleCallback(517, 5, 5);
  EXPECT_EQ(events, "down1;up1;");
  EXPECT_EQ(host_.log, "menu;");
  events.clear();
  host_.log.clear();
  tray_.HandleCallback(515, 5, 5);
  EXPECT_EQ(events, "dbl;restore;");  // restored before OnDblClick
  events.clear();
  tray_.HandleCallback(1029, 0, 0);
  EXPECT_EQ(events, "balloon;");
}

TEST_F(TrayIconTest, MinimiseToTrayOnlyWithATrayAndAHandler) {
  tray_.MinimizeToTray = true;
  EXPECT_FALSE(tray_.MinimizeRequested());  // no handler: minimised normally
  int minimised = 0;
  tray_.OnMinimizeToTray = [&] { ++minimised; };
  shell_.available = false;
  EXPECT_FALSE(tray_.MinimizeRequested());  // no tray: no way back, so not hidden
  EXPECT_FALSE(tray_.SetVisible(true));
  EXPECT_FALSE(tray_.Visible());
  EXPECT_EQ(host_.log, "");
  shell_.available = true;
  EXPECT_TRUE(tray_.MinimizeRequested());
  EXPECT_TRUE(tray_.Visible());
  EXPECT_EQ(minimised, 1);
  EXPECT_EQ(host_.log, "hide;");
}

// Start in the tray, the application minimised and a notification area that appears late.
TEST_F(TrayIconTest, StartupMinimiseAndALateTray) {
  struct Case {
    const char* name;
    bool startupToTray;
    int onStartup;  // -1 unassigned, else the value it sets
    bool trayAvailable;
    bool shown;
  } cases[] = {
      {"plain start", false, -1, true, true},
      {"into the tray", true, -1, true, false},
      {"handler keeps it shown", true, 1, true, true},
      {"handler hides it", false, 0, true, false},
      {"no tray: shown, no way back otherwise", true, -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingShell shell;
    RecordingHost host;
    TCustomhTrayIcon tray(&shell, &host, u"Nuvel Reader");
    shell.available = c.trayAvailable;
    tray.StartupToTray = c.startupToTray;
    if (c.onStartup >= 0) tray.OnStartup = [&](bool& show) { show = c.onStartup == 1; };
    EXPECT_EQ(tray.Loaded(), c.shown);
    EXPECT_EQ(host.log, c.shown ? "" : "hide;");
    // Either the form is shown or the icon is there, so a start never leaves the user without
    // both.
    EXPECT_EQ(tray.Visible(), !c.shown);
  }

  // The application minimised: into the tray without the handler the form's own button needs.
  shell_.available = false;
  tray_.MinimizeToTray = true;
  // Refused, but the wish to be visible stays recorded, and TaskbarCreated acts on it below.
  EXPECT_FALSE(tray_.SetVisible(true));
  EXPECT_FALSE(tray_.ApplicationMinimized());
  EXPECT_EQ(host_.log, "");
  // The notification area comes: the icon that was to be visible is added.
  shell_.available = true;
  tray_.TaskbarCreated();
  EXPECT_TRUE(tray_.Visible());
  EXPECT_EQ(shell_.calls.back().message, NIM_ADD);
  EXPECT_TRUE(tray_.ApplicationMinimized());
  EXPECT_EQ(host_.log, "hide;");
  // Re-created while shown: added again; hidden on purpose: not.
  shell_.calls.clear();
  tray_.TaskbarCreated();
  ASSERT_EQ(shell_.calls.size(), 1u);
  EXPECT_EQ(shell_.calls[0].message, NIM_ADD);
  tray_.SetVisible(false);
  shell_.calls.clear();
  tray_.TaskbarCreated();
  EXPECT_TRUE(shell_.calls.empty());
  tray_.MinimizeToTray = false;
  EXPECT_FALSE(tray_.ApplicationMinimized());
}

// The session's end takes the icon out of the notification area once; nothing brings it
// back, and the destructor sends no second removal.
TEST(TrayIconSessionTest, SessionEndRemovesTheIconForGood) {
  RecordingShell shell;
  RecordingHost host;
  {
    // Lives in a block of its own so that its destructor runs before the call count is checked.
    TCustomhTrayIcon tray(&shell, &host, u"Nuvel Reader");
    tray.SetIconCount(2);
    ASSERT_TRUE(tray.SetVisible(true));
    tray.SetAnimate(true);
    shell.calls.clear();
    host.log.clear();
    tray.EndSession();
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(shell.calls[0].message, NIM_DELETE);
    EXPECT_FALSE(tray.Visible());
    EXPECT_EQ(host.log, "timer off 1000;");
    tray.TaskbarCreated();
    // Changes the stored text only: RefreshIcon sends nothing for a hidden icon.
    tray.SetHint(u"after");
    tray.EndSession();
  }
  EXPECT_EQ(shell.calls.size(), 1u);
  // Never shown: nothing to remove.
  shell.calls.clear();
  TCustomhTrayIcon hidden(&shell, &host, u"Nuvel Reader");
  hidden.EndSession();
  EXPECT_TRUE(shell.calls.empty());
}

}  // namespace
