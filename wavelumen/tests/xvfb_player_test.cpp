// The control as a viewer sees it: the hosted player's picture on a real X display, compared with
// ffmpeg's own frame, and a play-while-downloading item through the fake engine with its status
// texts, buffering, playing and a seek. Screenshots go to the build's test-output folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "hawser/tests/rendezvous_emulator_client.h"
#include "nuvel/widgets/message_loop.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "outside/mediaplayers/tests/play_file_writer.h"
#include "platform/codepage.h"
#include "platform/module.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/loopback.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/test_files.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/prop_page.h"
#include "wavelumen/tests/bar_text_ink.h"
#include "wavelumen/tests/browser_links.h"
#include "wavelumen/tests/host_windows.h"
#include "wavelumen/tests/no_media_bytes.h"
#include "wavelumen/tests/private_pulse.h"
#include "wavelumen/wavelumen_widget.h"

namespace wavelumen {
namespace {

using namespace plat;
using mediaplayers::test::Media;
namespace fs = std::filesystem;

fs::path OutputDir() {
  fs::path dir = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(dir);
  return dir;
}

fs::path Screenshot(QWidget* widget, const std::string& name) {
  fs::path file = OutputDir() / ("wavelumen_" + name + ".png");
  widget->grab().save(QString::fromStdString(file.string()));
  return file;
}

// Qt's events and the platform's messages until `done` (bounded in real time).
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    TMessageLoopAdapter::Instance()->Drain();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A stand-alone host window with the control in it; players from the sandbox's registry.
class OnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads the environment here
    setenv("MORVEX_HOST_PROGRAM", "/opt/showbox/Showbox", 1);
    box.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
    players = LoadLibrary("MediaPlayers.dll");
    ASSERT_NE(players, nullptr) << GetModuleLoadError();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(players, "DllRegisterServer"))(), S_OK);
    top.resize(408, 401);
    top.show();
    ctrl = new CWavelumenCtrl(detached, nullptr, false);
  }
  void TearDown() override {
    ctrl->AttachActions(nullptr);
    delete window;
    ctrl->Release();
    if (players) FreeLibrary(players);
    unsetenv("MORVEX_HOST_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
  }
  void Open(uint16_t port) {
    window = OpenControlWindow(*ctrl, &top, host, port);
    ctrl->AttachActions(window);
    widget = static_cast<TWavelumenWidget*>(top.findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    ASSERT_NE(widget, nullptr);
  }
  VARIANT Invoke(DISPID id, uint16_t flags, std::vector<VARIANT> args = {}) {
    DISPPARAMS p;
    p.args = std::move(args);
    VARIANT r;
    EXPECT_EQ(ctrl->Invoke(id, 0, flags, p, &r), S_OK);
    return r;
  }
  // The control fills the frame whatever its size, on black, as in Showbox's window.
  void FillFrame() {
    QPalette black = top.palette();
    black.setColor(QPalette::Window, Qt::black);
    top.setPalette(black);
    top.setAutoFillBackground(true);
    follow.widget = widget;
    top.installEventFilter(&follow);
    widget->setGeometry(top.rect());
  }
  std::string Status() const { return widget->StatusLabel()->text().toStdString(); }
  std::string Time() const { return widget->TimeLabel()->text().toStdString(); }
  // A copy of the film whose index is at its front (8 s), cut half-way as an interrupted copy
  // leaves it.
  std::string CutFilm(const std::string& name) const {
    std::ifstream in(Media() / "front.mp4", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    box.WriteFile("tmp/" + name, std::string_view(bytes).substr(0, bytes.size() / 2));
    return box.Path("tmp/" + name).string();
  }
  std::string Copy(const char* media, const std::string& name) const {
    fs::copy_file(Media() / media, box.Path("tmp/" + name), fs::copy_options::overwrite_existing);
    return box.Path("tmp/" + name).string();
  }

  morvex::test::Sandbox box;
  DetachedActions detached;
  HMODULE players = nullptr;
  test::HostWindows windows;
  HWND frame = windows.frame, host = windows.host;
  QWidget top;
  CWavelumenCtrl* ctrl = nullptr;
  CControlWindow* window = nullptr;
  TWavelumenWidget* widget = nullptr;
  struct FollowFrame : QObject {
    QWidget* widget = nullptr;
    bool eventFilter(QObject* frame, QEvent* event) override {
      if (event->type() == QEvent::Resize) widget->setGeometry(static_cast<QWidget*>(frame)->rect());
      return false;
    }
  } follow;
};

TEST_F(OnScreen, AFileDroppedOnTheControlPlaysAndAMaximizedFrameTakesTheWindowSizesAway) {
  Open(1);
  const std::string film = box.Path("tmp/film.mp4").string();
  fs::copy_file(Media() / "clip.mp4", film);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(film))});
  // As a drag brings it: entered, then dropped.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &drop);
  EXPECT_EQ(ctrl->state().playList, std::vector<std::string>{film});
  EXPECT_EQ(ctrl->state().kind, 8);
  EXPECT_EQ(ctrl->state().playState, kPlaying);
  top.setWindowState(Qt::WindowMaximized);
  ASSERT_TRUE(PumpUntil([&] { return window->Maximized(); }));
  EXPECT_FALSE(window->Bar().Enabled(kCmdWindow1x));
  EXPECT_FALSE(window->Bar().Enabled(kCmdWindow2x));
  top.setWindowState(Qt::WindowNoState);
  ASSERT_TRUE(PumpUntil([&] { return window->Bar().Enabled(kCmdWindow1x); }));
  EXPECT_TRUE(window->Bar().Enabled(kCmdWindow2x));
}

