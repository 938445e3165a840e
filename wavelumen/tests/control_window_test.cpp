// The control's window part without a display: its place in the host's chain of windows, what a
// control's end does to its host, and the hosted players it opens by file kind, found or missing
// in the registry.
#include "wavelumen/control_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "outside/mediaplayers/hosted_players.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/com.h"
#include "platform/module.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/test_files.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/tests/fake_view.h"
#include "wavelumen/tests/host_windows.h"
#include "wavelumen/tests/no_media_bytes.h"

namespace wavelumen {
namespace {

using namespace plat;
using mediaplayers::test::Media;
namespace fs = std::filesystem;
using test::FakeView;

bool PumpUntil(const std::function<bool()>& done) {
  return morvex::test::PollUntil(
      [&] {
        MSG m;
        while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
        return done();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(2));
}

// A stand-alone host: a frame and its host window, the control inside, players from the sandbox's
// registry (none until RegisterPlayers), the engine port pointed at nothing that answers.
class ControlWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVEX_HOST_PROGRAM", "/opt/showbox/Showbox", 1);  // NOLINT(concurrency-mt-unsafe)
    ctrl = new CWavelumenCtrl(detached, nullptr, false);
  }
  void TearDown() override {
    ctrl->AttachActions(nullptr);
    window.reset();
    ctrl->Release();
    if (players) FreeLibrary(players);
    if (flash) FreeLibrary(flash);
    CoFreeUnusedLibraries();
    unsetenv("MORVEX_HOST_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
  }
  void Open(HWND hostWindow) {
    window = std::make_unique<CControlWindow>(*ctrl, view, hostWindow, uint16_t(1));
    ctrl->AttachActions(window.get());
    window->Start();
  }
  // The fake Flash player; its calls go to FlashCalls.
  void RegisterFlash() {
    box.InstallProgramFile(FAKE_FLASH_LIB, "libFakeFlash.so");
    flash = LoadLibrary("FakeFlash.dll");
    ASSERT_NE(flash, nullptr) << GetModuleLoadError();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(flash, "DllRegisterServer"))(), S_OK);
  }
  std::string FlashCalls() {
    return reinterpret_cast<const char* (*)()>(GetProcAddress(flash, "FakeFlashTakeCalls"))();
  }
  void RegisterPlayers() {
    box.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
    players = LoadLibrary("MediaPlayers.dll");
    ASSERT_NE(players, nullptr) << GetModuleLoadError();
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(players, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
  }

  morvex::test::Sandbox box;
  DetachedActions detached;
  FakeView view;
  test::HostWindows windows;
  HWND frame = windows.frame, host = windows.host;
  CWavelumenCtrl* ctrl = nullptr;
  std::unique_ptr<CControlWindow> window;
  HMODULE players = nullptr;
  HMODULE flash = nullptr;
};

TEST_F(ControlWindow, SitsThreeWindowsBelowTheFrameAndItsEndLeavesTheHostRunning) {
  Open(host);
  EXPECT_EQ(window->HostFrame(), frame);
  EXPECT_EQ(GetAncestor(window->Window(), GA_ROOT), frame);
  EXPECT_EQ(LongToHandle(window->WindowHandle()), window->Window());
  EXPECT_TRUE(view.barShown);
  EXPECT_EQ(window->HostTitle(), "Showbox");
  char title[64];
  GetWindowText(frame, title, sizeof title);
  EXPECT_STREQ(title, "Showbox");
  // Outside a browser the engine is asked for at once.
  EXPECT_EQ(window->Link().ConnectAttempts(), 1u);
  // The control's window goes; its thread's loop must not end with it.
  ctrl->AttachActions(nullptr);
  window.reset();
  MSG m;
  bool quit = false;
  while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) quit = quit || m.message == WM_QUIT;
  EXPECT_FALSE(quit);
}

TEST_F(ControlWindow, WithoutThreeAncestorsThereIsNoBarAndNoConnection) {
  Open(HWND());
  EXPECT_FALSE(view.barShown);
  EXPECT_EQ(window->Link().ConnectAttempts(), 0u);
  // Scripts still reach what exists.
  EXPECT_EQ(window->WindowHandle() != 0, true);
}

TEST_F(ControlWindow, ATinyControlHidesItsBarSoScriptsDrivePlayback) {
  view.width = 9;
  Open(host);
  EXPECT_FALSE(view.barShown);
  EXPECT_FALSE(ctrl->state().showInfoControl);
}

