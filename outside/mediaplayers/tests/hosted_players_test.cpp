// The players' members in each player's own units, their events and states, over a fake backend.
#include "outside/mediaplayers/hosted_players.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "outside/mediaplayers/tests/fake_backend.h"

namespace mediaplayers {
namespace {

using namespace plat;
using test::FakeBackend;

// A host's event sink: records every event with its arguments.
class Sink final : public IDispatch {
 public:
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  // The counts are fixed because the sink is a member of Player and is never freed through
  // Release.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetIDsOfNames(const char* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, LCID, uint16_t, DISPPARAMS& params, VARIANT*) override {
    std::vector<int32_t> args;
    // Takes lVal whatever the variant's type, which suits the integer states these tests compare;
    // an event without arguments gives an empty list.
    for (const VARIANT& a : params.args) args.push_back(a.lVal);
    events.push_back({id, args});
    return S_OK;
  }
  struct Event {
    DISPID id;
    std::vector<int32_t> args;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
};

// A player under test with its fake backend and a sink already advised. The destructor's body
// releases the player before the sink member goes away, so the sink is still there for anything
// the player does on release.
struct Player {
  FakeBackend* backend;
  IDispatch* dispatch;
  Sink sink;

  explicit Player(IDispatch* (*create)(std::unique_ptr<MediaBackend>)) {
    auto fake = std::make_unique<FakeBackend>();
    // Taken before the move: the player owns the backend from the next line on, and this pointer
    // is good only as long as the player keeps it.
    backend = fake.get();
    dispatch = create(std::move(fake));
    IHostedPlayer* hosted = nullptr;
    dispatch->QueryInterface(IID_IHostedPlayer, reinterpret_cast<void**>(&hosted));
    hosted->Advise(&sink);
    // Gives back only the reference from QueryInterface; the one in dispatch is held until the
    // destructor.
    hosted->Release();
  }
  ~Player() { dispatch->Release(); }