// Mean difference per channel (0..255) between the picture shown and ffmpeg's frame, both at the
// picture's size.
double MeanDifference(const QImage& shown, const QImage& reference) {
  const QImage a = shown.convertToFormat(QImage::Format_RGB888);
  const QImage b = reference.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB888);
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    const uchar* pa = a.constScanLine(y);
    const uchar* pb = b.constScanLine(y);
    for (int x = 0; x < a.width() * 3; ++x) sum += std::abs(int(pa[x]) - int(pb[x]));
  }
  return sum / (double(a.width()) * a.height() * 3);
}

TEST_F(OnScreen, ALocalWmvPausedAtSecondFiveShowsFfmpegsFrameFive) {
  Open(1);
  fs::copy_file(Media() / "clip.wmv", box.Path("tmp/film.wmv"));
  Invoke(DISPID_PlayLoc, DISPATCH_METHOD, {VARIANT::Bstr(box.Path("tmp/film.wmv").string())});
  auto& state = ctrl->state();
  ASSERT_EQ(state.kind, 5);
  ASSERT_TRUE(PumpUntil([&] { return state.duration == 12 && widget->Picture()->PaintedSerial() > 3; }));
  // The picture moves while it plays.
  const uint64_t before = widget->Picture()->PaintedSerial();
  ASSERT_TRUE(PumpUntil([&] { return widget->Picture()->PaintedSerial() > before + 10; }));
  Screenshot(&top, "wmv_playing");
  window->Command(kCmdPause);
  Invoke(DISPID_CurrentPos, DISPATCH_PROPERTYPUT, {VARIANT::I4(5)});
  EXPECT_EQ(state.playState, kPaused);
  auto* hosted = static_cast<mediaplayers::IHostedPlayer*>(nullptr);
  window->Players().Player()->QueryInterface(mediaplayers::IID_IHostedPlayer,
                                             reinterpret_cast<void**>(&hosted));
  ASSERT_NE(hosted, nullptr);
  // Settled: the player sits at 5 s and the picture has stopped changing.
  uint64_t seen = 0;
  int still = 0;
  ASSERT_TRUE(PumpUntil([&] {
    const uint64_t now = widget->Picture()->PaintedSerial();
    still = now == seen && std::abs(hosted->Backend().Position() - 5.0) < 0.01 ? still + 1 : 0;
    seen = now;
    return still > 100;
  }));
  hosted->Release();
  const QImage shown = widget->Picture()->grab().toImage();
  Screenshot(&top, "wmv_paused_at_5");
  std::ifstream in(Media() / "frame5.rgb", std::ios::binary);
  std::string rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgb.size(), 320u * 240 * 3);
  const QImage reference(reinterpret_cast<const uchar*>(rgb.data()), 320, 240, 320 * 3,
                         QImage::Format_RGB888);
  const double difference = MeanDifference(shown, reference);
  EXPECT_LT(difference, 8.0);
  // The same picture moved sideways differs plainly: the comparison can tell.
  EXPECT_GT(MeanDifference(shown, reference.copy(40, 0, 280, 240)), 2 * difference);
}

TEST_F(OnScreen, ADoubleClickOnThePictureTogglesFullScreenAndEscEndsIt) {
  Open(1);
  fs::copy_file(Media() / "clip.wmv", box.Path("tmp/film.wmv"));
  Invoke(DISPID_PlayLoc, DISPATCH_METHOD, {VARIANT::Bstr(box.Path("tmp/film.wmv").string())});
  ASSERT_TRUE(PumpUntil([&] { return widget->Picture()->PaintedSerial() > 3; }));
  QTest::mouseDClick(widget->Picture(), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return top.isFullScreen(); }));
  EXPECT_TRUE(ctrl->state().fullScreen);
  EXPECT_FALSE(widget->SeekSlider()->isVisible());
  Screenshot(&top, "wmv_full_screen");
  // The right button never reaches the player: the state stays.
  QTest::mouseClick(widget->Picture(), Qt::RightButton);
  EXPECT_TRUE(ctrl->state().fullScreen);
  QTest::keyClick(widget->Picture(), Qt::Key_Escape);
  ASSERT_TRUE(PumpUntil([&] { return !top.isFullScreen(); }));
  EXPECT_FALSE(ctrl->state().fullScreen);
  EXPECT_TRUE(widget->SeekSlider()->isVisible());
}

// The control with its sound on a PulseAudio server of the test's own, as a user hears it.
class OnScreenWithSound : public OnScreen {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.Ready()) << "no PulseAudio server";
    unsetenv("MORVEX_MPV_AO");                          // NOLINT(concurrency-mt-unsafe)
    setenv("PULSE_SERVER", pulse.Server().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    OnScreen::SetUp();
  }
  void TearDown() override {
    OnScreen::TearDown();
    unsetenv("PULSE_SERVER");            // NOLINT(concurrency-mt-unsafe)
    setenv("MORVEX_MPV_AO", "null", 1);  // NOLINT(concurrency-mt-unsafe)
  }
  bool SoundPlays() const { return !pulse.Pactl("list short sink-inputs").output.empty(); }

  morvex::test::TempFolder pulseFolder{"pulse", test::PrivatePulse::FolderUnder()};
  test::PrivatePulse pulse{pulseFolder.Root()};
};