TEST_F(ControlWindow, FilesWhosePlayerIsMissingOrUnknownLeaveThePlayListWithTheirText) {
  Open(host);
  fs::copy_file(Media() / "clip.rm", box.Path("tmp/song.rm"));
  fs::copy_file(Media() / "clip.mov", box.Path("tmp/film.mov"));
  fs::copy_file(Media() / "clip.mp4", box.Path("tmp/film.xyz"));
  fs::copy_file(Media() / "clip.mp3", box.Path("tmp/song.wmv"));
  fs::copy_file(Media() / "clip.swf", box.Path("tmp/intro.swf"));
  const std::string swf = box.Path("tmp/intro.swf").string();
  struct Case {
    std::string file;
    std::string message;  // the label over the picture; "" when none
    std::string box;      // a message box's "caption: text"; "" when none
    std::string status;
  };
  const Case cases[] = {
      {"song.rm", " 您没有安装 RealPlayer，无法播放该文件！", "", "准备就绪"},
      {"film.mov", " 您没有安装 QuickTime，无法播放该文件！", "", "准备就绪"},
      // Flash's is a box of its own, not a text on the picture.
      {"intro.swf", "", "提示: 您的系统没有安装FLASH播放插件！\n" + swf + " 暂不能播放！", "准备就绪"},
      {"film.xyz", "", "", "不支持该文件格式"},
      // The probe of its extension does not know it.
      {"song.wmv", "", "", "不支持该文件格式"},
      {"missing.wmv", "", "", "准备就绪"},
  };
  for (const Case& c : cases) {
    window->Bar().status = "准备就绪";
    window->Bar().messageShown = true;
    view.boxes.clear();
    auto& list = ctrl->state().playList;
    list = {"first", box.Path("tmp/" + c.file).string()};
    EXPECT_EQ(window->Players().OpenWithPlayer(list.back()), 0) << c.file;
    EXPECT_EQ(window->Bar().messageShown, !c.message.empty()) << c.file;
    if (!c.message.empty()) {
      EXPECT_EQ(window->Bar().message, c.message);
    }
    EXPECT_EQ(view.boxes, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box})
        << c.file;
    EXPECT_EQ(window->Bar().status, c.status) << c.file;
    // A file that cannot be read stays; any other leaves the list.
    EXPECT_EQ(list.size(), c.file == "missing.wmv" ? 2u : 1u) << c.file;
    EXPECT_EQ(window->Players().Player(), nullptr);
  }
}

TEST_F(ControlWindow, PlayLocPlaysALocalMp4AndTheBarFollowsTheOperations) {
  RegisterPlayers();
  Open(host);
  fs::copy_file(Media() / "clip.mp4", box.Path("tmp/film.mp4"));
  DISPPARAMS params;
  params.args = {VARIANT::Bstr(box.Path("tmp/film.mp4").string())};
  ASSERT_EQ(ctrl->Invoke(DISPID_PlayLoc, 0, DISPATCH_METHOD, params, nullptr), S_OK);
  auto& state = ctrl->state();
  EXPECT_EQ(state.kind, 8);
  EXPECT_EQ(state.playState, kPlaying);
  EXPECT_EQ(window->Bar().status, "正在播放");
  EXPECT_TRUE(window->Bar().Pressed(kCmdPlay));
  EXPECT_EQ(view.title, "film.mp4 - Media Player");
  EXPECT_NE(view.player, nullptr);
  // Duration and picture size come once the player has loaded the file; the frame is sized 1x.
  ASSERT_TRUE(PumpUntil([&] { return state.duration == 12 && view.frame.width == 320; }));
  EXPECT_EQ(window->Bar().sliderMax, 12u);
  EXPECT_EQ(view.frame, (HostRect{(1024 - 320) / 2, (738 - 314) / 2, 320, 314}));
  // The once-a-second update moves the time on.
  ASSERT_TRUE(PumpUntil([&] { return state.position >= 1; }));
  EXPECT_EQ(window->Bar().time.substr(0, 8), "00:0" + std::to_string(state.position) + " / ");
  window->Command(kCmdPause);
  EXPECT_EQ(state.playState, kPaused);
  EXPECT_EQ(window->Bar().status, "已暂停");
  EXPECT_TRUE(window->Bar().Pressed(kCmdPause));
  EXPECT_FALSE(window->Bar().Pressed(kCmdPlay));
  // A seek while paused stays paused there.
  window->SliderReleased(6);
  EXPECT_EQ(state.position, 6u);
  EXPECT_EQ(state.playState, kPaused);
  window->Command(kCmdStop);
  EXPECT_EQ(state.playState, kStopped);
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(window->Bar().status, "已停止");
  EXPECT_FALSE(view.pictureShown);
  EXPECT_FALSE(window->Bar().Enabled(kCmdFullScreen));
  // A stopped player keeps its media: play goes on from the start.
  window->Command(kCmdPlay);
  EXPECT_EQ(state.playState, kPlaying);
  EXPECT_TRUE(view.pictureShown);
}

