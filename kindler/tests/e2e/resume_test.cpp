// A web download ended half-way by the end of Kindler comes back at the next start, from a program
// folder whose parent has Chinese letters and a blank, as a user unpacks the program into
// ~/下载/: the settings file keeps it, the engine asks the server for the rest only (a Range
// request), and the user reads where the file is as the platform writes paths.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "hawser/tests/interop/url_servers.h"
#include "kindler/tests/e2e/tray_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::RunCommand;

// Bytes that differ from place to place, so a piece put at the wrong offset shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

class ResumeAfterRestart : public kindler::test::TraySession {
 protected:
  void SetUp() override {
    TraySession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(web_.Path().empty());
    fs::create_directories(web_.Path() / "www/files");
    hawser::test::WriteAll((web_.Path() / "www/files/big.bin").string(), content_);
    nginx_ = std::make_unique<hawser::test::Nginx>(web_.Path().string());
    ASSERT_TRUE(nginx_->Start());
  }
  void TearDown() override {
    nginx_.reset();
    TraySession::TearDown();
  }

  // The requests nginx logged for the file, "status range" each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream lines(nginx_->AccessLog());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string uri, status, range;
      fields >> uri >> status >> range;
      if (uri == "/slow/big.bin") out.push_back(status + " " + range);
    }
    return out;
  }

  const std::string content_ = Pattern(8u << 20);
  kindler::test::PlainFolder web_{"web"};
  std::unique_ptr<hawser::test::Nginx> nginx_;
  morvex::test::ChildProcess kindler_;
};

TEST_F(ResumeAfterRestart, AHalfDoneDownloadComesBackAndFetchesOnlyWhatItLacks) {
  ASSERT_TRUE(StartKindler(kindler_)) << Logs();
  const auto handed = RunCommand(
      {KINDLER_TRAYREQUEST, "11", std::string("http://") + hawser::test::kServer + "/slow/big.bin|||"});
  ASSERT_EQ(handed.exitCode, 0) << handed.output;
  // The save dialog's own suggestion: the program folder's Download folder.
  ASSERT_TRUE(kindler::test::SaveAs("")) << Logs();
  const fs::path target = box_.ProgramDir() / "Download" / "big.bin";
  // Part of it is here (nginx sends 256 KiB a second): Kindler ends as the user ends it.
  ASSERT_FALSE(WindowOf("^已完成[1-9][0-9]% \\(big\\.bin\\)$", 120s).empty()) << Logs();
  kill(kindler_.Pid(), SIGTERM);
  ASSERT_TRUE(PollUntil([&] { return kindler_.Exited(); }, 60s)) << Logs();
  const fs::path settings = box_.ProgramDir() / "rivlo.cfg";
  EXPECT_TRUE(fs::exists(settings) && fs::file_size(settings) > 0) << "no settings file\n" << Logs();
  EXPECT_FALSE(fs::exists(target) && fs::file_size(target) == content_.size() &&
               ReadWholeFile(target.string()) == content_)
      << "the download was done before the end";

  morvex::test::ChildProcess again;
  ASSERT_TRUE(StartKindler(again, "again.log")) << Logs();
  ASSERT_TRUE(PollUntil([&] { return !Balloons("下载完成", "again.log").empty(); }, 180s, 50ms)) << Logs();
  std::error_code ec;
  EXPECT_EQ(fs::file_size(target, ec), content_.size()) << ec.message();
  EXPECT_EQ(ReadWholeFile(target.string()), content_);
  // The first start asked from the beginning; the second asked for the rest only.
  const std::vector<std::string> requests = Requests();
  ASSERT_GE(requests.size(), 2u) << nginx_->AccessLog();
  const std::regex rest("206 bytes=([1-9][0-9]*)-.*");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(requests.back(), m, rest)) << nginx_->AccessLog();
  // What the user reads names the file where it is, written as the platform writes paths.
  EXPECT_EQ(Balloons("下载完成", "again.log"), std::vector<std::string>{"下载任务完成。\n" + target.string()})
      << Logs();
}

}  // namespace