// A film cut half-way whose index promises its whole length plays up to the cut, and ends there
// as any file ends: the play list goes on to the song after it.
TEST_F(OnScreenWithSound, AFilmCutHalfWayEndsAtTheCutAndThePlayListGoesOn) {
  Open(1);
  FillFrame();
  const std::string film = CutFilm("cut.mp4"), song = Copy("clip.mp3", "song.mp3");
  window->OpenLocalFiles({film, song});
  auto& state = ctrl->state();
  ASSERT_EQ(state.kind, 8);
  ASSERT_TRUE(PumpUntil([&] { return state.duration == 8 && state.position >= 1; }))
      << "duration " << state.duration << ", at " << state.position;
  EXPECT_EQ(Status(), "正在播放");
  Screenshot(&top, "cut_film_playing");
  uint32_t reached = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (state.kind == 8) reached = std::max(reached, state.position);
        return window->Players().LastFile() == song;
      },
      std::chrono::seconds(30)))
      << "status " << Status() << ", time " << Time();
  // It got as far as its data goes, not to the end its index gives.
  EXPECT_GE(reached, 2u);
  EXPECT_LT(reached, 8u);
  EXPECT_EQ(state.kind, 7);
  EXPECT_EQ(state.playList, (std::vector<std::string>{film, song}));
  EXPECT_EQ(top.windowTitle().toStdString(), "song.mp3 - Media Player");
  ASSERT_TRUE(PumpUntil([&] { return Time() == "00:01 / 00:12"; })) << Time();
  EXPECT_EQ(Status(), "正在播放");
  EXPECT_TRUE(widget->Bar()->Button(kCmdPlay)->isChecked());
  EXPECT_TRUE(PumpUntil([&] { return SoundPlays(); })) << pulse.Pactl("list sink-inputs").output;
  Screenshot(&top, "cut_film_then_song");
}

// Full screen pressed during a film stays on when the song after it plays, and leaves by either
// of the ways in: Esc, or a double click, here on the song's empty picture.
TEST_F(OnScreenWithSound, FullScreenFromAFilmEndsDuringTheSongAfterIt) {
  Open(1);
  FillFrame();
  const std::string song = Copy("clip.mp3", "song.mp3");
  struct Case {
    const char* way;
    std::function<void()> leave;
  } cases[] = {
      {"esc", [&] { QTest::keyClick(widget, Qt::Key_Escape); }},
      {"double_click", [&] { QTest::mouseDClick(widget, Qt::LeftButton, {}, widget->rect().center()); }}};
  auto& state = ctrl->state();
  for (const Case& c : cases) {
    window->OpenLocalFiles({CutFilm(std::string("film_") + c.way + ".mp4"), song});
    ASSERT_TRUE(PumpUntil([&] { return widget->Picture()->PaintedSerial() > 3; })) << c.way;
    QTest::mouseDClick(widget->Picture(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return top.isFullScreen(); })) << c.way;
    ASSERT_TRUE(PumpUntil([&] { return state.kind == 7 && SoundPlays(); }, std::chrono::seconds(30)))
        << c.way << ": " << Status();
    EXPECT_TRUE(top.isFullScreen()) << c.way;
    EXPECT_FALSE(widget->Bar()->isVisible()) << c.way;
    Screenshot(&top, std::string("song_full_screen_") + c.way);
    c.leave();
    ASSERT_TRUE(PumpUntil([&] { return !top.isFullScreen(); }, std::chrono::seconds(10))) << c.way;
    EXPECT_FALSE(state.fullScreen) << c.way;
    ASSERT_TRUE(PumpUntil([&] { return widget->Bar()->isVisible() && Time().rfind("00:0", 0) == 0; }))
        << c.way;
    EXPECT_TRUE(widget->SeekSlider()->isVisible()) << c.way;
    // The window the song's picture gets, which it could not take on the whole screen.
    EXPECT_TRUE(PumpUntil([&] { return top.size() == QSize(400, 374); })) << c.way;
    EXPECT_EQ(Status(), "正在播放") << c.way;
    EXPECT_FALSE(test::TextInk(widget->StatusLabel(), widget->TimeLabel()).empty()) << c.way;
    Screenshot(&top, std::string("song_full_screen_left_") + c.way);
  }
}

// A broken file handed in while a film plays in the 2x window: refused, it leaves nothing of its
// own behind. The window keeps its size and its title names no file; the link button still
// searches for the film. Where the file's player found it out, the film is gone and the time
// says so; where a probe refused it first, the film plays on and its time goes on.
TEST_F(OnScreen, ABrokenFileHandedInAfterAFilmLeavesNothingOfItsOwn) {
  Open(1);
  FillFrame();
  test::ShellRecorder shell;
  test::SetHomeUrl("http://w.example");
  const std::string film = Copy("clip.mp4", "film.mp4");
  const std::string noise = test::NoMediaBytes();
  struct Case {
    const char* name;
    bool filmPlaysOn;
  } cases[] = {{"noise.mp4", false}, {"noise.mpg", false}, {"noise.wmv", true}};
  auto& state = ctrl->state();
  for (const Case& c : cases) {
    Invoke(DISPID_PlayLoc, DISPATCH_METHOD, {VARIANT::Bstr(film)});
    ASSERT_TRUE(PumpUntil([&] { return top.width() == 320 && state.position >= 2; })) << c.name;
    window->Command(kCmdWindow2x);
    ASSERT_TRUE(PumpUntil([&] { return top.size() == QSize(640, 554); })) << c.name;
    box.WriteFile(std::string("tmp/") + c.name, noise);
    const std::string filmTime = Time();
    Invoke(DISPID_PlayLoc, DISPATCH_METHOD, {VARIANT::Bstr(box.Path(std::string("tmp/") + c.name).string())});
    ASSERT_TRUE(PumpUntil(
        [&] { return Status() == "不支持该文件格式" && bool(window->Players().Player()) == c.filmPlaysOn; },
        std::chrono::seconds(20)))
        << c.name << ": " << Status();
    if (c.filmPlaysOn) {
      EXPECT_TRUE(PumpUntil([&] { return Time() != filmTime && Time().rfind("00:00 ", 0) != 0; }))
          << c.name << ": " << Time();
      EXPECT_EQ(state.playState, kPlaying) << c.name;
    } else {
      EXPECT_EQ(Time(), "00:00 / 00:00") << c.name;
      EXPECT_NE(state.playState, kPlaying) << c.name;
    }
    EXPECT_EQ(top.size(), QSize(640, 554)) << c.name;
    EXPECT_EQ(top.windowTitle().toStdString(), "Showbox") << c.name;
    shell.opened.clear();
    window->Command(kCmdInfoLink);
    EXPECT_EQ(shell.opened,
              std::vector<std::string>{"open IEXPLORE.EXE http://w.example/search?q=film&t=0 1"})
        << c.name;
    Screenshot(&top, std::string("broken_after_film_") + c.name);
  }
}

