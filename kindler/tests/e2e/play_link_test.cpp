// A fresh install as a user meets it, on a virtual display with a notification area: the program
// folder holds the programs and their modules, the registry nothing. Showbox, started as the
// engine starts it, says that it has no control until the registration command an installed copy
// runs has been run. Then a play link as the browser hands it to the desktop: a second Kindler
// forwards it to the first, whose tray has the engine play the item; the engine finds a sharing
// engine through the rendezvous server, fetches the item into its play file and starts Showbox,
// which plays it while it arrives. Everything is real but the rendezvous server (the emulator).
// Kindler's engine looks its servers up by name: a hosts file of the test, bound over the
// system's in Kindler's own mount namespace, names the emulator for them.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hawser/tests/rendezvous_emulator_client.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "kindler/tests/test_env.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/message.h"
#include "showbox/showbox_window.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::RunCommand;

constexpr const char* kRendezvous = "127.0.0.91";
// The sharing engine is listed at another loopback address: no neighbour behind the same NAT.
constexpr const char* kSeedSeenAt = "127.0.0.92";
// Where the engine writes a WMV item that it plays while fetching it.
constexpr const char* kPlayFile = "rivlovodwmv.wmv";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FreshInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engines take fixed ports: the case runs in a network namespace of its own
    // (testing/netns-run), never beside another case's engines.
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    ASSERT_TRUE(display_.Running()) << "Xvfb did not come up";
    for (const char* f : {KINDLER, HAWSER_LIB, PERCHLIGHT_LIB, PLATFORM_LIB, SHOWBOX, WAVELUMEN_LIB,
                          MEDIAPLAYERS_LIB, SEEDLING_LIB, REGISTER_CONTROLS})
      fs::create_symlink(f, box_.ProgramDir() / fs::path(f).filename());
    fs::create_directories(box_.Path("home"));
    kindler::test::SetTestEnv("HOME", box_.Path("home").c_str());
    kindler::test::SetTestEnv("QT_QPA_PLATFORM", nullptr);
    kindler::test::SetTestEnv("XDG_CURRENT_DESKTOP", nullptr);
    kindler::test::SetTestEnv("DESKTOP_SESSION", nullptr);
    desktopFolders_ = std::make_unique<kindler::test::DesktopFoldersWithoutBlanks>(box_.Root());
    // The players write no sound here; the sound itself is the player's own tests'.
    kindler::test::SetTestEnv("MORVEX_MPV_AO", "null");
    kindler::test::SetTestEnv("LSAN_OPTIONS", ("suppressions=" + std::string(SHOWBOX_LSAN_SUPP)).c_str());
    ASSERT_TRUE(trayer_.Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                               "--widthtype", "pixel", "--width", "200", "--height", "24"},
                              box_.Path("trayer.log").string()));
  }
  void TearDown() override {
    for (plat::HWND w; (w = plat::FindWindow(showbox::kWindowClass, nullptr));) {
      plat::SendMessage(w, plat::WM_DESTROY, 0, 0);
      if (!PollUntil([&] { return plat::FindWindow(showbox::kWindowClass, nullptr) != w; }, 20s, 50ms)) break;
    }
  }

  // A second engine in a process of its own shares the item; its info-hash, "" when it did not.
  std::string ShareItem(const fs::path& item) {
    fs::create_directories(box_.Path("seeder/registry"));
    fs::create_directories(box_.Path("seeder/tmp"));
    fs::copy_file(HAWSER_LIB, box_.Path("seeder/libHawser.so"));
    if (!seeder_.Start({"/usr/bin/env", "MORVEX_REGISTRY_DIR=" + box_.Path("seeder/registry").string(),
                        "TMPDIR=" + box_.Path("seeder/tmp").string(), ENGINE_HOST,
                        box_.Path("seeder").string(), kRendezvous, "share", item.string()},
                       box_.Path("seeder.log").string()))
      return "";
    std::string hash;
    PollUntil(
        [&] {
          static const std::regex line("(?:^|\n)seeding ([0-9A-Fa-f]{40})\n");
          std::smatch m;
          const std::string text = ReadAll(box_.Path("seeder.log"));
          if (std::regex_search(text, m, line)) hash = m[1];
          return !hash.empty();
        },
        90s, 100ms);
    return hash;
  }

  // The first Kindler, its engine's server names resolving to the emulator.
  bool StartKindler() {
    std::ofstream hosts(box_.Path("hosts"));
    hosts << ReadAll("/etc/hosts") << "\n"
          << kRendezvous << " tracker.rivlo.net rdv.rivlo.net stun.rivlo.net\n";
    hosts.close();
    return kindler_.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path("kindler.log").string(),
                          {{box_.Path("hosts").string(), "/etc/hosts"}});
  }

  static bool NoControlBoxShown() {
    return RunCommand({"xdotool", "search", "--name", std::string("^") + showbox::kNoControlCaption + "$"})
               .exitCode == 0;
  }

  // The picture inside Showbox's window, from a screenshot of the display; null when there is none.
  QImage Picture(const std::string& title, const std::string& shot) {
    morvex::test::WindowRect r;
    if (!morvex::test::WindowGeometry("^" + title + "$", &r) || r.w < 40 || r.h < 120) return {};
    if (RunCommand({"import", "-display", display_.Display(), "-window", "root", shot}).exitCode != 0)
      return {};
    QImage image(QString::fromStdString(shot));
    // The bar and the seek strip take the window's lowest 74 rows.
    return image.isNull() ? image : image.copy(r.x, r.y, r.w, r.h - 74);
  }

  std::string Logs() {
    return "kindler:\n" + ReadAll(box_.Path("kindler.log")) + "\nseeder:\n" +
           ReadAll(box_.Path("seeder.log"));
  }

  morvex::test::Sandbox box_;
  std::unique_ptr<kindler::test::DesktopFoldersWithoutBlanks> desktopFolders_;
  morvex::test::XvfbDisplay display_;
  morvex::test::ChildProcess trayer_, seeder_, kindler_;
};

