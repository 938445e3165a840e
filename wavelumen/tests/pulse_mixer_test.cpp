/*
 * Runs the mixer code against a real PulseAudio server private to the test and reads each
 * channel's level back with pactl, so a wrong write cannot be hidden by the client that made it.
 * Most cases stack a CMixerVolume, which holds channel mode and mute, on a CPulseMixer, which
 * talks to the server; two go through the control's Invoke instead. Where a call could wait, a
 * virtual clock stands in for real time: a dead server must fail a call without that clock moving,
 * a stopped one exactly at the cap.
 */
#include "wavelumen/pulse_mixer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "outside/mediaplayers/hosted_players.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/com.h"
#include "platform/module.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"
#include "wavelumen/control_window.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/mixer_volume.h"
#include "wavelumen/tests/fake_view.h"
#include "wavelumen/tests/host_windows.h"
#include "wavelumen/tests/private_pulse.h"
#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {
namespace {

using Volumes = std::map<std::string, uint32_t>;
using test::PrivatePulse;

class PulseMixer : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no case runs its calls when the server
  // process could not be started.
  void SetUp() override { ASSERT_TRUE(pulse.Ready()) << "pulseaudio did not start"; }

  // The order of these two members matters: the server's constructor needs the folder's path, and
  // members are destroyed in reverse, so the folder outlives the PrivatePulse that keeps its
  // socket and log in it.
  morvex::test::TempFolder folder{"pulse", PrivatePulse::FolderUnder()};
  PrivatePulse pulse{folder.Root()};
};

TEST_F(PulseMixer, TheControlsCasesReachTheDefaultSink) {
  // The calls' caps on the platform clock: a loaded machine does not run them out.
  morvex::test::VirtualClockGuard clock;
  CPulseMixer device(pulse.Server());
  ASSERT_TRUE(device.Available());
  // The mixer is given only the device's address, so the device is declared first and destroyed
  // last.
  CMixerVolume mixer(&device);

  mixer.SetMode(CMixerVolume::kLeftOnly);
  EXPECT_TRUE(mixer.SetVolume(40000));
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 40000}, {"front-right", 0}}));
  mixer.SetMode(CMixerVolume::kBoth);

  // A percentage: 99 of 65535.
  EXPECT_TRUE(mixer.PutVolumeProperty(99));
  // 99 * 65535 / 100 is 64879.65 and the fraction is dropped, hence 64879 on both sides.
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 64879}, {"front-right", 64879}}));
  EXPECT_EQ(mixer.GetUniformVolume(), 64879u);
  EXPECT_TRUE(mixer.PutVolumeProperty(100));
  // Full volume is 65535 for the control but 65536 on the server, and it reads back as 65535, so
  // the control never sees a level above its own range.
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 65536}, {"front-right", 65536}}));
  EXPECT_EQ(mixer.GetUniformVolume(), 65535u);

  // Mute, move the slider (which unmutes), and the next click mutes again.
  mixer.ToggleMute(50000);
  EXPECT_TRUE(mixer.Muted());
  // The level kept is the 65535 set before, not the 50000 handed to ToggleMute.
  EXPECT_EQ(mixer.Volume(), 65535u);  // saved
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 0}}));
  mixer.SetVolume(30000);
  EXPECT_FALSE(mixer.Muted());
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 30000}, {"front-right", 30000}}));
  // Had the slider's move left the mute flag set, this click would count as an unmute and the sink
  // would not go to 0.
  mixer.ToggleMute(30000);
  EXPECT_TRUE(mixer.Muted());
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 0}}));
}