// Every local kind a user meets most can be sought from the slider: the player goes there.
TEST_F(ControlWindow, PlayLocSeeksEachLocalKindFromTheSlider) {
  RegisterPlayers();
  Open(host);
  auto& state = ctrl->state();
  for (const char* name : {"clip.wmv", "clip.mp4", "clip.mp3"}) {
    const std::string path = box.Path(std::string("tmp/seek-") + name).string();
    fs::copy_file(Media() / name, path);
    DISPPARAMS params;
    params.args = {VARIANT::Bstr(path)};
    ASSERT_EQ(ctrl->Invoke(DISPID_PlayLoc, 0, DISPATCH_METHOD, params, nullptr), S_OK) << name;
    ASSERT_TRUE(PumpUntil([&] { return state.duration >= 12 && window->Bar().sliderEnabled; }))
        << name << ": duration " << state.duration << ", slider " << window->Bar().sliderEnabled;
    EXPECT_EQ(window->Bar().sliderMax, state.duration) << name;
    window->SliderReleased(8);
    auto* hosted = static_cast<mediaplayers::IHostedPlayer*>(nullptr);
    window->Players().Player()->QueryInterface(mediaplayers::IID_IHostedPlayer,
                                               reinterpret_cast<void**>(&hosted));
    ASSERT_NE(hosted, nullptr) << name;
    EXPECT_TRUE(PumpUntil([&] { return hosted->Backend().Position() >= 8.0; }))
        << name << " at " << hosted->Backend().Position();
    hosted->Release();
    window->Players().UpdatePosition();
    EXPECT_GE(state.position, 8u) << name;
  }
}

TEST_F(ControlWindow, AFlashMovieRunsOverItsFramesAndEndsOnTheLastToStepThePlayList) {
  RegisterFlash();
  Open(host);
  const std::string swf = box.Path("tmp/intro.swf").string();
  fs::copy_file(Media() / "clip.swf", swf);
  ASSERT_EQ(window->Players().OpenWithPlayer(swf), 1);
  auto& state = ctrl->state();
  EXPECT_EQ(state.kind, 12);
  EXPECT_EQ(state.playState, kPlaying);
  EXPECT_EQ(view.title, "intro.swf - Media Player");
  EXPECT_TRUE(view.pictureShown);
  // No loop, no menu, black, the movie on layer 0, played; the slider spans its frames.
  EXPECT_EQ(FlashCalls(), "put 6a 0\nput 87 0\nput 7b 0\ncall 8e 0 " + swf + "\ncall 70\nget 7c\n");
  EXPECT_EQ(state.duration, 10u);
  EXPECT_EQ(window->Bar().sliderMax, 10u);
  // The once-a-second update: frame 1 is position 0.
  window->Players().UpdatePosition();
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(window->Bar().time, "0 / 10");
  window->Players().UpdatePosition();
  EXPECT_EQ(window->Bar().time, "1 / 10");
  // A seek stops the movie, jumps to the frame and plays on from there.
  FlashCalls();
  window->SliderReleased(5);
  EXPECT_EQ(FlashCalls(), "call 7e\ncall 7f 5\ncall 70\n");
  window->Players().UpdatePosition();
  EXPECT_EQ(window->Bar().time, "4 / 10");
  // The last frame ends the movie: back to 0, the update timer off, the next entry asked for.
  for (int i = 0; i < 5; ++i) window->Players().UpdatePosition();
  EXPECT_EQ(window->Bar().time, "9 / 10");
  EXPECT_EQ(state.position, 0u);
  MSG m;
  ASSERT_TRUE(
      PeekMessage(&m, window->Window(), CControlWindow::WM_COMMAND, CControlWindow::WM_COMMAND, PM_REMOVE));
  EXPECT_EQ(m.wParam & 0xFFFF, WPARAM(kCmdNext));
  // A stop rewinds to frame 1; its time text keeps the space before the total.
  FlashCalls();
  window->Command(kCmdStop);
  EXPECT_EQ(state.playState, kStopped);
  EXPECT_EQ(FlashCalls(), "call 7f 1\ncall 71\nget 7c\n");
  EXPECT_EQ(window->Bar().time, "0 /  10");
  ctrl->AttachActions(nullptr);
  window.reset();
  EXPECT_EQ(FlashCalls(), "call 71\n");
}