  // Expects S_OK and names the member when it gets something else, so calls that should be refused
  // go to Invoke directly.
  VARIANT Call(IDispatch* on, DISPID id, uint16_t flags, std::vector<VARIANT> args = {}) {
    DISPPARAMS p;
    p.args = std::move(args);
    VARIANT r;
    EXPECT_EQ(on->Invoke(id, 0, flags, p, &r), S_OK) << "member " << id;
    return r;
  }
  VARIANT Get(IDispatch* on, DISPID id) { return Call(on, id, DISPATCH_PROPERTYGET); }
  void Put(IDispatch* on, DISPID id, VARIANT v) { Call(on, id, DISPATCH_PROPERTYPUT, {std::move(v)}); }
  // Fetches a sub-object such as the controls or the movie. The tests use the pointer as borrowed
  // and do not release it.
  IDispatch* Part(DISPID id) {
    VARIANT v = Get(dispatch, id);
    EXPECT_EQ(v.vt, VT_DISPATCH);
    return v.pdispVal;
  }
};

TEST(HostedPlayers, EachPlayerSpeaksItsOwnUnits) {
  // 12.5 s into a 30.25 s clip, then a seek back to 12.5 s in each player's units.
  {
    Player wmp(&CreateWindowsMediaPlayer);
    wmp.Put(wmp.dispatch, 1, VARIANT::Bstr("/m/clip.wmv"));
    wmp.backend->duration = 30.25;
    // Needed before the duration is read, since the fake answers 0 until it is loaded.
    wmp.backend->FinishLoading();
    wmp.backend->position = 12.5;
    EXPECT_DOUBLE_EQ(wmp.Get(wmp.Part(4), 56).dblVal, 12.5);
    EXPECT_DOUBLE_EQ(wmp.Get(wmp.Part(6), 757).dblVal, 30.25);
    wmp.Put(wmp.Part(4), 56, VARIANT::R8(12.5));
    // Exactly one entry: setting the source and reading the position must not seek either.
    EXPECT_EQ(wmp.backend->seeks, std::vector<double>{12.5});
  }
  {
    Player real(&CreateRealPlayer);
    real.Put(real.dispatch, 0x66, VARIANT::Bstr("/m/clip.rm"));
    real.backend->FinishLoading();
    real.backend->position = 12.5;
    // Milliseconds as an integer: 12.5 s * 1000 = 12500. The seek below divides again, so the
    // backend gets 12.5.
    EXPECT_EQ(real.Call(real.dispatch, 0x103, DISPATCH_METHOD).lVal, 12500);
    real.Call(real.dispatch, 0x10d, DISPATCH_METHOD, {VARIANT::I4(12500)});
    EXPECT_EQ(real.backend->seeks, std::vector<double>{12.5});
  }
  {
    Player qt(&CreateQuickTimePlayer);
    qt.Put(qt.dispatch, 3, VARIANT::Bstr("/m/clip.mov"));
    qt.backend->duration = 30.25;
    qt.backend->width = 320;
    qt.backend->height = 240;
    qt.backend->FinishLoading();
    qt.backend->position = 12.5;
    IDispatch* movie = qt.Part(4);
    // Units per second, by which the movie's times are counted: 12.5 * 600 = 7500 for the position
    // and 30.25 * 600 = 18150 for the duration. Setting 7500 must reach the backend as 7500 / 600
    // = 12.5 s.
    EXPECT_EQ(qt.Get(movie, 0x43a).lVal, 600);
    EXPECT_EQ(qt.Get(movie, 0x439).lVal, 7500);
    EXPECT_EQ(qt.Get(movie, 0x40a).lVal, 18150);
    EXPECT_EQ(qt.Get(movie, 0x43e).lVal, 320);
    EXPECT_EQ(qt.Get(movie, 0x410).lVal, 240);
    qt.Put(movie, 0x439, VARIANT::I4(7500));
    EXPECT_EQ(qt.backend->seeks, std::vector<double>{12.5});
    // The rate is how QuickTime plays and pauses.
    EXPECT_EQ(qt.Get(movie, 0x42a).dblVal, 0.0);
    qt.Put(movie, 0x42a, VARIANT::R8(1.0));
    EXPECT_FALSE(qt.backend->paused);
    EXPECT_EQ(qt.Get(movie, 0x42a).dblVal, 1.0);
  }
}

TEST(HostedPlayers, DurationAndSizeAreZeroUntilLoadedAndTheHostHearsWhenTheyArrive) {
  Player wmp(&CreateWindowsMediaPlayer);
  wmp.backend->duration = 30;
  wmp.Put(wmp.dispatch, 1, VARIANT::Bstr("/m/clip.wmv"));
  EXPECT_EQ(wmp.Get(wmp.Part(6), 757).dblVal, 0.0);
  EXPECT_EQ(wmp.Get(wmp.dispatch, 10).lVal, kWmpTransitioning);
  // Drops what setting the source sent, so the comparison below holds only what the end of loading
  // causes.
  wmp.sink.events.clear();
  wmp.backend->FinishLoading();
  EXPECT_EQ(wmp.Get(wmp.Part(6), 757).dblVal, 30.0);
  // The order counts: the status change comes first, then the news that duration and size can be
  // read.
  EXPECT_EQ(wmp.sink.events,
            (std::vector<Sink::Event>{{DISPID_WmpStatusChange, {}}, {DISPID_MediaChanged, {}}}));
}

// Whatever the player, its host hears when the media cannot be opened: the host says so as a
// probe that refuses the file would.
TEST(HostedPlayers, EachPlayerTellsItsHostWhenTheMediaCannotBeOpened) {
  struct Case {
    const char* name;
    IDispatch* (*create)(std::unique_ptr<MediaBackend>);
    // The member that takes the path or URL, numbered differently in each player.
    DISPID source;
  } cases[] = {{"Windows Media Player", &CreateWindowsMediaPlayer, 1},
               {"RealPlayer", &CreateRealPlayer, 0x66},
               {"QuickTime", &CreateQuickTimePlayer, 3}};
  for (const Case& c : cases) {
    Player player(c.create);
    player.Put(player.dispatch, c.source, VARIANT::Bstr("/m/noise.mp4"));
    player.sink.events.clear();
    player.backend->FailLoading();
    ASSERT_FALSE(player.sink.events.empty()) << c.name;
    // Only the last event is compared, which leaves a player room to send state changes of its own
    // before it.
    EXPECT_EQ(player.sink.events.back(), (Sink::Event{DISPID_MediaFailed, {}})) << c.name;
  }
}

// The end of what the file holds reaches the host from every player, QuickTime included, whose
// own members have no end of their own; a stop is no end.
TEST(HostedPlayers, EachPlayerTellsItsHostWhenPlaybackReachesTheEnd) {
  struct Case {
    const char* name;
    IDispatch* (*create)(std::unique_ptr<MediaBackend>);
    DISPID source;
    DISPID stop;  // on the player, or on its controls (Windows Media Player)
  } cases[] = {{"Windows Media Player", &CreateWindowsMediaPlayer, 1, 52},
               {"RealPlayer", &CreateRealPlayer, 0x66, 0xca},
               {"QuickTime", &CreateQuickTimePlayer, 3, 0}};
  // Counts the end events alone, since players also send state changes; each comparison adds 0 or
  // 1.
  const auto ends = [](const Sink& sink) {
    int n = 0;
    for (const Sink::Event& e : sink.events) n += e.id == DISPID_MediaEnded;
    return n;
  };
  for (const Case& c : cases) {
    Player player(c.create);
    // An index that gives 30 s over data cut at 14 s: playback ends at the cut.
    player.Put(player.dispatch, c.source, VARIANT::Bstr("/m/cut.mp4"));
    player.backend->duration = 30;
    player.backend->FinishLoading();
    player.backend->position = 14;
    // QuickTime's row has 0 and matches neither line, so it goes to the end without a stop.
    if (c.stop == 52) player.Call(player.Part(4), 52, DISPATCH_METHOD);
    if (c.stop == 0xca) player.Call(player.dispatch, 0xca, DISPATCH_METHOD);
    EXPECT_EQ(ends(player.sink), 0) << c.name;
    // Position is at most 14 of 30 s here, so the end event has to follow from the backend's
    // report and not from the position reaching the duration.
    player.backend->ReachEnd();
    EXPECT_EQ(ends(player.sink), 1) << c.name;
  }
}

TEST(HostedPlayers, WindowsMediaPlayerStatesAndItsStatusChanges) {
  Player wmp(&CreateWindowsMediaPlayer);
  EXPECT_EQ(wmp.Get(wmp.dispatch, 10).lVal, kWmpUndefined);
  wmp.Put(wmp.dispatch, 1, VARIANT::Bstr("vodfile:///tmp/rivlovodwmv.wmv"));
  // The protocol prefix is cut off, leaving the absolute path, and turns into the growing flag:
  // the file is still being written while it plays.
  EXPECT_EQ(wmp.backend->path, "/tmp/rivlovodwmv.wmv");
  EXPECT_TRUE(wmp.backend->growing);
  wmp.backend->FinishLoading();
  IDispatch* controls = wmp.Part(4);
  struct Step {
    DISPID member;
    int32_t state;
  };
  // The fake is paused after both 53 and 52, so Paused() alone cannot tell kWmpPaused from
  // kWmpStopped.
  for (const Step& s :
       {Step{51, kWmpPlaying}, Step{53, kWmpPaused}, Step{51, kWmpPlaying}, Step{52, kWmpStopped}}) {
    wmp.Call(controls, s.member, DISPATCH_METHOD);
    EXPECT_EQ(wmp.Get(wmp.dispatch, 10).lVal, s.state) << "after " << s.member;
  }
  // A stop keeps the media: its duration stays, and play starts from the beginning.
  EXPECT_TRUE(wmp.backend->loaded);
  EXPECT_EQ(wmp.backend->position, 0.0);
  // Playing again, so that the end below is reached from play and not from the stopped state.
  wmp.Call(controls, 51, DISPATCH_METHOD);
  wmp.sink.events.clear();
  wmp.backend->ReachEnd();
  EXPECT_EQ(wmp.Get(wmp.dispatch, 10).lVal, kWmpEnded);
  // Here the end event comes before the status change, the other way round from loading, where the
  // status change leads.
  EXPECT_EQ(wmp.sink.events,
            (std::vector<Sink::Event>{{DISPID_MediaEnded, {}}, {DISPID_WmpStatusChange, {}}}));
  // Local files are opened as they are.
  wmp.Put(wmp.dispatch, 1, VARIANT::Bstr("/m/clip.wmv"));
  EXPECT_FALSE(wmp.backend->growing);
}

TEST(HostedPlayers, RealPlayerReportsOldAndNewStateAndTheClipsEnd) {
  Player real(&CreateRealPlayer);
  // False without a source and true as soon as one is set, before anything has loaded.
  EXPECT_FALSE(real.Call(real.dispatch, 0x10b, DISPATCH_METHOD).boolVal);
  real.Put(real.dispatch, 0x66, VARIANT::Bstr("/m/clip.rm"));
  EXPECT_TRUE(real.Call(real.dispatch, 0x10b, DISPATCH_METHOD).boolVal);
  // Play before the media is loaded: the state goes to contacting, and FinishLoading moves it on
  // to playing without a second play.
  real.Call(real.dispatch, 0x101, DISPATCH_METHOD);
  real.backend->FinishLoading();
  real.Call(real.dispatch, 0x102, DISPATCH_METHOD);
  real.Call(real.dispatch, 0x101, DISPATCH_METHOD);
  real.backend->ReachEnd();
  using E = Sink::Event;
  // Each state change carries the old state, then the new one, so every pair starts where the one
  // before it ended. MediaChanged follows the change to playing, while MediaEnded precedes the
  // change to stopped.
  const std::vector<E> expected = {{DISPID_RealStateChange, {kRealStopped, kRealContacting}},
                                   {DISPID_RealStateChange, {kRealContacting, kRealPlaying}},
                                   {DISPID_MediaChanged, {}},
                                   {DISPID_RealStateChange, {kRealPlaying, kRealPaused}},
                                   {DISPID_RealStateChange, {kRealPaused, kRealPlaying}},
                                   {DISPID_MediaEnded, {}},
                                   {DISPID_RealStateChange, {kRealPlaying, kRealStopped}}};
  EXPECT_EQ(real.sink.events, expected);
  real.Call(real.dispatch, 0xe3, DISPATCH_METHOD, {VARIANT::I4(100)});
  // Passed on unscaled; the fake starts at -1, so a volume that never arrived would show.
  EXPECT_EQ(real.backend->volume, 100);
  // Full screen on, and native size ends it.
  real.Call(real.dispatch, 0x125, DISPATCH_METHOD);
  EXPECT_TRUE(real.Call(real.dispatch, 0x124, DISPATCH_METHOD).boolVal);
  real.Call(real.dispatch, 0x121, DISPATCH_METHOD);
  EXPECT_FALSE(real.Call(real.dispatch, 0x124, DISPATCH_METHOD).boolVal);
}

TEST(HostedPlayers, UnknownMembersAndBadArgumentsAreRefused) {
  Player wmp(&CreateWindowsMediaPlayer);
  DISPPARAMS none;
  // These calls pass no place for a result, so a refusal has to come back as the return code
  // alone.
  EXPECT_EQ(wmp.dispatch->Invoke(99, 0, DISPATCH_METHOD, none, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(wmp.dispatch->Invoke(1, 0, DISPATCH_PROPERTYPUT, none, nullptr), DISP_E_BADPARAMCOUNT);
  DISPPARAMS text;
  text.args = {VARIANT::Bstr("fast")};
  // Text that is no number is refused as a type mismatch.
  EXPECT_EQ(wmp.Part(4)->Invoke(56, 0, DISPATCH_PROPERTYPUT, text, nullptr), DISP_E_TYPEMISMATCH);
  // The refusal comes before the backend is touched: "fast" must not turn into a seek to 0.
  EXPECT_EQ(wmp.backend->seeks.size(), 0u);
}

}  // namespace
}  // namespace mediaplayers