TEST_F(PulseMixer, UnmutingKeepsTheChannelMode) {
  // The calls' caps on the platform clock: a loaded machine does not run them out.
  morvex::test::VirtualClockGuard clock;
  CPulseMixer device(pulse.Server());
  CMixerVolume mixer(&device);
  // The modes cycle from both to left, to right and back to both; each step also writes the given
  // level to the sink at once.
  EXPECT_EQ(mixer.CycleChannelMode(40000), CMixerVolume::kLeftOnly);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 40000}, {"front-right", 0}}));
  mixer.ToggleMute(40000);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 0}}));
  mixer.ToggleMute(40000);
  // The restored level has to pass through the mode again: writing 40000 uniformly would bring
  // back the right side, which the left-only mode keeps at 0.
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 40000}, {"front-right", 0}}));
  // The button shown while muted unmutes the same way.
  mixer.ToggleMuteUnsaved(40000);
  mixer.ToggleMuteUnsaved(40000);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 40000}, {"front-right", 0}}));
  EXPECT_EQ(mixer.CycleChannelMode(40000), CMixerVolume::kRightOnly);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 40000}}));
  EXPECT_EQ(mixer.CycleChannelMode(40000), CMixerVolume::kBoth);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 40000}, {"front-right", 40000}}));
}

TEST_F(PulseMixer, EverySideChannelOfTheDefaultSinkFollowsTheMode) {
  // The calls' caps on the platform clock: a loaded machine does not run them out.
  morvex::test::VirtualClockGuard clock;
  CPulseMixer device(pulse.Server());
  CMixerVolume mixer(&device);
  // The default sink is looked up at each call.
  ASSERT_EQ(pulse.Pactl("set-default-sink surround").exitCode, 0);
  mixer.SetMode(CMixerVolume::kLeftOnly);
  mixer.SetVolume(40000);
  // Only channels with a side are silenced by the mode. The centre and the lfe belong to neither,
  // so they take 40000 here and 20000 in the right-only case below.
  EXPECT_EQ(pulse.SinkVolume("surround"), (Volumes{{"front-left", 40000},
                                                   {"front-right", 0},
                                                   {"front-center", 40000},
                                                   {"lfe", 40000},
                                                   {"rear-left", 40000},
                                                   {"rear-right", 0}}));
  uint32_t left = 0, right = 0;
  // Six channels are folded into two values. The right one must come out as 0 although the centre
  // and the lfe stand at 40000, so channels without a side do not count towards a silent side.
  ASSERT_TRUE(device.GetLeftRight(left, right));
  EXPECT_EQ(left, 40000u);
  EXPECT_EQ(right, 0u);
  mixer.SetMode(CMixerVolume::kRightOnly);
  mixer.SetVolume(20000);
  EXPECT_EQ(pulse.SinkVolume("surround"), (Volumes{{"front-left", 0},
                                                   {"front-right", 20000},
                                                   {"front-center", 20000},
                                                   {"lfe", 20000},
                                                   {"rear-left", 0},
                                                   {"rear-right", 20000}}));

  // A line without sides takes the value whatever the mode.
  ASSERT_EQ(pulse.Pactl("set-default-sink mono").exitCode, 0);
  mixer.SetMode(CMixerVolume::kLeftOnly);
  mixer.SetVolume(12345);
  EXPECT_EQ(pulse.SinkVolume("mono"), (Volumes{{"mono", 12345}}));
  // The other sinks kept what they had.
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 65536}, {"front-right", 65536}}));
}

TEST_F(PulseMixer, TheSliderOpensOnTheLouderSide) {
  // The calls' caps on the platform clock: a loaded machine does not run them out.
  morvex::test::VirtualClockGuard clock;
  // The sides are set from outside the mixer and made unequal, so the slider can get its position
  // only by asking the server: the larger of 20000 and 30000.
  ASSERT_EQ(pulse.Pactl("set-sink-volume stereo 20000 30000").exitCode, 0);
  CPulseMixer device(pulse.Server());
  CMixerVolume mixer(&device);
  const CMixerVolume::Slider slider = mixer.OpenSlider();
  EXPECT_EQ(slider.minimum, 0u);
  EXPECT_EQ(slider.maximum, 65535u);
  EXPECT_EQ(slider.position, 30000u);
  // Opening the slider also takes the level over as the mixer's own volume.
  EXPECT_EQ(mixer.Volume(), 30000u);
}

