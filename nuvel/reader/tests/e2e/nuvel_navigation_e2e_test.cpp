// The Nuvel program on an X display of its own against the operator emulator with a catalogue
// of 30 papers and 20 magazines: its first screen is the navigation window, which lists the
// newspapers with the subscribed ones marked; a double click on one opens it in the reader.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/xvfb_display.h"

namespace {

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";
constexpr const char* kNavigationTitle = "内容导航";

std::string Catalogue() {
  std::string json = "{\"papers\": [";
  for (int i = 0; i < 50; ++i) {
    const bool paper = i < 30;
    const int id = paper ? 101 + i : 201 + (i - 30);
    if (i) json += ",";
    json += "{\"id\": " + std::to_string(id) + ", \"type\": " + (paper ? "1" : "2") +
            ", \"order\": " + std::to_string(i + 1) + ", \"name\": \"" + (paper ? "Daily " : "Monthly ") +
            std::to_string(id) + "\", \"date\": \"2008-03-05\", \"description\": \"1\", \"texts\": {\"7\": " +
            "\"Morvex Press\"}, \"parts\": [{\"id\": 1, \"url\": \"http://127.0.0.1/none/p1.pdf\"}]}";
  }
  return json + "]}";
}

int Click(int x, int y, int count) {
  return morvex::test::RunShell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                " click " + (count > 1 ? "--repeat 2 --delay 80 " : "") + "1")
      .exitCode;
}

int ListsAndOpens() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  const std::string user = Encrypted("alice"), password = Encrypted("apw");
  CHECK_OR(!user.empty() && !password.empty(), 3);
  sandbox.WriteFile("bin/Morvex.ini",
                    "[CFGSYSTEM]\r\nVersion=0\r\nE164NAME=" + user + "\r\nPASSWORD=" + password +
                        "\r\n[IPConfig]\r\nServerIP=127.0.0.1\r\n[UserConfig]\r\nClosePrompt=0\r\n");
  sandbox.WriteFile("bin/Subscribes.dat", "102\r\n104\r\n205\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  sandbox.WriteFile("catalogue.json", Catalogue());
  CHECK_OR(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode == 0, 4);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string(), "--papers",
                     sandbox.Path("catalogue.json").string()},
                    16091, sandbox.Path("emulator.log").string()),
           5);
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  int x = 0, y = 0;
  const bool shown =
      morvex::test::PollUntil([&] { return morvex::test::WindowOrigin(kNavigationTitle, &x, &y); },
                              std::chrono::seconds(150), std::chrono::milliseconds(100));
  if (!shown) std::fprintf(stderr, "%s\n", sandbox.ReadFile("nuvel.log").c_str());
  CHECK_OR(shown, 7);
  std::printf("navigation window at %d,%d\n", x, y);
  // The newspapers: the button, then the list fills (its first row's number on white).
  CHECK_OR(Click(x + 56, y + 55, 1) == 0, 8);
  const std::string shot = "nuvel_navigation_e2e.png";
  bool listed = false;
  for (int i = 0; i < 60 && !listed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", shot})
            .exitCode != 0)
      continue;
    const QImage screen(QString::fromStdString(shot));
    // The list's background is white where a row without selection lies; the marks are red.
    int red = 0;
    for (int yy = y + 92; yy < y + 92 + 15 * 18 && yy < screen.height(); ++yy)
      for (int xx = x + 47; xx < x + 67 && xx < screen.width(); ++xx) {
        const QColor c = screen.pixelColor(xx, yy);
        red += c.red() > 180 && c.green() < 120 && c.blue() < 120;
      }
    listed = red > 0;
  }
  std::printf("screenshot %s\n", shot.c_str());
  CHECK_OR(listed, 9);
  // A double click on a row near the top opens that paper: the window goes, the reader asks
  // for its parts.
  const int partLists = em.CountFrames({"\"code\": 1306,"});
  CHECK_OR(Click(x + 245, y + 84 + 8 + 2 * 18 + 9, 2) == 0, 10);
  const bool opened = morvex::test::PollUntil(
      [&] {
        return !morvex::test::WindowOrigin(kNavigationTitle, &x, &y) &&
               em.CountFrames({"\"code\": 1306,"}) > partLists;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!opened) std::fprintf(stderr, "%s\n", sandbox.ReadFile("nuvel.log").c_str());
  CHECK_OR(opened, 11);
  return 0;
}

TEST(NuvelNavigationE2E, ListsTheCatalogueAndOpensAPaper) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ListsAndOpens), 0);
}

}  // namespace
