// The bar and its sliders drawn offscreen: places by the pixel table, the two looks' colours,
// the channel icon and mute buttons through the mixer, the sliders' mouse and keys. Grabs go
// to the build's test-output folder.
#include "wavelumen/play_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvel/widgets/qt_translations.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/com.h"
#include "platform/module.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/tests/bar_text_ink.h"
#include "wavelumen/tests/fake_mixer.h"
#include "wavelumen/tests/host_windows.h"
#include "wavelumen/wavelumen_widget.h"

// Fontconfig and the session bus keep what they loaded for the life of the process.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace wavelumen {
namespace {

namespace fs = std::filesystem;

QApplication& App() {
  static int argc = 1;
  static char name[] = "play_bar_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

QImage Save(const QImage& image, const std::string& name) {
  const fs::path dir = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(dir);
  image.save(QString::fromStdString((dir / name).string()));
  return image;
}

QImage Grab(QWidget& w, const std::string& name) {
  return Save(w.grab().toImage().convertToFormat(QImage::Format_RGB32), name);
}

// Pixels dark enough to be text on a light ground.
int DarkPixels(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  int dark = 0;
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) dark += qGray(rgb.pixel(x, y)) < 100;
  }
  return dark;
}

QRgb Rgb(uint32_t colorRef) {
  return qRgb(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int(colorRef >> 16));
}

class RecordingMixer : public BarMixer {
 public:
  std::vector<std::string> calls;
  bool muted = false;
  int mode = 0;
  bool Range(uint32_t& minimum, uint32_t& maximum) const override {
    minimum = 0;
    maximum = 65535;
    return true;
  }
  uint32_t Volume() const override { return 40000; }
  void SetVolume(uint32_t p) override { calls.push_back("set " + std::to_string(p)); }
  void ToggleMute(uint32_t p) override {
    muted = !muted;
    calls.push_back("mute " + std::to_string(p));
  }
  bool Muted() const override { return muted; }
  int CycleChannelMode(uint32_t p) override {
    mode = (mode + 1) % 3;
    calls.push_back("mode " + std::to_string(mode) + " " + std::to_string(p));
    return mode;
  }
  int ChannelMode() const override { return mode; }
};

void Click(QWidget* w, QPoint at = QPoint(3, 3)) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(PlayBar, ChildrenSitWhereTheTablePutsThemOnABlackBar) {
  App();
  CPlayBarDlg bar(nullptr, false);
  bar.resize(400, CPlayBarDlg::kHeight);
  bar.show();
  EXPECT_EQ(bar.Status()->geometry(), QRect(28, 28, 142, 15));
  EXPECT_EQ(bar.Time()->geometry(), QRect(270, 28, 100, 15));
  EXPECT_EQ(bar.ChannelIcon(0)->geometry(), QRect(374, 26, 20, 17));
  EXPECT_EQ(bar.FileIcon()->geometry(), QRect(4, 26, 16, 17));
  EXPECT_EQ(bar.Placeholder(), 45);
  EXPECT_EQ(bar.Info()->width(), 45);
  EXPECT_EQ(bar.Volume()->geometry().width(), 70);
  EXPECT_EQ(bar.Status()->text().toStdString(), "正在连接到媒体...");
  EXPECT_EQ(bar.Time()->text().toStdString(), "00:00 / 00:00");
  EXPECT_EQ(bar.Status()->font().family().toStdString(), "Arial");
  EXPECT_EQ(bar.Status()->font().pixelSize(), 14);
  // The mute button stands just left of the volume slider; the muted one is hidden.
  EXPECT_EQ(bar.Button(32793)->geometry().right() + 1, bar.Volume()->geometry().left());
  EXPECT_FALSE(bar.Button(32789)->isVisible());
  EXPECT_TRUE(bar.Button(32803)->isEnabled());
  const QImage image = Grab(bar, "play_bar_400.png");
  EXPECT_EQ(image.pixel(200, 46), qRgb(0, 0, 0));
  EXPECT_EQ(image.pixel(bar.Volume()->x() + 1, bar.Volume()->y() + 1), Rgb(0xCED3D6));
  // White text on black in the status text's box.
  bool white = false;
  for (int x = 28; x < 170 && !white; ++x) {
    for (int y = 28; y < 43 && !white; ++y) white = qGray(image.pixel(x, y)) > 200;
  }
  EXPECT_TRUE(white);
}

