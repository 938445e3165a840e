/*
 * Checks the rules that need no running engine: when playback stops to buffer, what the status
 * texts say, which links may start the accelerator, where its program path is read from and how
 * reconnect delays grow. The buffering and link rules run through tables of input and expected
 * result. The launch tests place a stand-alone script in a sandbox folder, pass its path in GBK
 * and learn what it was given from a record file the script writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "wavelumen/accelerator_launch.h"
#include "wavelumen/buffering_rule.h"

namespace wavelumen {
namespace {

// A path as the registry records the accelerator's program: GBK, as the program names files.
std::string Gbk(const std::filesystem::path& native) {
  std::string gbk;
  // EXPECT is used here because the ASSERT macros return without a value and would not compile in
  // a function that returns a string.
  EXPECT_TRUE(plat::FromNativePath(native.string(), gbk)) << native;
  return gbk;
}

// The percentage is the seconds ahead over lead plus extra, rounded down. The first row has 120 -
// 100 = 20 s ahead of a wanted 30 + 10, so 50; the second has 35 of 40, so 87. The last input says
// whether buffering is already under way: starting compares with the lead alone, ending waits for
// the extra too.
TEST(BufferingRule, LeadExtraAndPercent) {
  struct Case {
    const char* what;
    BufferingInput in;
    bool buffer;
    uint32_t percent;
  };
  // Near the end the full lead can't be reached, so being playable up to 599 of 600 s is enough,
  // while 598 still buffers at 8 of 40. A playable point behind the position counts as 0 percent
  // instead of wrapping.
  const std::vector<Case> cases = {
      {"less than the lead ahead", {0, 600, 100, 120, 50000, false}, true, 50},
      {"buffering wants lead plus extra", {0, 600, 100, 135, 50000, true}, true, 87},
      {"lead plus extra reached", {0, 600, 100, 140, 50000, true}, false, 0},
      {"kind 4 at a fast rate", {4, 600, 100, 159, 200000, true}, true, 98},
      {"kind 4 at a fast rate, enough", {4, 600, 100, 160, 200000, true}, false, 0},
      {"kind 1 lead 25", {1, 600, 0, 25, 80000, false}, false, 0},
      {"kind 1 middle rate extra 5", {1, 600, 0, 29, 80000, true}, true, 96},
      {"one second short of the end", {0, 600, 590, 598, 50000, false}, true, 20},
      {"up to the last second", {0, 600, 590, 599, 50000, true}, false, 0},
      {"playable behind the position", {0, 600, 300, 200, 50000, false}, true, 0},
  };
  for (const Case& c : cases) {
    BufferingDecision d = DecideBuffering(c.in);
    EXPECT_EQ(d.buffer, c.buffer) << c.what;
    EXPECT_EQ(d.percent, c.percent) << c.what;
  }
  EXPECT_EQ(LeadSeconds(2), 30u);
  EXPECT_EQ(LeadSeconds(3), 30u);
  // The extra shrinks as the rate grows; the limits 60000 and 100000 themselves belong to the
  // faster band.
  EXPECT_EQ(ExtraSeconds(59999), 10u);
  EXPECT_EQ(ExtraSeconds(60000), 5u);
  EXPECT_EQ(ExtraSeconds(100000), 0u);
}

TEST(BufferingRule, StatusAndTimeTexts) {
  // Rates are divided by 1024 and cut: 50000 gives 48.
  EXPECT_EQ(BufferingText(50, 50000), "缓冲: 50% (48KB/S)");
  EXPECT_EQ(ConnectingText(50000), "连接中 (48 KB/S)");
  EXPECT_EQ(PlayingText(2048), "正在播放 (2 KB/S)");
  // Below 1024 the rate would read as 0, so the text leaves it out.
  EXPECT_EQ(PlayingText(1023), "正在播放");
  EXPECT_EQ(TimeText(75, 600), "01:15 / 10:00");
  // Exactly an hour is still written in minutes.
  EXPECT_EQ(TimeText(3600, 3600), "60:00 / 60:00");
  EXPECT_EQ(TimeText(3725, 7200), "01:02:05 / 02:00:00");
}

TEST(AcceleratorLaunch, OnlyLinksOfTheOneFormStartTheAccelerator) {
  const std::string hash(40, 'a');
  struct Case {
    std::string link;
    bool ok;
  };
  // A valid link is a name of 1 to 255 bytes, one bar and exactly 40 hex digits of either case. A
  // quote in the name could close a quoted argument and add options, so it is refused, as are a
  // tab and a second bar.
  const std::vector<Case> cases = {
      {"movie.wmv|" + hash, true},
      {"电影 第一集.rmvb|" + std::string("0123456789ABCDEF0123456789abcdef01234567"), true},
      {std::string(255, 'n') + "|" + hash, true},
      {std::string(256, 'n') + "|" + hash, false},
      {"|" + hash, false},
      {"a\" -regist \"shutdown|" + hash, false},
      {"a\tb|" + hash, false},
      {"a|b|" + hash, false},
      {"a.wmv|" + hash.substr(1), false},
      {"a.wmv|" + hash + "0", false},
      {"a.wmv|" + hash.substr(1) + "g", false},
      {"a.wmv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVodLink(c.link), c.ok) << c.link;

  morvex::test::Sandbox box;
  box.WriteFile("bin/Kindler", "#!/bin/sh\n");
  const std::string program = Gbk(box.Path("bin/Kindler"));
  std::string why;
  auto args = LaunchArguments(program, "a.wmv|" + hash, why);
  ASSERT_TRUE(args.has_value()) << why;
  EXPECT_EQ(*args, (std::vector<std::string>{program, "-weburl", "a.wmv|" + hash}));
  EXPECT_FALSE(LaunchArguments(program, "a\".wmv|" + hash, why));
  EXPECT_FALSE(LaunchArguments("", "a.wmv|" + hash, why));
  EXPECT_FALSE(LaunchArguments(Gbk(box.Path("bin/Missing")), "a.wmv|" + hash, why));
  EXPECT_EQ(LaunchAccelerator(Gbk(box.Path("bin/Missing")), "a.wmv|" + hash, why), 0u);
}

TEST(AcceleratorLaunch, TheAcceleratorGetsTheLinkAsOneArgument) {
  morvex::test::Sandbox box;
  const std::string record = box.Path("argv.txt").string();
  // The script writes to a temporary name and renames it when done. The poll below tests only that
  // the record exists, so writing it in place could let the test read half of it.
  box.WriteFile("bin/Kindler", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                   ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
  std::filesystem::permissions(box.Path("bin/Kindler"), std::filesystem::perms::owner_all);
  const std::string program = Gbk(box.Path("bin/Kindler"));
  const std::string hash = "0123456789abcdef0123456789ABCDEF01234567";
  // A name with blanks and GBK bytes ("电影") arrives as it was given.
  const std::string link = "my \xb5\xe7\xd3\xb0 1.wmv|" + hash;
  std::string why;
  ASSERT_NE(LaunchAccelerator(program, link, why), 0u) << why;
  ASSERT_TRUE(morvex::test::PollUntil([&] { return std::filesystem::exists(record); }));
  // Arguments reach the OS in UTF-8, as every text the platform hands to it.
  EXPECT_EQ(box.ReadFile("argv.txt"), "-weburl\nmy 电影 1.wmv|" + hash + "\n");
  // A quote that would add arguments starts nothing.
  std::filesystem::remove(record);
  EXPECT_EQ(LaunchAccelerator(program, "a\" -regist \"shutdown|" + hash, why), 0u);
  EXPECT_EQ(LaunchAccelerator(program, "a.wmv|" + hash.substr(1) + "z", why), 0u);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(AcceleratorLaunch, InstallFileIsReadWholeWhateverTheValueNameCase) {
  morvex::test::Sandbox box;
  EXPECT_EQ(ReadInstallFile(), "");
  plat::HKEY key = nullptr;
  ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Rivlo\\Install", 0,
                                 plat::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // 3 + 400 + 12 characters, so a buffer of the classic 260 would cut the path.
  const std::string path = "C:\\" + std::string(400, 'p') + "\\Kindler.exe";
  plat::RegSetValueEx(key, "INSTALLFILE", plat::REG_SZ, reinterpret_cast<const uint8_t*>(path.c_str()),
                      uint32_t(path.size() + 1));
  EXPECT_EQ(ReadInstallFile(), path);
  const uint32_t number = 5;
  // Differs from the name above only in case, so it replaces that value; a number where text is
  // expected reads as empty.
  plat::RegSetValueEx(key, "installFile", plat::REG_DWORD, reinterpret_cast<const uint8_t*>(&number), 4);
  EXPECT_EQ(ReadInstallFile(), "");
  plat::RegCloseKey(key);
}

TEST(ReconnectBackoff, DoublesToEightSecondsAndResets) {
  CReconnectBackoff b;
  std::vector<uint32_t> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(b.NextDelayMs());
  EXPECT_EQ(delays, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 8000, 8000}));
  b.Reset();
  EXPECT_EQ(b.NextDelayMs(), 1000u);
}

}  // namespace
}  // namespace wavelumen