// Runs `call` on a thread under the virtual clock; true when it ended without the clock moving.
bool EndsWithoutTimeOut(morvex::test::VirtualClockGuard& clock, const std::function<void()>& call) {
  // Atomic because this thread polls it while the worker sets it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  // The clock stands still during this poll, so a call that waits for its cap cannot finish here
  // and the result is false. The loop after it then moves the clock one cap at a time until the
  // call returns; without it the join would block for good.
  const bool ended = morvex::test::PollUntil([&] { return done.load(); }, std::chrono::seconds(10));
  while (!done) clock.Advance(CPulseMixer::kCallMs);
  t.join();
  return ended;
}

TEST_F(PulseMixer, AServerThatDiesFailsTheCallAtOnceAndOneThatComesBackIsFoundAgain) {
  morvex::test::VirtualClockGuard clock;
  CPulseMixer device(pulse.Server());
  ASSERT_TRUE(device.Available());
  CMixerVolume mixer(&device);
  ASSERT_TRUE(mixer.SetVolume(1000));
  pulse.Kill();
  // Starts as true so that the false checked below can only come from the call.
  bool set = true;
  EXPECT_TRUE(EndsWithoutTimeOut(clock, [&] { set = mixer.SetVolume(2000); }));
  EXPECT_FALSE(set);
  // The first call met the loss of a connection that had worked; this one begins after that
  // failure and must end just as promptly.
  EXPECT_TRUE(EndsWithoutTimeOut(clock, [&] { set = mixer.SetVolume(2000); }));
  EXPECT_FALSE(set);
  mixer.ToggleMute(2000);
  EXPECT_TRUE(mixer.Muted());  // flips although the call failed

  // The new server listens on the same socket path, and the same device object is used on, so the
  // mixer has to reconnect by itself inside SetVolume.
  ASSERT_TRUE(pulse.Start());
  EXPECT_TRUE(mixer.SetVolume(3000));
  EXPECT_FALSE(mixer.Muted());
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 3000}, {"front-right", 3000}}));
}

TEST_F(PulseMixer, AServerThatHangsCostsACallItsCapAndNoMore) {
  morvex::test::VirtualClockGuard clock;
  CPulseMixer device(pulse.Server());
  ASSERT_TRUE(device.Available());
  // A stopped process keeps its socket open, so the client sees no disconnect, only silence, and
  // nothing but the cap can end the call.
  ASSERT_EQ(::kill(pulse.Pid(), SIGSTOP), 0);
  std::atomic<bool> done{false};
  bool set = true;
  std::thread t([&] {
    set = device.SetUniform(5000);
    done = true;
  });
  // The clock may move only once the call is waiting on it; time advanced earlier would not count
  // towards its cap.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.Advance(CPulseMixer::kCallMs - 1);
  // Waiting again for a waiter shows that the call went back to sleep one millisecond short of the
  // cap, which makes the check of done meaningful.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  EXPECT_FALSE(done);
  clock.Advance(1);
  // The join comes before set is read: it is a plain bool written by the worker.
  t.join();
  EXPECT_FALSE(set);
  ::kill(pulse.Pid(), SIGCONT);
  // The late answer is dropped; the next call goes through.
  EXPECT_TRUE(device.SetUniform(6000));
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 6000}, {"front-right", 6000}}));
}

TEST_F(PulseMixer, WithoutAServerThereIsNoMixer) {
  pulse.Kill();
  morvex::test::VirtualClockGuard clock;
  std::unique_ptr<CPulseMixer> device;
  // The constructor itself is what is timed, as it already tries to connect. The pointer lives
  // outside the lambda so the device survives the worker thread.
  ASSERT_TRUE(EndsWithoutTimeOut(clock, [&] { device = std::make_unique<CPulseMixer>(pulse.Server()); }));
  EXPECT_FALSE(device->Available());
  CMixerVolume mixer(device.get());
  const CMixerVolume::Slider slider = mixer.OpenSlider();
  // A maximum of 0 gives the slider an empty range, the sign that there is no volume to move.
  EXPECT_EQ(slider.maximum, 0u);
  EXPECT_FALSE(mixer.PutVolumeProperty(50));
  EXPECT_EQ(mixer.GetUniformVolume(), 0u);
  mixer.ToggleMute(0);
  // The mute flag flips without a device too, so the button still changes state.
  EXPECT_TRUE(mixer.Muted());
}