// In a page and in a 1x window narrower than the buttons, the volume slider's whole track shows
// on the bar and a click at its right end gives the mixer's maximum.
TEST(PlayBar, TheVolumeSliderIsWholeAndClickableInAPageAndInANarrowWindow) {
  App();
  struct Case {
    bool inBrowser;
    int width;
    const char* shot;
  } cases[] = {{true, 500, "play_bar_page_500.png"}, {false, 320, "play_bar_1x_320.png"}};
  for (const Case& c : cases) {
    CPlayBarDlg bar(nullptr, c.inBrowser);
    test::FakeMixer device;
    CMixerVolume volume(&device);
    CMixerVolumeBar mixer(volume, &device);
    bar.resize(c.width, CPlayBarDlg::kHeight);
    bar.show();
    bar.SetMixer(&mixer);
    const QRect track = bar.Volume()->geometry();
    EXPECT_EQ(track, QRect(c.width - 70, 2, 70, 22)) << c.shot;
    EXPECT_TRUE(bar.rect().contains(track)) << c.shot;
    EXPECT_TRUE(bar.Volume()->isVisible()) << c.shot;
    // Nothing lies over it, and the buttons left of it end before the mute button.
    EXPECT_EQ(bar.childAt(track.center()), bar.Volume()) << c.shot;
    EXPECT_EQ(bar.Button(32793)->geometry().right() + 1, track.left()) << c.shot;
    for (int id : {1002, 32774, 32775, 32803, 32804, 32780, 32782, 32783, 32799, 32768}) {
      if (bar.Button(id)->isVisible()) {
        EXPECT_LE(bar.Button(id)->geometry().right(), track.left() - 23) << id;
      }
    }
    const QImage image = Grab(bar, c.shot);
    // The track's channel colour at both ends.
    EXPECT_EQ(image.pixel(track.left() + 1, track.top() + 1), Rgb(0xCED3D6)) << c.shot;
    EXPECT_EQ(image.pixel(track.right() - 1, track.top() + 1), Rgb(0xCED3D6)) << c.shot;
    Click(bar.Volume(), QPoint(69, 11));
    EXPECT_EQ(bar.Volume()->value(), bar.Volume()->maximum()) << c.shot;
    EXPECT_GT(bar.Volume()->maximum(), 0) << c.shot;
    bar.SetMixer(nullptr);
  }
  CPlayBarDlg in(nullptr, true);
  for (int id : {32780, 32782, 32803, 32804}) EXPECT_FALSE(in.Button(id)->isEnabled()) << id;
  EXPECT_TRUE(in.Button(32783)->isEnabled());
}

// A bar as narrow as the 1x window of a small picture (a phone's 176 x 144 video): the status text
// and the time text each keep a stretch of the row of their own, the time text whole and the
// status text cut short where the room ends.
TEST(PlayBar, TheStatusAndTheTimeNeverOverlapInANarrowBar) {
  App();
  struct Case {
    int width;
    const char* status;
    const char* time;
  } cases[] = {{176, "正在播放", "00:03 / 00:12"},
               {176, "不支持该文件格式", "00:00 / 00:00"},
               {240, "缓冲: 50% (48KB/S)", "00:01:40 / 01:40:00"},
               {299, "正在播放 (48 KB/S)", "01:40 / 10:00"},
               {400, "正在连接到媒体...", "00:00 / 00:00"}};
  int shot = 0;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.width) + " " + c.status;
    CPlayBarDlg bar(nullptr, false);
    bar.resize(c.width, CPlayBarDlg::kHeight);
    bar.show();
    bar.Status()->setText(QString::fromUtf8(c.status));
    bar.SetTimeText(QString::fromUtf8(c.time));
    const std::vector<int> status = test::TextInk(bar.Status(), bar.Time());
    const std::vector<int> time = test::TextInk(bar.Time(), bar.Status());
    ASSERT_FALSE(status.empty()) << what;
    ASSERT_FALSE(time.empty()) << what;
    EXPECT_LT(status.back() + 2, time.front()) << what;
    EXPECT_GE(bar.Time()->width(), bar.Time()->sizeHint().width()) << what;
    Grab(bar, "play_bar_texts_" + std::to_string(++shot) + "_" + std::to_string(c.width) + ".png");
  }
}