TEST_F(OnScreen, ThePropertyPageReadsAndWritesTheControlsPropertiesByName) {
  TWavelumenPropPage page;
  // Properties hold the system code page; the page shows them as text.
  ctrl->state().url = Utf8ToGbkLossy("电影.wmv|0123456789abcdef0123456789abcdef01234567");
  ctrl->state().autoStart = FALSE;
  ASSERT_TRUE(page.Load(ctrl));
  EXPECT_FALSE(page.Check(202)->isChecked());
  EXPECT_TRUE(page.Check(206)->isChecked());
  EXPECT_EQ(page.UrlEdit()->text().toStdString(), "电影.wmv|0123456789abcdef0123456789abcdef01234567");
  page.Check(202)->setChecked(true);
  page.Check(206)->setChecked(false);
  page.UrlEdit()->setText("b.rm|0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(page.Apply(ctrl), S_OK);
  EXPECT_TRUE(ctrl->state().autoStart);
  EXPECT_FALSE(ctrl->state().showInfoControl);
  EXPECT_EQ(ctrl->state().url, "b.rm|0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(ctrl->state().urlChanged);
}

// The fake engine: media info (pending at first), progress from a file the test raises.
class FakeEngine {
 public:
  explicit FakeEngine(const morvex::test::Sandbox& box) : box_(box) { SetPlayable(0); }
  uint16_t Start(const std::vector<std::string>& extra) {
    const std::string portFile = box_.Path("port").string();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     morvex::test::SourcePath("wavelumen/tests/fake_vod_server.py"),
                                     "--port-file",
                                     portFile,
                                     "--log",
                                     Log(),
                                     "--playable-file",
                                     box_.Path("playable").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!server_.Start(argv, box_.Path("server.out").string())) return 0;
    uint16_t port = 0;
    PumpUntil([&] {
      std::ifstream in(portFile);
      return bool(in >> port);
    });
    return port;
  }
  void SetPlayable(int seconds) { box_.WriteFile("playable", std::to_string(seconds)); }
  // The engine ends (the accelerator was closed): its connections go with it.
  void Stop() { server_.Stop(); }
  // The whole item of 12 s in the play file and playable: the engine has it all.
  uint16_t StartWithWholeItem(const char* name, const char* media, const char* playFile) {
    const uint16_t port = Start({"--name", name, "--duration", "12"});
    mediaplayers::test::PlayFileWriter writer(Media() / media, box_.Path(std::string("tmp/") + playFile));
    writer.Write();
    SetPlayable(12);
    return port;
  }
  std::string Log() const { return box_.Path("requests.log").string(); }
  bool Logged(const std::string& line) const {
    std::ifstream in(Log());
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  const morvex::test::Sandbox& box_;
  morvex::test::ChildProcess server_;
};

TEST_F(OnScreen, AnEngineItemConnectsBuffersPlaysAndResumesWhereItWasSought) {
  FakeEngine engine(box);
  const uint16_t port = engine.Start({"--name", "电影.wmv", "--duration", "12", "--pending", "2"});
  ASSERT_NE(port, 0);
  mediaplayers::test::PlayFileWriter writer(Media() / "clip.wmv", box.Path("tmp/rivlovodwmv.wmv"));
  writer.WriteHeadAndIndex();
  Open(port);
  auto& state = ctrl->state();
  ASSERT_TRUE(PumpUntil([&] { return Status() == "连接中 (48 KB/S)"; }));
  EXPECT_EQ(state.playState, kConnecting);
  Screenshot(&top, "vod_connecting");
  ASSERT_TRUE(PumpUntil([&] { return Status() == "缓冲: 0% (48KB/S)"; }));
  EXPECT_EQ(state.kind, 0);
  EXPECT_EQ(state.playState, kBuffering);
  EXPECT_EQ(top.windowTitle().toStdString(), "电影.wmv - Media Player");
  Screenshot(&top, "vod_buffering");
  // The engine gets the whole item; playback starts through the play file.
  writer.Write();
  engine.SetPlayable(12);
  ASSERT_TRUE(PumpUntil([&] { return Status() == "正在播放 (48 KB/S)"; }));
  EXPECT_EQ(state.playState, kPlaying);
  // Whole at the control's narrow width, beside the time.
  EXPECT_GE(widget->StatusLabel()->width(), widget->StatusLabel()->sizeHint().width());
  const uint64_t painted = widget->Picture()->PaintedSerial();
  ASSERT_TRUE(
      PumpUntil([&] { return widget->Picture()->PaintedSerial() > painted + 10 && state.position >= 1; }));
  EXPECT_TRUE(widget->SeekSlider()->isEnabled());
  Screenshot(&top, "vod_playing");
  // A seek past what the engine says is playable: paused, told to the engine, buffering, then on
  // from there once the engine has it.
  engine.SetPlayable(6);
  window->SliderReleased(8);
  EXPECT_EQ(state.position, 8u);
  ASSERT_TRUE(PumpUntil([&] { return engine.Logged("1 5003 8"); }));
  ASSERT_TRUE(PumpUntil([&] { return Status() == "缓冲: 0% (48KB/S)"; }));
  EXPECT_EQ(state.playState, kBuffering);
  Screenshot(&top, "vod_seek_buffering");
  engine.SetPlayable(12);
  ASSERT_TRUE(PumpUntil([&] { return state.playState == kPlaying && state.position >= 9; }));
  EXPECT_LE(state.position, 12u);
  Screenshot(&top, "vod_resumed_after_seek");
}

// The pixel of a toolbar button's face, clear of its picture and its frame, in a shot of `grabbed`.
QRgb ButtonFace(QWidget* grabbed, const QImage& shot, QWidget* button) {
  const QPoint at = button->mapTo(grabbed, QPoint(button->width() - 3, button->height() - 3));
  return shot.pixel(at);
}

// The engine ends while its item plays: the bar shows the stop as its stop button would, the play
// button let go and the thumb back at the start, with nothing left to seek in.
TEST_F(OnScreen, AnItemWhoseEngineEndsShowsTheStopWithThePlayButtonUp) {
  FakeEngine engine(box);
  const uint16_t port = engine.StartWithWholeItem("电影.wmv", "clip.wmv", "rivlovodwmv.wmv");
  ASSERT_NE(port, 0);
  Open(port);
  auto& state = ctrl->state();
  ASSERT_TRUE(PumpUntil([&] { return state.playState == kPlaying && widget->SeekSlider()->value() >= 2; }))
      << "state " << state.playState << ", status " << Status();
  QToolButton* play = widget->Bar()->Button(kCmdPlay);
  QToolButton* stop = widget->Bar()->Button(kCmdStop);
  const QImage playing = widget->grab().toImage();
  Screenshot(widget, "vod_before_the_engine_ends");
  const QRgb down = ButtonFace(widget, playing, play), up = ButtonFace(widget, playing, stop);
  ASSERT_NE(down, up);

  engine.Stop();
  ASSERT_TRUE(PumpUntil([&] { return Status() == "停止"; })) << Status();
  EXPECT_EQ(widget->TimeLabel()->text().toStdString(), "00:00 / 00:00");
  EXPECT_EQ(state.playState, kStopped);
  EXPECT_FALSE(play->isChecked());
  EXPECT_TRUE(stop->isChecked());
  EXPECT_EQ(widget->SeekSlider()->value(), 0);
  EXPECT_FALSE(widget->SeekSlider()->isEnabled());
  const QImage ended = widget->grab().toImage();
  Screenshot(widget, "vod_the_engine_ended");
  EXPECT_EQ(ButtonFace(widget, ended, play), up);
  EXPECT_EQ(ButtonFace(widget, ended, stop), down);
  // The thumb stands at the channel's start.
  const CPlaySlider* seek = static_cast<CPlaySlider*>(widget->SeekSlider());
  const BarRect channel = CPlaySliderMath::Channel(seek->width(), seek->height());
  const QPoint thumb = seek->mapTo(widget, QPoint(seek->Math().ProgressThumbX(channel), seek->height() / 2));
  EXPECT_EQ(ended.pixel(thumb), qRgb(236, 233, 216));
  EXPECT_NE(ended.pixel(thumb + QPoint(40, 0)), qRgb(236, 233, 216));
  // Nor does the window name the item any longer.
  EXPECT_EQ(top.windowTitle().toStdString(), "Showbox");
}

int Logged(const FakeEngine& engine, const std::string& line) {
  std::ifstream in(engine.Log());
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// An MP4 streamed by the engine plays to its end and stops there: the bar shows the end with the
// play button up and stays so while the engine's progress goes on; play starts it over.
TEST_F(OnScreen, AStreamedMp4StopsAtItsEnd) {
  FakeEngine engine(box);
  const uint16_t port = engine.StartWithWholeItem("film.mp4", "clip.mp4", "rivlovod3gp.3gp");
  ASSERT_NE(port, 0);
  Open(port);
  FillFrame();
  auto& state = ctrl->state();
  ASSERT_TRUE(PumpUntil([&] { return state.playState == kPlaying && state.position >= 1; }))
      << "state " << state.playState << ", status " << Status();
  EXPECT_EQ(state.kind, 4);
  // Near its end.
  window->SliderReleased(9);
  ASSERT_TRUE(PumpUntil([&] { return Status() == "已停止"; }, std::chrono::seconds(30)))
      << Status() << ", " << Time();
  EXPECT_EQ(Time(), "00:12 / 00:12");
  EXPECT_EQ(state.playState, kStopped);
  EXPECT_FALSE(widget->Bar()->Button(kCmdPlay)->isChecked());
  EXPECT_TRUE(widget->Bar()->Button(kCmdStop)->isChecked());
  EXPECT_EQ(widget->SeekSlider()->value(), widget->SeekSlider()->maximum());
  Screenshot(&top, "streamed_mp4_at_its_end");
  // Three more progress replies leave it there.
  const int asked = Logged(engine, "1 5002");
  ASSERT_TRUE(PumpUntil([&] { return Logged(engine, "1 5002") >= asked + 4; }));
  EXPECT_EQ(Status(), "已停止");
  EXPECT_EQ(Time(), "00:12 / 00:12");
  EXPECT_EQ(state.playState, kStopped);
  window->Command(kCmdPlay);
  ASSERT_TRUE(PumpUntil([&] {
    return state.playState == kPlaying && state.position >= 1 && state.position <= 3;
  })) << Status()
      << ", " << Time();
  EXPECT_EQ(Status(), "正在播放 (48 KB/S)");
}

// Bytes that are no media, under the names of each kind a user meets: whichever way the kind is
// found out (a probe of its header, or the player that cannot open it), the bar says so, the
// file leaves the play list and nothing is left playing.
TEST_F(OnScreen, AFileThatIsNoMediaSaysSoWhateverItsKind) {
  Open(1);
  const std::string noise = test::NoMediaBytes();
  auto& state = ctrl->state();
  for (const char* name :
       {"film.wmv", "film.mp4", "film.mov", "phone.3gp", "clip.mpg", "song.mp3", "film.avi"}) {
    const std::string path = box.Path(std::string("tmp/") + name).string();
    box.WriteFile(std::string("tmp/") + name, noise);
    Invoke(DISPID_PlayLoc, DISPATCH_METHOD, {VARIANT::Bstr(path)});
    ASSERT_TRUE(PumpUntil([&] { return Status() == "不支持该文件格式" && !window->Players().Player(); },
                          std::chrono::seconds(20)))
        << name << ": " << Status();
    EXPECT_NE(state.playState, kPlaying) << name;
    EXPECT_TRUE(state.playList.empty()) << name;
    EXPECT_FALSE(widget->Bar()->Button(kCmdPlay)->isChecked()) << name;
    EXPECT_EQ(top.windowTitle().toStdString(), "Showbox") << name;
    EXPECT_FALSE(widget->Picture()->isVisible()) << name;
    // The text is drawn on the bar.
    EXPECT_FALSE(test::TextInk(widget->StatusLabel(), widget->TimeLabel()).empty()) << name;
    Screenshot(widget, std::string("no_media_") + name);
  }
}

// Two real engines: one shares the WMV, the other is told to play it by its hash, finds the
// first through the rendezvous server and fetches it into the play file while the control, on
// the engine's fixed control port, shows its progress and plays. Runs in a network namespace
// of its own (fixed ports 8080 and 8088).
constexpr const char* kRendezvous = "127.0.0.91";
constexpr const char* kSeedSeenAt = "127.0.0.92";
constexpr uint16_t kEngineControlPort = 8088;

// The command of one engine_host with a registry of its own; the temporary folder is the one given.
std::vector<std::string> EngineCommand(const morvex::test::Sandbox& box, const std::string& side,
                                       const std::string& temp, const std::vector<std::string>& what) {
  fs::create_directories(box.Path(side + "/registry"));
  fs::copy_file(HAWSER_LIB, box.Path(side + "/libHawser.so"), fs::copy_options::overwrite_existing);
  std::vector<std::string> argv = {
      "/usr/bin/env",          "MORVEX_REGISTRY_DIR=" + box.Path(side + "/registry").string(),
      "TMPDIR=" + temp,        ENGINE_HOST,
      box.Path(side).string(), kRendezvous};
  argv.insert(argv.end(), what.begin(), what.end());
  return argv;
}

bool StartEngine(morvex::test::ChildProcess& process, const morvex::test::Sandbox& box,
                 const std::string& side, const std::string& temp, const std::vector<std::string>& what) {
  return process.Start(EngineCommand(box, side, temp, what), box.Path(side + ".log").string());
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One item kind: the file the first engine shares, the name the second is told to play, the
// play file the second engine writes.
struct SharedItem {
  const char* media;
  const char* name;
  const char* playFile;
};

class EngineEndToEnd : public OnScreen, public ::testing::WithParamInterface<SharedItem> {};

// The hash a sharing engine printed once it shares, "" when it did not in time.
std::string SharedHash(const fs::path& log) {
  std::string hash;
  PumpUntil(
      [&] {
        static const std::regex line("(?:^|\n)seeding ([0-9A-Fa-f]{40})\n");
        std::smatch m;
        const std::string text = ReadAll(log);
        if (std::regex_search(text, m, line)) hash = m[1];
        return !hash.empty();
      },
      std::chrono::seconds(90));
  return hash;
}

TEST_P(EngineEndToEnd, AnItemFromASecondEngineConnectsPlaysAndResumesWhereItWasSought) {
  const SharedItem item = GetParam();
  hawser::test::RendezvousEmulator server(kRendezvous, morvex::test::FreeLoopbackPort());
  ASSERT_TRUE(server.Start()) << "the rendezvous emulator did not start (is this a network namespace?)";
  // Listed at another loopback address, the sharing engine is no neighbour behind one NAT.
  ASSERT_EQ(server.Command(std::string("listaddr ") + kSeedSeenAt), "ok");
  ASSERT_EQ(server.Command("listnat 1"), "ok");
  fs::create_directories(box.Path("seeder/tmp"));
  const fs::path shared = box.Path(std::string("seeder/") + item.name);
  fs::copy_file(Media() / item.media, shared);
  morvex::test::ChildProcess seeder, player;
  ASSERT_TRUE(
      StartEngine(seeder, box, "seeder", box.Path("seeder/tmp").string(), {"share", shared.string()}));
  const std::string hash = SharedHash(box.Path("seeder.log"));
  ASSERT_FALSE(hash.empty()) << ReadAll(box.Path("seeder.log"));

  // The engine is told to play and finds no peer yet; the control comes up as the page would.
  ASSERT_EQ(server.Command("holdlist on"), "ok");
  ASSERT_TRUE(StartEngine(player, box, "player", box.TempDir().string(), {"play", hash, item.name}));
  ASSERT_TRUE(
      PumpUntil([&] { return ReadAll(box.Path("player.log")).find("\nplaying\n") != std::string::npos; },
                std::chrono::seconds(90)))
      << ReadAll(box.Path("player.log"));
  Open(kEngineControlPort);
  auto& state = ctrl->state();
  std::set<std::string> texts;
  std::set<int> states;
  const auto watch = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return PumpUntil(
        [&] {
          texts.insert(Status());
          states.insert(state.playState);
          return done();
        },
        limit);
  };
  // Without the item's head the control shows connecting; then the sharing engine is named.
  ASSERT_TRUE(watch([&] { return state.playState == kConnecting; }, std::chrono::seconds(30)))
      << "state " << state.playState << ", status " << Status();
  ASSERT_TRUE(watch([&] { return Status().rfind("连接中 (", 0) == 0; }, std::chrono::seconds(10)))
      << Status();
  Screenshot(&top, std::string("engine_connecting_") + item.media);
  ASSERT_EQ(server.Command("holdlist off"), "ok");
  ASSERT_TRUE(
      watch([&] { return state.playState == kPlaying && state.position >= 1; }, std::chrono::seconds(120)))
      << "state " << state.playState << ", status " << Status() << "\n"
      << ReadAll(box.Path("player.log")) << ReadAll(box.Path("seeder.log"));
  EXPECT_EQ(top.windowTitle().toStdString(), std::string(item.name) + " - Media Player");
  EXPECT_TRUE(state.duration == 12 || state.duration == 13) << state.duration;
  Screenshot(&top, std::string("engine_playing_") + item.media);
  // Every text the bar showed is one of the three, filled in.
  static const std::regex shown(
      R"((连接中 \(\d+ KB/S\))|(缓冲: \d+% \(\d+KB/S\))|(正在播放 \(\d+ KB/S\))|准备就绪|)");
  for (const std::string& t : texts) EXPECT_TRUE(std::regex_match(t, shown)) << t;
  EXPECT_TRUE(states.count(kConnecting));
  EXPECT_TRUE(states.count(kBuffering));
  const uint64_t painted = widget->Picture()->PaintedSerial();
  ASSERT_TRUE(
      watch([&] { return widget->Picture()->PaintedSerial() > painted + 10; }, std::chrono::seconds(30)));

  // A seek: the engine is told, the control resumes from there.
  window->SliderReleased(8);
  EXPECT_EQ(state.position, 8u);
  ASSERT_TRUE(
      watch([&] { return state.playState == kPlaying && state.position >= 9; }, std::chrono::seconds(60)))
      << "state " << state.playState << ", status " << Status() << ", at " << state.position;
  EXPECT_LE(state.position, 13u);
  auto* hosted = static_cast<mediaplayers::IHostedPlayer*>(nullptr);
  window->Players().Player()->QueryInterface(mediaplayers::IID_IHostedPlayer,
                                             reinterpret_cast<void**>(&hosted));
  ASSERT_NE(hosted, nullptr);
  EXPECT_GE(hosted->Backend().Position(), 8.0);
  hosted->Release();
  Screenshot(&top, std::string("engine_resumed_after_seek_") + item.media);
  // The engine's play file is the shared file, byte for byte.
  ASSERT_TRUE(PumpUntil([&] { return ReadAll(box.TempDir() / item.playFile) == ReadAll(shared); },
                        std::chrono::seconds(60)));
}

// The page of a web site in a browser: the page host creates the control by its ProgID and hands it
// the object tag's parameters; the control starts the accelerator with the link (a stand-in here
// that has the engine play the item), connects three seconds later and plays what the engine
// fetches from the sharing one.
// The players and the control live in the page host's process only: what this process loads it
// never unloads.
class BrowserEngineEndToEnd : public ::testing::Test {
 protected:
  morvex::test::Sandbox box;
};

TEST_F(BrowserEngineEndToEnd, APageInABrowserStartsTheAcceleratorAndPlaysTheLinkedItem) {
  hawser::test::RendezvousEmulator server(kRendezvous, morvex::test::FreeLoopbackPort());
  ASSERT_TRUE(server.Start()) << "the rendezvous emulator did not start (is this a network namespace?)";
  ASSERT_EQ(server.Command(std::string("listaddr ") + kSeedSeenAt), "ok");
  ASSERT_EQ(server.Command("listnat 1"), "ok");
  fs::create_directories(box.Path("seeder/tmp"));
  fs::copy_file(Media() / "clip.wmv", box.Path("seeder/film.wmv"));
  morvex::test::ChildProcess seeder, browser;
  ASSERT_TRUE(StartEngine(seeder, box, "seeder", box.Path("seeder/tmp").string(),
                          {"share", box.Path("seeder/film.wmv").string()}));
  const std::string hash = SharedHash(box.Path("seeder.log"));
  ASSERT_FALSE(hash.empty()) << ReadAll(box.Path("seeder.log"));
  ASSERT_EQ(server.Command("holdlist on"), "ok");

  // The accelerator the registry names: records its arguments and has the engine play the link.
  std::string engine;
  for (const std::string& a : EngineCommand(box, "player", box.TempDir().string(), {}))
    engine += "'" + a + "' ";
  const fs::path accelerator = box.Path("accelerator.sh");
  {
    std::ofstream script(accelerator);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << box.Path("accelerator.args").string() << "'\n"
           << "echo $$ > '" << box.Path("engine.pid").string() << "'\n"
           << "link=$2\nexec " << engine << "play \"${link#*|}\" \"${link%|*}\" > '"
           << box.Path("player.log").string() << "' 2>&1\n";
  }
  fs::permissions(accelerator, fs::perms::owner_all);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\rivlo\\install", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // An installer writes the program's path as the system stores texts, in GBK.
  const std::string installFile = morvex::test::GbkPath(accelerator);
  ASSERT_EQ(RegSetValueEx(key, "installFile", REG_SZ, reinterpret_cast<const uint8_t*>(installFile.c_str()),
                          uint32_t(installFile.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // The control's server and the players, registered as their installers would.
  box.InstallProgramFile(WAVELUMEN_LIB, "libWavelumen.so");
  box.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
  for (const char* module : {"Wavelumen.dll", "MediaPlayers.dll"})
    ASSERT_EQ(morvex::test::RunCommand({PAGE_HOST, "--register", module}).exitCode, 0) << module;

  const std::string link = "film.wmv|" + hash;
  ASSERT_TRUE(browser.Start({PAGE_HOST, box.Root().string(), kControlProgId, "AutoStart=-1", "URL=" + link},
                            box.Path("page_host.out").string()));
  const fs::path page = box.Root() / "page.log";
  const auto shows = [&](const std::string& what, std::chrono::seconds limit) {
    return PumpUntil([&] { return ReadAll(page).find(what) != std::string::npos; }, limit);
  };
  const auto command = [&](const std::string& c) {
    std::ofstream(box.Root() / "page_commands", std::ios::app) << c << "\n";
  };
  // Connecting while the engine finds no peer; then the sharing engine is named.
  ASSERT_TRUE(shows("state 5 ", std::chrono::seconds(60)))
      << ReadAll(page) << ReadAll(box.Path("page_host.out"));
  ASSERT_TRUE(shows("status 连接中 (", std::chrono::seconds(10))) << ReadAll(page);
  EXPECT_EQ(ReadAll(box.Path("accelerator.args")), "-weburl\n" + link + "\n");
  command("shot browser_connecting");
  ASSERT_EQ(server.Command("holdlist off"), "ok");
  ASSERT_TRUE(shows("state 1 pos 2 ", std::chrono::seconds(120)))
      << ReadAll(page) << ReadAll(box.Path("player.log")) << ReadAll(box.Path("seeder.log"));
  const std::string seen = ReadAll(page);
  EXPECT_NE(seen.find("state 4 "), std::string::npos) << seen;
  EXPECT_NE(seen.find("status 缓冲: "), std::string::npos) << seen;
  EXPECT_NE(seen.find("status 正在播放 ("), std::string::npos) << seen;
  command("shot browser_playing");
  // A seek from the page's slider: the engine is told, playing resumes there. The page logs the
  // position when it changes, at its own pace: a loaded machine may skip a second, but playing on
  // from the second it had reached would pass through 5 to 7 on its way.
  command("seek 8");
  std::string playedThrough;
  const auto playsOnFromTheSeek = [&] {
    const std::string log = ReadAll(page);
    const size_t seek = log.find("done seek 8");
    if (seek == std::string::npos) return false;
    std::istringstream lines(log.substr(seek));
    bool playsOn = false;
    for (std::string line; std::getline(lines, line);) {
      int state = 0, pos = 0;
      if (std::sscanf(line.c_str(), "state %d pos %d ", &state, &pos) != 2) continue;
      if (pos >= 5 && pos <= 7) playedThrough = line;
      playsOn = playsOn || (state == 1 && pos >= 9);
    }
    return playsOn;
  };
  ASSERT_TRUE(PumpUntil(playsOnFromTheSeek, std::chrono::seconds(60))) << ReadAll(page);
  EXPECT_EQ(playedThrough, "") << "played through instead of seeking:\n" << ReadAll(page);
  command("shot browser_resumed_after_seek");
  command("quit");
  EXPECT_TRUE(shows("done quit", std::chrono::seconds(10)));
  for (const char* shot : {"browser_connecting", "browser_playing", "browser_resumed_after_seek"}) {
    const fs::path png = box.Root() / (std::string(shot) + ".png");
    EXPECT_TRUE(fs::exists(png)) << shot;
    if (fs::exists(png))
      fs::copy_file(png, OutputDir() / ("wavelumen_" + std::string(shot) + ".png"),
                    fs::copy_options::overwrite_existing);
  }
  // The engine the accelerator left running goes with the test.
  const int pid = std::atoi(ReadAll(box.Path("engine.pid")).c_str());
  if (pid > 0) kill(pid, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineEndToEnd,
                         ::testing::Values(SharedItem{"clip.wmv", "film.wmv", "rivlovodwmv.wmv"},
                                           SharedItem{"clip.mp4", "film.mp4", "rivlovod3gp.3gp"}),
                         [](const auto& info) { return std::string(info.param.media).substr(5); });

}  // namespace
}  // namespace wavelumen