TEST_F(PulseMixer, TheControlOfThePlayerLibrarySetsTheDesktopsVolume) {
  using namespace plat;
  morvex::test::Sandbox box;
  // As a desktop session names its server.
  setenv("PULSE_SERVER", pulse.Server().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  box.InstallProgramFile(WAVELUMEN_LIB, "libWavelumen.so");
  // PULSE_SERVER is set before the library is loaded and the control created, since nothing here
  // hands the control a server address.
  HMODULE module = LoadLibrary("Wavelumen.dll");
  ASSERT_NE(module, nullptr) << GetModuleLoadError();
  ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(), S_OK);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID("WAVELUMEN.WavelumenCtrl.1", &clsid), S_OK);
  IDispatch* ctrl = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&ctrl)), S_OK);
  const auto put = [&](DISPID id, VARIANT v) {
    DISPPARAMS p;
    p.args.push_back(std::move(v));
    return ctrl->Invoke(id, 0x409, DISPATCH_PROPERTYPUT, p, nullptr);
  };
  EXPECT_EQ(put(DISPID_Volume, VARIANT::I4(50)), S_OK);
  // 50 * 65535 / 100 is 32767.5, cut to 32767.
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 32767}, {"front-right", 32767}}));
  EXPECT_EQ(put(DISPID_Mute, VARIANT::Bool(true)), S_OK);
  EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 0}}));
  DISPPARAMS none;
  VARIANT level;
  EXPECT_EQ(ctrl->Invoke(DISPID_Volume, 0x409, DISPATCH_PROPERTYGET, none, &level), S_OK);
  // While muted the property gives the sink's present level, 0, and not the 50 put before.
  EXPECT_EQ(level.lVal, 0);
  // A count of 0 shows that this was the last reference, so no control is left when its library is
  // freed on the next line.
  EXPECT_EQ(ctrl->Release(), 0u);
  FreeLibrary(module);
  CoFreeUnusedLibraries();
  unsetenv("PULSE_SERVER");  // NOLINT(concurrency-mt-unsafe)
}

TEST(PulseScale, EverySixteenBitValueComesBackAsItself) {
  // The two scales differ by one at the top, so the round trip is tried for all 65536 values; a
  // rounding slip at any of them would make a level drift when it is read and written back.
  for (uint32_t v = 0; v <= CPulseMixer::kMaximum; ++v) {
    ASSERT_EQ(CPulseMixer::FromServer(CPulseMixer::ToServer(v)), v);
  }
  EXPECT_EQ(CPulseMixer::ToServer(65535), 65536u);  // the server's 100 %
  // Values beyond either scale are clamped to its end.
  EXPECT_EQ(CPulseMixer::ToServer(70000), 65536u);
  EXPECT_EQ(CPulseMixer::FromServer(100000), 65535u);  // boosted past 100 %
}