TEST(PlayBar, ToolTipsComeOnlyAfterTheNewline) {
  EXPECT_EQ(CPlayBarDlg::ToolTipText(32793), "静音");
  EXPECT_EQ(CPlayBarDlg::ToolTipText(101), "声道控制");
  EXPECT_EQ(CPlayBarDlg::ToolTipText(4242), "");
}

// The tool tip window the toolkit shows, if one is up.
QLabel* ShownTip() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->inherits("QTipLabel") && w->isVisible()) return static_cast<QLabel*>(w);
  }
  return nullptr;
}

// The pointer resting on each tool of the bar, as a user meets it: a tip comes only from a string
// with a "\n" (the sound button's); the others show nothing, not even the tip the bar holds for
// itself and its channel icon. Each case is grabbed with its tip where it is on the screen.
TEST(PlayBar, ATipShowsOnlyWhereTheButtonsStringHasOne) {
  App();
  CPlayBarDlg bar(nullptr, false);
  bar.resize(400, CPlayBarDlg::kHeight);
  bar.show();
  struct Case {
    int id;
    const char* tip;  // "" for none
  } cases[] = {{1002, ""},  {32774, ""}, {32775, ""},     {32803, ""},      {32804, ""},
               {32780, ""}, {32782, ""}, {32783, ""},     {32799, ""},      {32768, ""},
               {32789, ""}, {32797, ""}, {32793, "静音"}, {101, "声道控制"}};
  for (const Case& c : cases) {
    bar.ShowMuted(c.id == CPlayBarDlg::kMutedId);
    QWidget* tool = c.id == CPlayBarDlg::kVolumeId    ? bar.Volume()
                    : c.id == CPlayBarDlg::kChannelId ? static_cast<QWidget*>(bar.ChannelIcon(0))
                                                      : bar.Button(c.id);
    ASSERT_NE(tool, nullptr) << c.id;
    ASSERT_TRUE(tool->isVisible()) << c.id;
    QToolTip::hideText();
    ASSERT_TRUE(morvex::test::PollUntil([] {
      QApplication::processEvents();
      return ShownTip() == nullptr;
    })) << c.id;
    const QPoint at = tool->rect().center();
    QHelpEvent hover(QEvent::ToolTip, at, tool->mapToGlobal(at));
    QApplication::sendEvent(tool, &hover);
    QApplication::processEvents();
    QLabel* tip = ShownTip();
    // The bar and its tip as they stand on the screen.
    const QPoint origin = bar.mapToGlobal(QPoint(0, 0));
    QRect area(origin, bar.size());
    if (tip) area = area.united(tip->geometry());
    QImage shot(area.size(), QImage::Format_RGB32);
    shot.fill(Qt::darkGray);
    {
      QPainter p(&shot);
      p.drawPixmap(origin - area.topLeft(), bar.grab());
      if (tip) p.drawPixmap(tip->pos() - area.topLeft(), tip->grab());
    }
    Save(shot, "play_bar_tip_" + std::to_string(c.id) + ".png");
    if (!*c.tip) {
      EXPECT_EQ(tip, nullptr) << c.id << " shows " << (tip ? tip->text().toStdString() : "");
      continue;
    }
    ASSERT_NE(tip, nullptr) << c.id;
    EXPECT_EQ(tip->text().toStdString(), c.tip) << c.id;
    EXPECT_GT(DarkPixels(tip->grab().toImage()), 10) << c.id;
  }
  QToolTip::hideText();
}

