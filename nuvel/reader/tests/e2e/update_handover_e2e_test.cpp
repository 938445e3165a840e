// An update from the local server through the real applier: the reader fetches two modules and
// a ZIP, hands over and ends; Freshet puts them into the program folder and starts the new
// reader (a stand-in that records its start).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nuvel/reader/update_handover.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string Description(const std::string& verUrl) {
  return "[PaperURL]\r\nURLLastModied=\r\n[PICCONFIG]\r\n PicCount=0\r\n[VerDisp]\r\nModeuls=3\r\nVerURL=" +
         verUrl +
         "\r\nModuleName_1=Nuvel\r\nVerNo_1=1.1\r\nModuleName_2=Keelson.dll\r\nVerNo_2=1.1\r\n"
         "ModuleName_3=pack.zip\r\nVerNo_3=1\r\n";
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UpdateHandOverE2E, FromTheServerThroughFreshetToTheNewReader) {
  morvex::test::Sandbox box;
  morvex::test::TempFolder www("handover-www");
  morvex::test::StaticNginx nginx;
  www.WriteFile("mods/Keelson.dll", "new core");
  fs::create_directories(www.Path("mods"));
  fs::copy_file(FRESHET_STAND_IN_READER, www.Path("mods/Nuvel"));
  www.WriteFile("stage/skin/a.png", "new a");
  ASSERT_EQ(morvex::test::RunShell("cd '" + www.Path("stage").string() + "' && zip -q -r '" +
                                   www.Path("mods/pack.zip").string() + "' .")
                .exitCode,
            0);
  ASSERT_TRUE(nginx.Start(www.Root())) << nginx.Error();
  www.WriteFile("UpdVer10.txt", Description(nginx.Url("/mods")));

  box.WriteFile("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  box.WriteFile("bin/version.txt", "2\n");
  box.WriteFile("bin/Keelson.dll", "old core");
  box.WriteFile("bin/updFileTmp/UpdVer10.ini",
                "[VerDisp]\r\nModeuls=2\r\nModuleName_1=Nuvel\r\nVerNo_1=1.0\r\n"
                "ModuleName_2=Keelson.dll\r\nVerNo_2=1.0\r\n");
  box.InstallProgramFile(NUVEL_UPDATE_READER, "Nuvel");
  const std::string prog = box.ProgramDir().string() + "/";

  // The applier, up once its event exists.
  const uint32_t freshet = plat::CreateProcess(FRESHET_PROGRAM, "Freshet", plat::GetProgramDir());  // GBK
  ASSERT_NE(freshet, 0u);
  ASSERT_TRUE(morvex::test::PollUntil(
      [] { return static_cast<bool>(plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kUpdaterEventName)); }));

  // The reader: fetches, hands over, ends.
  const auto reader = morvex::test::RunCommand({prog + "Nuvel", nginx.Url("/UpdVer10.txt")});
  EXPECT_EQ(reader.exitCode, 0);

  // The applier waits for the reader's end, applies the list and starts the new reader.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return Lines(box.ProgramDir() / "starts.log").size() == 1; },
                                      std::chrono::seconds(40)))
      << box.ReadFile("bin/Freshet.log");
  const std::string started = Lines(box.ProgramDir() / "starts.log")[0];
  EXPECT_EQ(started.substr(started.find(' ') + 1), "2");
  EXPECT_EQ(box.ReadFile("bin/Keelson.dll"), "new core");
  EXPECT_EQ(box.ReadFile("bin/skin/a.png"), "new a");
  EXPECT_FALSE(fs::exists(box.Path("bin/exchangeUpd.txt")));
  // The versions the reader handed over are recorded once the applier put the update in.
  EXPECT_NE(box.ReadFile("bin/updFileTmp/UpdVer10.ini").find("VerNo_1=1.1\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(box.Path("bin/updFileTmp/UpdVer10.new")));

  kill(static_cast<pid_t>(std::stoi(started)), SIGKILL);
  morvex::test::PollUntil([&] { return !plat::IsProcessRunning(freshet); });
  if (plat::IsProcessRunning(freshet)) plat::TerminateProcess(freshet, 0);
}

}  // namespace
