/*
 * Plays the engine's part by calling CVodSession directly with connections, media info, progress
 * and closings, then checks the three things the session works on: the control's state, the
 * actions it sets going and what it shows. The state is shared, as the fake actions change the
 * play state in it just as the session reads and writes it. The main test is one long run in which
 * each step starts from what the one before left; the others cover two sessions side by side and a
 * local player that is open when the engine connects.
 */
#include "wavelumen/vod_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wavelumen/bar_state.h"
#include "wavelumen/tests/recording_actions.h"

namespace wavelumen {
namespace {

using Calls = std::vector<std::string>;

// Keeps the last text of each kind, while the buttons go through a real CBarState, so a test sees
// which ones end up pressed or enabled rather than just the command passed in.
class RecordingView : public StatusView {
 public:
  std::string status, time, title;
  CBarState bar;
  void SetStatusText(const std::string& text) override { status = text; }
  void SetTimeText(const std::string& text) override { time = text; }
  void SetHostTitle(const std::string& text) override { title = text; }
  void UpdatePlayButtons(int command) override { bar.UpdatePlayButtons(command); }
  void SetSeekSlider(uint32_t position, bool enabled) override {
    bar.sliderPos = position;
    bar.sliderEnabled = enabled;
  }
};

// Resuming puts the control into play, as the player part does.
class PlayingActions : public test::RecordingActions {
 public:
  explicit PlayingActions(CWavelumenCtrl::State& s) : state(s) {}
  void ResumePlayback() override {
    RecordingActions::ResumePlayback();
    state.playState = kPlaying;
  }
  void PausePlayback() override {
    RecordingActions::PausePlayback();
    state.playState = kPaused;
  }
  // Refers to the same state the session is given; the tests declare it before the actions, so it
  // outlives them.
  CWavelumenCtrl::State& state;
};

VodMediaInfo Media(const std::string& name, bool pending = false) {
  VodMediaInfo m;
  m.pending = pending;
  m.seekable = true;
  m.duration = 600;
  m.width = 640;
  m.height = 360;
  m.rate = 50000;
  m.infoHash = std::string(40, 'a');
  m.name = name;
  return m;
}

VodProgressInfo Progress(uint32_t playable, uint32_t rate = 50000, bool notReady = false) {
  VodProgressInfo p;
  p.playable = playable;
  p.rate = rate;
  p.notReady = notReady;
  return p;
}

TEST(VodKinds, ByExtension) {
  struct Case {
    const char* name;
    PlayerKind current;
    PlayerKind kind;
  };
  // The whole text after the last dot counts, in either case: "a.b.rm" gives 1, but "a.rmvbx" does
  // not pass for rmvb. A name without a dot keeps the current kind (2 stays 2), whereas "a." and
  // "a.avi" end at 13 even from 3 and 0.
  for (const Case& c :
       {Case{"a.WMV", 13, 0}, Case{"a.asf", 13, 0}, Case{"a.rmvb", 13, 1}, Case{"a.ram", 13, 1},
        Case{"a.mp3", 13, 2}, Case{"a.mov", 13, 3}, Case{"a.3gp", 13, 4}, Case{"a.mp4", 13, 4},
        Case{"a.m1v", 13, 4}, Case{"a.mpg", 7, 7}, Case{"a.mpeg", 13, 13}, Case{"a.avi", 0, 13},
        Case{"noext", 2, 2}, Case{"a.b.rm", 13, 1}, Case{"Movie.RMVB", 13, 1}, Case{"a.rmvbx", 13, 1},
        Case{"a.wmvx", 0, 13}, Case{"a.", 3, 13}}) {
    EXPECT_EQ(SelectVodKind(c.name, c.current), c.kind) << c.name;
  }
}

TEST(VodSession, PendingMediaThenBufferingThenPlaying) {
  CWavelumenCtrl::State state;
  PlayingActions actions(state);
  RecordingView view;
  CVodSession session(state, actions, view, false);
  session.OnEngineConnected();
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(view.status, "准备就绪");

  session.OnMediaInfo(Media("片.wmv", true));
  // The pending reply carries 600 like any other made by Media, but neither its duration nor a
  // kind is taken until a reply that is not pending arrives; its name is already used for the
  // title.
  EXPECT_EQ(state.duration, 0u);
  EXPECT_EQ(state.kind, kKindNone);
  EXPECT_EQ(view.title, "片.wmv - Media Player");
  session.OnPoll(false);
  EXPECT_EQ(state.playState, kConnecting);
  // The rate is in bytes per second and cut to whole KB: 50000 / 1024 = 48.8, shown as 48.
  EXPECT_EQ(view.status, "连接中 (48 KB/S)");

  session.OnMediaInfo(Media("片.wmv"));
  EXPECT_EQ(state.duration, 600u);
  EXPECT_EQ(state.kind, 0);
  EXPECT_EQ(session.Width(), 640u);

  state.position = 100;
  session.OnProgress(Progress(120));
  EXPECT_EQ(actions.calls, (Calls{"PausePlayback"}));
  EXPECT_EQ(state.playState, kBuffering);
  // While buffering, the percentage is the lead over the position measured against 40 seconds: 120
  // - 100 = 20 gives 50, and 135 - 100 = 35 gives 87.5, cut to 87. At 140 the lead is the full 40
  // and playback resumes.
  EXPECT_EQ(state.bufferPercent, 50u);
  EXPECT_EQ(view.status, "缓冲: 50% (48KB/S)");
  EXPECT_EQ(view.time, "01:40 / 10:00");
  session.OnProgress(Progress(135));
  EXPECT_EQ(state.bufferPercent, 87u);
  EXPECT_TRUE(session.Buffering());
  actions.calls.clear();
  session.OnProgress(Progress(140));
  EXPECT_EQ(actions.calls, (Calls{"ResumePlayback", "ResumePlayer"}));
  EXPECT_EQ(state.playState, kPlaying);
  EXPECT_EQ(view.status, "正在播放 (48 KB/S)");
  EXPECT_FALSE(session.Buffering());
  // A seek within what is there pauses the player but leaves the state playing: the next reply
  // un-pauses it.
  actions.calls.clear();
  // The lead is now 300 - 120 = 180 and the state already playing, so ResumePlayer is called
  // without ResumePlayback.
  state.position = 120;
  session.OnProgress(Progress(300));
  EXPECT_EQ(actions.calls, (Calls{"ResumePlayer"}));
  EXPECT_EQ(state.playState, kPlaying);
  // Not ready: only the rate is taken.
  session.OnProgress(Progress(0, 2048, true));
  // The playable value of 0 in this reply lies behind the position of 120; had it been used, the
  // session would have gone back to buffering.
  EXPECT_EQ(state.rate, 2048u);
  EXPECT_EQ(state.playState, kPlaying);

  // Playing with the play button down and the thumb along its way, the engine ends: the bar
  // shows the stop and nothing left to seek in.
  view.bar.UpdatePlayButtons(kCmdPlay);
  view.bar.sliderPos = 300;
  view.bar.sliderEnabled = true;
  state.position = 300;
  actions.calls.clear();
  session.OnEngineClosed();
  EXPECT_EQ(actions.calls, (Calls{"ClosePlayer"}));
  EXPECT_EQ(state.playState, kStopped);
  EXPECT_EQ(state.kind, kKindNone);
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(view.status, "停止");
  EXPECT_EQ(view.time, "00:00 / 00:00");
  EXPECT_FALSE(view.bar.Pressed(kCmdPlay));
  EXPECT_TRUE(view.bar.Pressed(kCmdStop));
  EXPECT_FALSE(view.bar.Enabled(kCmdFullScreen));
  EXPECT_EQ(view.bar.sliderPos, 0u);
  EXPECT_FALSE(view.bar.sliderEnabled);
  EXPECT_EQ(state.position, 0u);
}

TEST(VodSession, BufferingStateIsPerControl) {
  CWavelumenCtrl::State a, b;
  PlayingActions actionsA(a), actionsB(b);
  RecordingView viewA, viewB;
  CVodSession first(a, actionsA, viewA, true), second(b, actionsB, viewB, true);
  // Sets directly what a media info reply would have brought, so that progress can be sent at
  // once.
  for (auto* s : {&a, &b}) {
    s->kind = 0;
    s->duration = 600;
    s->position = 100;
  }
  first.OnProgress(Progress(120));
  EXPECT_TRUE(first.Buffering());
  // The other control starts from the plain lead: 135 is enough for it.
  second.OnProgress(Progress(135));
  // A lead of 35 is enough to start but not to end buffering, which takes 40. If the two sessions
  // shared their buffering state, the first one's would hold this one back.
  EXPECT_FALSE(second.Buffering());
  EXPECT_EQ(b.playState, kPlaying);
  EXPECT_TRUE(first.Buffering());
}

TEST(VodSession, ConnectingClosesALocalPlayer) {
  CWavelumenCtrl::State state;
  state.kind = 8;
  state.playList = {"a.mp4"};
  PlayingActions actions(state);
  RecordingView view;
  CVodSession session(state, actions, view, false);
  session.OnEngineConnected();
  // The recorded ClosePlayer changes no state, so kind is still 8 when the engine closes below.
  EXPECT_EQ(actions.calls, (Calls{"ClosePlayer"}));
  EXPECT_TRUE(state.playList.empty());
  EXPECT_EQ(view.time, "00:00 / 00:00");
  // The engine closing on a local kind leaves it alone.
  actions.calls.clear();
  session.OnEngineClosed();
  EXPECT_TRUE(actions.calls.empty());
  EXPECT_EQ(state.kind, 8);
}

}  // namespace
}  // namespace wavelumen