TEST(PlayBar, TheChannelIconCyclesAndTheMuteButtonsSwap) {
  App();
  RecordingMixer mixer;
  CPlayBarDlg bar(nullptr, false);
  bar.resize(400, 48);
  bar.show();
  bar.SetMixer(&mixer);
  EXPECT_EQ(bar.Volume()->maximum(), 65535);
  EXPECT_EQ(bar.Volume()->value(), 40000);
  std::vector<int> shown;
  for (int i = 0; i < 3; ++i) {
    QLabel* visible = nullptr;
    for (int m = 0; m < 3; ++m) {
      if (bar.ChannelIcon(m)->isVisible()) visible = bar.ChannelIcon(m);
    }
    ASSERT_NE(visible, nullptr);
    Click(visible);
    for (int m = 0; m < 3; ++m) {
      if (bar.ChannelIcon(m)->isVisible()) shown.push_back(m);
    }
  }
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 0}));
  bar.Button(32793)->click();
  EXPECT_FALSE(bar.Button(32793)->isVisible());
  EXPECT_TRUE(bar.Button(32789)->isVisible());
  Grab(bar, "play_bar_muted.png");
  bar.Button(32789)->click();
  EXPECT_TRUE(bar.Button(32793)->isVisible());
  EXPECT_EQ(mixer.calls, (std::vector<std::string>{"mode 1 40000", "mode 2 40000", "mode 0 40000",
                                                   "mute 40000", "mute 40000"}));
  // The volume slider's keys reach the mixer: Page Down at the end wraps round.
  mixer.calls.clear();
  bar.Volume()->setPageStep(10);
  bar.Volume()->setValue(65535);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
  QApplication::sendEvent(bar.Volume(), &key);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_PageDown, Qt::NoModifier);
  QApplication::sendEvent(bar.Volume(), &up);
  EXPECT_EQ(bar.Volume()->value(), 9);
  EXPECT_EQ(mixer.calls, (std::vector<std::string>{"set 9", "set 9"}));
  bar.SetMixer(nullptr);
}

TEST(PlayBar, TheProgressLookDrawsItsChannelFrameAndThumb) {
  App();
  CPlaySlider slider(CPlaySliderMath::kProgress, 0, nullptr);
  slider.resize(400, 21);
  slider.setRange(0, 100);
  slider.setValue(50);
  slider.show();
  const QImage image = Grab(slider, "play_slider_progress.png");
  const BarRect ch = CPlaySliderMath::Channel(400, 21);
  const int x = slider.Math().ProgressThumbX(ch);
  EXPECT_EQ(image.pixel(1, 1), Rgb(0xCED3D6));
  EXPECT_EQ(image.pixel(100, ch.top), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(ch.left - 2, 10), qRgb(0, 0, 255));
  EXPECT_EQ(image.pixel(x, 10), qRgb(236, 233, 216));
  EXPECT_NE(image.pixel(x + 20, 10), qRgb(236, 233, 216));

  CPlaySlider volume(CPlaySliderMath::kVolume, 32797, nullptr);
  volume.resize(70, 22);
  volume.setRange(0, 100);
  volume.setValue(100);
  const QImage v = Grab(volume, "play_slider_volume.png");
  EXPECT_EQ(v.pixel(1, 1), Rgb(0xCED3D6));
  EXPECT_EQ(v.pixel(volume.Math().VolumeThumbX(70), 11), qRgb(236, 233, 216));
}

TEST(PlayBar, TheSeekSliderTakesItsPositionFromTheReleasePoint) {
  App();
  CPlaySlider slider(CPlaySliderMath::kProgress, 0, nullptr);
  slider.resize(216, 21);
  slider.setRange(0, 199);
  int released = -1;
  QObject::connect(&slider, &QSlider::sliderReleased, [&] { released = slider.value(); });
  Click(&slider, QPoint(108, 10));
  EXPECT_EQ(released, 100);
  Click(&slider, QPoint(900, 10));
  EXPECT_EQ(released, 199);
  // The progress look never notifies the mixer.
  bool notified = false;
  slider.notify = [&](int, int) { notified = true; };
  Click(&slider, QPoint(20, 10));
  EXPECT_FALSE(notified);
}