// What a user hears: the control plays an MP3 through libmpv's own choice of audio output, which
// finds this test's server; the clip runs on the sound card's clock, and the volume and mute the
// control sets are those of the same server.
TEST_F(PulseMixer, AnMp3PlaysThroughTheServerWhoseVolumeTheControlSets) {
  using namespace plat;
  unsetenv("MORVEX_MPV_AO");                                 // NOLINT(concurrency-mt-unsafe)
  setenv("PULSE_SERVER", pulse.Server().c_str(), 1);         // NOLINT(concurrency-mt-unsafe)
  setenv("MORVEX_HOST_PROGRAM", "/opt/showbox/Showbox", 1);  // NOLINT(concurrency-mt-unsafe)
  morvex::test::Sandbox box;
  box.InstallProgramFile(MEDIAPLAYERS_LIB, "libMediaPlayers.so");
  HMODULE players = LoadLibrary("MediaPlayers.dll");
  ASSERT_NE(players, nullptr) << GetModuleLoadError();
  ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(players, "DllRegisterServer"))(), S_OK);
  {
    // The objects live in an inner block so that the player and the control are gone before
    // FreeLibrary unloads the code they may still call.
    CPulseMixer speakers(pulse.Server());
    DetachedActions detached;
    auto* ctrl = new CWavelumenCtrl(detached, &speakers, false);
    test::FakeView view;
    test::HostWindows windows;
    auto window = std::make_unique<CControlWindow>(*ctrl, view, windows.host, uint16_t(1));
    // The control now points at the window, which is why the end of the block detaches it before
    // the window is destroyed, and releases the control last, as the window refers to it.
    ctrl->AttachActions(window.get());
    window->Start();
    const auto pump = [](const std::function<bool()>& done) {
      return morvex::test::PollUntil(
          [&] {
            // Messages are dispatched between checks, since this thread has no other message loop
            // while it waits.
            MSG m;
            while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
            return done();
          },
          std::chrono::seconds(60), std::chrono::milliseconds(2));
    };
    const std::string song = box.Path("tmp/song.mp3").string();
    std::filesystem::copy_file(mediaplayers::test::Media() / "clip.mp3", song);
    DISPPARAMS params;
    params.args = {VARIANT::Bstr(song)};
    ASSERT_EQ(ctrl->Invoke(DISPID_PlayLoc, 0, DISPATCH_METHOD, params, nullptr), S_OK);
    EXPECT_EQ(ctrl->state().kind, 7);
    // The player's stream is on the server.
    EXPECT_TRUE(pump([&] { return !pulse.Pactl("list short sink-inputs").output.empty(); }))
        << pulse.Pactl("list sink-inputs").output;
    auto* hosted = static_cast<mediaplayers::IHostedPlayer*>(nullptr);
    window->Players().Player()->QueryInterface(mediaplayers::IID_IHostedPlayer,
                                               reinterpret_cast<void**>(&hosted));
    ASSERT_NE(hosted, nullptr);
    // Its time moves on, as the output consumes it.
    EXPECT_TRUE(pump([&] { return hosted->Backend().Position() >= 2.0; })) << hosted->Backend().Position();
    // Gives back the reference QueryInterface added; kept, it would hold the player past the
    // window's end.
    hosted->Release();
    // Copies the player's time into the control's state, which is checked next.
    window->Players().UpdatePosition();
    EXPECT_GE(ctrl->state().position, 2u);
    // The control's volume and mute, read back from the server.
    DISPPARAMS half;
    half.args = {VARIANT::I4(50)};
    ASSERT_EQ(ctrl->Invoke(DISPID_Volume, 0, DISPATCH_PROPERTYPUT, half, nullptr), S_OK);
    EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 32767}, {"front-right", 32767}}));
    DISPPARAMS mute, unmute;
    mute.args = {VARIANT::Bool(true)};
    unmute.args = {VARIANT::Bool(false)};
    ASSERT_EQ(ctrl->Invoke(DISPID_Mute, 0, DISPATCH_PROPERTYPUT, mute, nullptr), S_OK);
    EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 0}, {"front-right", 0}}));
    ASSERT_EQ(ctrl->Invoke(DISPID_Mute, 0, DISPATCH_PROPERTYPUT, unmute, nullptr), S_OK);
    // Unmuting returns to the 32767 set by the volume property, not to full level.
    EXPECT_EQ(pulse.SinkVolume("stereo"), (Volumes{{"front-left", 32767}, {"front-right", 32767}}));
    ctrl->AttachActions(nullptr);
    window.reset();
    ctrl->Release();
  }
  FreeLibrary(players);
  unsetenv("PULSE_SERVER");         // NOLINT(concurrency-mt-unsafe)
  unsetenv("MORVEX_HOST_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace wavelumen