TEST_F(FreshInstall, ShowboxSaysItHasNoControlUntilTheRegistrationCommandRunsThenPlaysALink) {
  // Started as the engine starts it for an item it plays, before anything is registered.
  {
    morvex::test::ChildProcess unregistered;
    ASSERT_TRUE(
        unregistered.Start({(box_.ProgramDir() / "Showbox").string()}, box_.Path("first.log").string()));
    EXPECT_TRUE(PollUntil(NoControlBoxShown, 60s, 100ms)) << box_.ReadFile("first.log");
    EXPECT_TRUE(plat::FindWindow(showbox::kWindowClass, showbox::kTitle));
  }
  ASSERT_TRUE(PollUntil([] { return !plat::FindWindow(showbox::kWindowClass, nullptr); }, 30s, 50ms));
  const auto registered = RunCommand({(box_.ProgramDir() / "register_controls").string()});
  ASSERT_EQ(registered.exitCode, 0) << registered.output;

  hawser::test::RendezvousEmulator server(kRendezvous, morvex::test::FreeLoopbackPort());
  ASSERT_TRUE(server.Start()) << "the rendezvous emulator did not start (is this a network namespace?)";
  ASSERT_EQ(server.Command(std::string("listaddr ") + kSeedSeenAt), "ok");
  ASSERT_EQ(server.Command("listnat 1"), "ok");
  // The seeding engine is a test tool that hands its argument to the engine as the engine's own
  // text: the item it shares lies in a folder of ASCII letters, apart from the program under test.
  const kindler::test::PlainFolder seedFolder("seed");
  ASSERT_FALSE(seedFolder.Path().empty());
  const fs::path shared = seedFolder.Path() / "film.wmv";
  fs::copy_file(mediaplayers::test::Media() / "clip.wmv", shared);
  const std::string hash = ShareItem(shared);
  ASSERT_FALSE(hash.empty()) << Logs();

  ASSERT_TRUE(StartKindler());
  ASSERT_TRUE(PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); }, 60s, 50ms)) << Logs();
  // The desktop's handler, as a browser calls it for a play link.
  ASSERT_TRUE(kindler::test::RegisteredForLinks(box_.Path("config"))) << Logs();
  const auto link = RunCommand({"xdg-open", "rivlo://|play|film.wmv|0|" + hash + "|"});
  ASSERT_EQ(link.exitCode, 0) << link.output;

  const std::string title = "film.wmv - Media Player";
  ASSERT_TRUE(
      PollUntil([&] { return bool(plat::FindWindow(showbox::kWindowClass, title.c_str())); }, 120s, 100ms))
      << Logs();
  EXPECT_FALSE(NoControlBoxShown());
  // The picture shows: the player reads what the engine serves while it fetches.
  const fs::path out = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(out);
  const std::string shot = (out / "showbox_fresh_install_link.png").string();
  QImage picture;
  ASSERT_TRUE(PollUntil(
      [&] {
        picture = Picture(title, shot);
        if (picture.isNull()) return false;
        for (int y = 0; y < picture.height(); y += 8)
          for (int x = 0; x < picture.width(); x += 8)
            if (qGray(picture.pixel(x, y)) > 40) return true;
        return false;
      },
      60s, 300ms))
      << shot << "\n"
      << Logs() << "\nrendezvous server: engines " << server.Command("engines") << ", orders "
      << server.Command("orders");
  // What played is the shared item, fetched whole into the engine's play file.
  EXPECT_TRUE(PollUntil([&] { return ReadAll(box_.TempDir() / kPlayFile) == ReadAll(shared); }, 60s, 200ms))
      << Logs();
}

}  // namespace
