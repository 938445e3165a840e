// What the engine says while it starts where no name resolves and no gateway answers (a network
// namespace with only loopback, as on a machine without a name server): its NAT probe and port
// mapping write their findings to the engine's log, and nothing of them reaches the host's
// standard error, where the host's own lines go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/tests/host_exports.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

TEST(StartupLog, ProbeAndMappingFindingsGoToTheEngineLogOnly) {
  morvex::test::TempFolder dir{"startup-log"};
  const std::string program = dir.Root().string() + "/bin", out = dir.Root().string() + "/host.out";
  std::filesystem::create_directories(program);
  std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");
  const int rc = morvex::test::RunInNetNamespace([&]() -> int {
    morvex::test::ChildProcess host;
    if (!host.Start({host_test::OwnFolder() + "engine_host", program, "-", "start"}, out)) return 2;
    return morvex::test::PollUntil([&] { return host.Exited(); }, std::chrono::seconds(60)) ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  const std::string output = morvex::test::ReadWholeFile(out);
  ASSERT_NE(output.find("started"), std::string::npos) << output;
  const std::string log = morvex::test::ReadWholeFile(program + "/Data/" + kEngineLogName);
  // Each finding, as the log has it and as the host's output must not.
  const std::vector<std::string> findings = {
      "error was 11002",         // the STUN server names do not resolve
      "no usable STUN server",   // so no server is tested
      "not mapped on a gateway"  // nor is the listen port mapped
  };
  for (const std::string& f : findings) {
    EXPECT_NE(log.find(f), std::string::npos) << f << "\n" << log;
    EXPECT_EQ(output.find(f), std::string::npos) << f << "\n" << output;
  }
}

}  // namespace
}  // namespace hawser