// The bar over the control's mixer and a speaker line of two channels: the slider's range, the
// channel icon and the mute buttons set what the device holds.
TEST(PlayBar, TheChannelIconAndTheMuteButtonsReachTheDevice) {
  App();
  test::FakeMixer device;
  CMixerVolume volume(&device);
  CMixerVolumeBar mixer(volume, &device);
  CPlayBarDlg bar(nullptr, false);
  bar.resize(400, 48);
  bar.show();
  bar.SetMixer(&mixer);
  EXPECT_EQ(bar.Volume()->maximum(), 65535);
  EXPECT_EQ(bar.Volume()->value(), 20000);
  bar.Volume()->setValue(40000);
  Click(bar.ChannelIcon(0));
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{40000, 0}));
  EXPECT_TRUE(bar.ChannelIcon(1)->isVisible());
  bar.Button(32793)->click();
  EXPECT_EQ(device.channels, (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(volume.Muted());
  // A move of the slider while muted unmutes through the channel mode.
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QApplication::sendEvent(bar.Volume(), &key);
  EXPECT_FALSE(volume.Muted());
  EXPECT_EQ(device.channels[1], 0u);
  EXPECT_EQ(device.channels[0], 40001u);
  bar.SetMixer(nullptr);
  // Without a device the slider has no range.
  CMixerVolume none(nullptr);
  CMixerVolumeBar noMixer(none, nullptr);
  bar.SetMixer(&noMixer);
  EXPECT_EQ(bar.Volume()->maximum(), 0);
  bar.SetMixer(nullptr);
}

// The control in a stand-alone host's widget, as Showbox holds it.
struct HostedControl {
  explicit HostedControl(QSize size, bool inBrowser = false)
      : ctrl(new CWavelumenCtrl(detached, nullptr, inBrowser)) {
    host.resize(size);
    host.show();
    if (ctrl->InPlaceActivate(&host, windows.host) == plat::S_OK)
      widget = host.findChild<TWavelumenWidget*>();
  }
  ~HostedControl() { Close(); }
  HostedControl(const HostedControl&) = delete;
  HostedControl& operator=(const HostedControl&) = delete;
  void Close() {
    if (!ctrl) return;
    ctrl->Close();
    ctrl->Release();
    ctrl = nullptr;
  }

  DetachedActions detached;
  CWavelumenCtrl* ctrl;
  test::HostWindows windows;
  QWidget host;
  TWavelumenWidget* widget = nullptr;
};

// A control that has played nothing yet shows its time as "00:00 / 00:00", in a page and outside.
TEST(PlayBar, AFreshControlShowsItsTimeBeforeAnythingPlays) {
  App();
  morvex::test::Sandbox box;
  for (const bool inBrowser : {false, true}) {
    SCOPED_TRACE(inBrowser ? "in a page" : "stand-alone");
    HostedControl hosted(QSize(400, 300), inBrowser);
    TWavelumenWidget* widget = hosted.widget;
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->TimeLabel()->text().toStdString(), "00:00 / 00:00");
    EXPECT_TRUE(widget->TimeLabel()->isVisible());
    Grab(*widget, std::string("control_fresh_") + (inBrowser ? "page" : "alone") + ".png");
    // The time is drawn: light ink right of where the status ends.
    const std::vector<int> ink = test::TextInk(widget->TimeLabel(), widget->StatusLabel());
    ASSERT_FALSE(ink.empty());
    const QRect time = widget->TimeLabel()->geometry();
    EXPECT_GE(ink.front(), time.left()) << "ink from " << ink.front() << ", time from " << time.left();
    EXPECT_LE(ink.back(), time.right());
  }
}