// Full screen begun on a film ends whatever comes after it: a song without a picture, or a file
// its player refused, which leaves no player at all.
TEST_F(ControlWindow, FullScreenBegunOnAFilmEndsUnderWhateverCameAfter) {
  RegisterPlayers();
  Open(host);
  const std::string film = box.Path("tmp/film.mp4").string(), song = box.Path("tmp/song.mp3").string(),
                    noise = box.Path("tmp/noise.mp4").string();
  fs::copy_file(Media() / "clip.mp4", film);
  fs::copy_file(Media() / "clip.mp3", song);
  box.WriteFile("tmp/noise.mp4", test::NoMediaBytes());
  struct Case {
    std::string after;
    bool player;  // a player is left
  } cases[] = {{song, true}, {noise, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(window->Players().OpenWithPlayer(film), 1);
    window->Command(kCmdFullScreen);
    ASSERT_TRUE(view.fullScreen) << c.after;
    view.frame = HostRect{};
    window->Players().OpenWithPlayer(c.after);
    ASSERT_TRUE(PumpUntil([&] { return bool(window->Players().Player()) == c.player; })) << c.after;
    EXPECT_TRUE(view.fullScreen) << c.after;
    // The frame stays on the whole screen meanwhile.
    EXPECT_EQ(view.frame, HostRect{}) << c.after;
    // As Esc or a double click on the picture sends it.
    SendMessage(window->Window(), CControlWindow::kToggleFullScreen, 0, 0);
    EXPECT_FALSE(view.fullScreen) << c.after;
    EXPECT_FALSE(ctrl->state().fullScreen) << c.after;
    // Then it takes the size of the song's (empty) picture.
    if (c.player) {
      EXPECT_EQ(view.frame, (HostRect{(1024 - 400) / 2, (738 - 374) / 2, 400, 374}));
    }
    // And it can begin again on a film.
    ASSERT_EQ(window->Players().OpenWithPlayer(film), 1);
    window->Command(kCmdFullScreen);
    EXPECT_TRUE(view.fullScreen) << c.after;
    window->Command(kCmdFullScreen);
    EXPECT_FALSE(view.fullScreen) << c.after;
  }
}

TEST_F(ControlWindow, MaximizingTheHostDisablesTheWindowSizesAndRestoringEnablesThem) {
  Open(host);
  using W = CControlWindow;
  struct Case {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool zoomed;
    bool before;  // the 1x and 2x buttons enabled before and after
    bool after;
  };
  const Case cases[] = {
      {W::WM_SYSCOMMAND, W::SC_MAXIMIZE, 0, true, true, false},
      {W::WM_SYSCOMMAND, W::SC_RESTORE, 0, false, false, true},
      // Still zoomed: only a restore that says 5 enables them.
      {W::WM_SYSCOMMAND, W::SC_RESTORE, 0, true, false, false},
      {W::WM_SYSCOMMAND, W::SC_RESTORE, 5, true, false, true},
      // A double-click on the caption follows the zoom it leads to; elsewhere it does nothing.
      {W::WM_NCLBUTTONDBLCLK, W::HTCAPTION, 0, true, true, false},
      {W::WM_NCLBUTTONDBLCLK, W::HTCAPTION, 0, false, false, true},
      {W::WM_NCLBUTTONDBLCLK, 1, 0, true, true, true},
  };
  for (const Case& c : cases) {
    window->Bar().enabled[kCmdWindow1x] = window->Bar().enabled[kCmdWindow2x] = c.before;
    view.zoomed = c.zoomed;
    SendMessage(window->Window(), c.msg, c.wParam, c.lParam);
    EXPECT_EQ(window->Bar().Enabled(kCmdWindow1x), c.after) << c.msg << " " << c.wParam << " " << c.lParam;
    EXPECT_EQ(window->Bar().Enabled(kCmdWindow2x), c.after);
  }
  EXPECT_TRUE(window->Maximized());
}

TEST_F(ControlWindow, DroppedFilesBecomeThePlayListAndTheFirstThatOpensPlays) {
  RegisterFlash();
  Open(host);
  fs::copy_file(Media() / "clip.rm", box.Path("tmp/song.rm"));
  fs::copy_file(Media() / "clip.swf", box.Path("tmp/a.swf"));
  fs::copy_file(Media() / "clip.swf", box.Path("tmp/b.swf"));
  const std::string gone = box.Path("tmp/gone.swf").string(), song = box.Path("tmp/song.rm").string(),
                    a = box.Path("tmp/a.swf").string(), b = box.Path("tmp/b.swf").string();
  auto& state = ctrl->state();
  state.playList = {"earlier"};
  // A file that cannot be read stays and is passed over; one without its player leaves the list.
  window->DropFiles({gone, song, a, b});
  EXPECT_EQ(state.playList, (std::vector<std::string>{gone, a, b}));
  EXPECT_EQ(window->Players().LastFile(), a);
  EXPECT_EQ(state.kind, 12);
  // The end of a movie steps on to the next entry, and past the last back round to the first that
  // opens.
  window->Command(kCmdNext);
  EXPECT_EQ(window->Players().LastFile(), b);
  window->Command(kCmdNext);
  EXPECT_EQ(window->Players().LastFile(), a);
  window->Command(kCmdPrevious);
  EXPECT_EQ(window->Players().LastFile(), b);
  // Nothing dropped changes nothing; a list of files that never open ends the walk.
  window->DropFiles({});
  EXPECT_EQ(state.playList.size(), 3u);
  window->DropFiles({gone, box.Path("tmp/gone2.wmv").string()});
  EXPECT_EQ(state.playList.size(), 2u);
  EXPECT_EQ(window->Players().LastFile(), b);
}

TEST(HostFrame, SizedToThePictureAndCentredInTheMaximizedArea) {
  struct Case {
    int factor;
    uint32_t w, h;
    int maxW, maxH;
    bool fits;
    HostRect rect;
  };
  // The rectangle is the frame's client area: the picture and the 74 pixels of strip and bar.
  const Case cases[] = {
      {2, 400, 300, 1024, 738, true, {112, 32, 800, 674}},
      {1, 400, 300, 1024, 738, true, {312, 182, 400, 374}},
      // A picture outside 10..400 x 10..300 counts as 400 x 300 (an MP3's 300 x 400 too).
      {1, 300, 400, 1024, 738, true, {312, 182, 400, 374}},
      {1, 5, 5, 1024, 738, true, {312, 182, 400, 374}},
      {1, 320, 240, 1024, 738, true, {352, 212, 320, 314}},
      // Twice the picture is wider than the screen: it spans the screen less 3 pixels a side.
      {2, 400, 300, 790, 600, true, {3, 3, 784, 594}},
      {1, 400, 300, 399, 738, false, {}},
  };
  for (const Case& c : cases) {
    HostRect r;
    EXPECT_EQ(HostFrameRect(c.factor, c.w, c.h, c.maxW, c.maxH, r), c.fits) << c.w << "x" << c.h;
    if (c.fits) {
      EXPECT_EQ(r, c.rect) << c.factor << " " << c.w << "x" << c.h << " on " << c.maxW;
    }
  }
}

TEST(LocalKinds, ByTheFirstFourLettersOfTheExtension) {
  struct Case {
    const char* name;
    PlayerKind kind;
  };
  for (const Case& c : {Case{"a.WMV", 5}, Case{"Movie.RMVB", 6}, Case{"a.rmvbx", 6}, Case{"a.wmvx", 13},
                        Case{"song.mp3", 7}, Case{"a.mp4", 8}, Case{"film.AVI", 9}, Case{"clip.mpeg", 10},
                        Case{"a.dat", 10}, Case{"a.mpga", 11}, Case{"a.swf", 12}, Case{"noext", 13}}) {
    EXPECT_EQ(SelectLocalKind(c.name), c.kind) << c.name;
  }
}

TEST(BarButtons, PlayPauseAndStopPressAndReleaseEachOther) {
  struct Case {
    int command;
    bool play, pause, stop, fullScreen;
  };
  for (const Case& c : {Case{kCmdPlay, true, false, false, true}, Case{kCmdPause, false, true, false, true},
                        Case{kCmdStop, false, false, true, false}}) {
    CBarState bar;
    bar.pressed = {{kCmdPlay, true}, {kCmdPause, true}, {kCmdStop, true}};
    bar.UpdatePlayButtons(c.command);
    EXPECT_EQ(bar.Pressed(kCmdPlay), c.play) << c.command;
    EXPECT_EQ(bar.Pressed(kCmdPause), c.pause) << c.command;
    EXPECT_EQ(bar.Pressed(kCmdStop), c.stop) << c.command;
    EXPECT_EQ(bar.Enabled(kCmdFullScreen), c.fullScreen) << c.command;
  }
}

}  // namespace
}  // namespace wavelumen