// The open-file button outside a browser: the dialog with the filter, its choice played.
TEST(PlayBar, TheOpenFileDialogsChoiceBecomesThePlayList) {
  App();
  morvex::test::Sandbox box;
  box.InstallProgramFile(FAKE_FLASH_LIB, "libFakeFlash.so");
  plat::HMODULE flash = plat::LoadLibrary("FakeFlash.dll");
  ASSERT_NE(flash, nullptr) << plat::GetModuleLoadError();
  ASSERT_EQ(reinterpret_cast<plat::HRESULT (*)()>(plat::GetProcAddress(flash, "DllRegisterServer"))(),
            plat::S_OK);
  for (const char* name : {"A.SWF", "b.swf"})
    fs::copy_file(mediaplayers::test::Media() / "clip.swf", box.Path(std::string("tmp/") + name));
  HostedControl hosted(QSize(400, 300));
  CWavelumenCtrl* ctrl = hosted.ctrl;
  TWavelumenWidget* widget = hosted.widget;
  ASSERT_NE(widget, nullptr);
  auto* window = dynamic_cast<CControlWindow*>(&ctrl->Actions());
  ASSERT_NE(window, nullptr);
  // As the programs do: the toolkit's own texts in Chinese.
  EXPECT_TRUE(InstallQtChineseTranslations());
  std::string filters, shownFilter;
  std::vector<std::string> buttons;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    filters = dialog->nameFilters().join("|").toStdString();
    if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo"))
      shownFilter = types->currentText().toStdString();
    if (auto* box = dialog->findChild<QDialogButtonBox*>())
      for (QAbstractButton* b : box->buttons()) buttons.push_back(b->text().toStdString());
    Grab(*dialog, "open_file_dialog.png");
    dialog->setDirectory(QString::fromStdString(box.Path("tmp").string()));
    dialog->selectFile("\"A.SWF\" \"b.swf\"");
    static_cast<QDialog*>(dialog)->accept();
  });
  widget->Bar()->Button(32799)->click();
  EXPECT_NE(filters.find("*.[sS][wW][fF]"), std::string::npos) << filters;
  EXPECT_EQ(shownFilter, "所有文件 (*.*)");
  // Open and Cancel, each with Chinese text.
  ASSERT_EQ(buttons.size(), 2u);
  for (const std::string& text : buttons)
    EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) << text;
  const auto& list = ctrl->state().playList;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(fs::path(list[0]).filename(), "A.SWF");
  EXPECT_EQ(window->Players().LastFile(), list[0]);
  // Cancelled: the list stays.
  QTimer::singleShot(0, [] {
    if (auto* dialog = QApplication::activeModalWidget()) static_cast<QDialog*>(dialog)->reject();
  });
  widget->Bar()->Button(32799)->click();
  EXPECT_EQ(ctrl->state().playList.size(), 2u);
  hosted.Close();
  plat::FreeLibrary(flash);
  plat::CoFreeUnusedLibraries();
}

// A Flash movie dropped on a player without Flash, as a user meets it: a box captioned 提示 names
// the file and waits for 确定; the file leaves the play list and nothing is written over the
// picture.
TEST(PlayBar, AFlashMovieWithoutItsPlayerIsToldInABox) {
  App();
  EXPECT_TRUE(InstallQtChineseTranslations());
  morvex::test::Sandbox box;
  const fs::path swf = box.Path("tmp/片头.swf");
  fs::copy_file(mediaplayers::test::Media() / "clip.swf", swf);
  HostedControl hosted(QSize(400, 374));
  CWavelumenCtrl* ctrl = hosted.ctrl;
  TWavelumenWidget* widget = hosted.widget;
  ASSERT_NE(widget, nullptr);
  const QRect picture(0, 0, widget->width(), widget->height() - 74);
  const QImage before = widget->grab(picture).toImage();

  std::string caption, text, okText;
  Qt::TextFormat format = Qt::RichText;
  // Owned here, so that a box that never comes leaves no call behind for a later test.
  QTimer whenShown;
  whenShown.setSingleShot(true);
  QObject::connect(&whenShown, &QTimer::timeout, [&] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(shown, nullptr);
    caption = shown->windowTitle().toStdString();
    if (auto* label = shown->findChild<QLabel*>("qt_msgbox_label")) {
      text = label->text().toStdString();
      format = label->textFormat();
    }
    EXPECT_GT(DarkPixels(Grab(*shown, "flash_missing_box.png")), 100);
    EXPECT_EQ(shown->buttons().size(), 1);
    if (shown->buttons().size() != 1) return shown->reject();
    okText = shown->buttons().front()->text().toStdString();
    shown->buttons().front()->click();
  });
  whenShown.start(0);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(swf.string()))});
  // As a drag brings it: entered, then dropped.
  QDragEnterEvent enter(QPoint(200, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(200, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &drop);

  EXPECT_EQ(caption, "提示");
  EXPECT_EQ(text, "您的系统没有安装FLASH播放插件！\n" + swf.string() + " 暂不能播放！");
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(okText, "确定");
  EXPECT_TRUE(ctrl->state().playList.empty());
  EXPECT_EQ(widget->findChild<CColorLabel*>()->isVisible(), false);
  EXPECT_EQ(Grab(*widget, "flash_missing_after.png").copy(picture),
            before.convertToFormat(QImage::Format_RGB32));
  hosted.Close();
  plat::CoFreeUnusedLibraries();
}

}  // namespace
}  // namespace wavelumen
