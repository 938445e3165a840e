/*
 * Drives the trace log through its public calls and reads back the file, the captured standard
 * output and the backup. The fixture makes a program folder, takes the singleton and destroys it
 * after the test; OpenAt opens the log and then switches tracing on at a level. A log file starts
 * with an empty line and the banner, so the first traced line is the third one, and its text
 * starts after a time prefix of 22 characters. The last tests write enough to force a rotation and
 * check that lines stay whole.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "scrivener/TraceManager.h"
#include "scrivener/tests/log_files.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace fs = std::filesystem;

namespace {

const std::regex kTimePrefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");

// Each test gets a fresh trace log in a folder of its own; heavy tests silence standard output,
// which receives every line too.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sandbox_.ProgramDir();
    fs::create_directories(dir_);
    log_ = dir_ / "traceclient.txt";
    // As the reader names it: the program folder's text, whose path here has Chinese letters
    // and a blank.
    logText_ = plat::GetProgramDir() + "traceclient.txt";
    // The log gets the stored text while the tests read through log_; unless both name the same
    // file, the later checks would look at the wrong place.
    ASSERT_EQ(plat::OsPath(logText_), log_.string());
    trace_ = CTraceManager::Instance();
    ASSERT_NE(trace_, nullptr);
  }
  // Standard output comes back first, so a test that stopped at a failed ASSERT while silenced
  // does not mute the tests after it.
  void TearDown() override {
    RestoreStdout();
    CTraceManager::Destroy();
  }
  void SilenceStdout() {
    // Text still buffered belongs to the old target; without the flush it would end up in
    // /dev/null.
    fflush(stdout);
    savedStdout_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  void RestoreStdout() {
    if (savedStdout_ < 0) return;
    // Flushed while the descriptor still points to /dev/null, or the silenced lines would show up
    // after all. The reset to -1 below makes the second call, from TearDown, do nothing.
    fflush(stdout);
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    savedStdout_ = -1;
  }
  void OpenAt(int level, unsigned long version = 0x010203) {
    trace_->Open(logText_.c_str(), version);
    // Tracing starts switched off, so Open alone would give a file with just the banner.
    trace_->SetTrace(1);
    trace_->SetTraceLevel(level);
  }

  morvex::test::Sandbox sandbox_;
  fs::path dir_;
  fs::path log_;
  std::string logText_;
  CTraceManager* trace_ = nullptr;
  int savedStdout_ = -1;
};

TEST_F(TraceLog, OpenWritesAnEmptyLineAndTheBanner) {
  // The bytes 2, 10 and 7 are printed in decimal, so the middle one must read 10 and not 0a.
  OpenAt(4, (2u << 16) | (10u << 8) | 7u);
  EXPECT_STREQ(trace_->GetVersionText(), "2.10.7");
  EXPECT_EQ(ReadFile(log_), "\r\n-------------Software version: 2.10.7-------------\r\n");
}

TEST_F(TraceLog, LevelFiltering) {
  OpenAt(4);
  const std::string banner = ReadFile(log_);
  testing::internal::CaptureStdout();
  trace_->Trace(3, "x=%d", 3);
  trace_->Trace(4, "x=%d", 5);
  trace_->Trace("unlevelled %d", 1);  // only while the level is 0 or 1
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string added = ReadFile(log_).substr(banner.size());
  EXPECT_TRUE(std::regex_search(added, kTimePrefix)) << added;
  ASSERT_GE(added.size(), 22u);
  EXPECT_EQ(added.substr(22), "x=5\r\n");  // CR LF once, no doubled CR
  EXPECT_EQ(console, added);

  // Tracing off: nothing at any level.
  trace_->SetTrace(0);
  trace_->Trace(4, "off");
  EXPECT_EQ(ReadFile(log_).substr(banner.size()), added);

  // A lower level lets more through.
  trace_->SetTrace(1);
  trace_->SetTraceLevel(0);
  trace_->Trace(0, "detail");
  EXPECT_NE(ReadFile(log_).find("] detail\r\n"), std::string::npos);
}

TEST_F(TraceLog, TimePrefixIsThePlatformsLocalTime) {
  struct tm local {};
  local.tm_year = 2008 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 58;
  // -1 lets mktime work out whether daylight saving applies, so the expected text holds in
  // whatever time zone the test runs.
  local.tm_isdst = -1;
  const int64_t wallMs = static_cast<int64_t>(mktime(&local)) * 1000;
  morvex::test::VirtualClockGuard clock(1000, wallMs);
  OpenAt(4);
  trace_->Trace(4, "one");
  // 23:59:58 plus 2.5 s is half a second past midnight: the fraction is dropped, and the prefix
  // kept from the first line must be made anew, date included.
  clock.Advance(2500);
  trace_->Trace(4, "two");
  const std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[2008-01-05 23:59:58] one");
  EXPECT_EQ(lines[3], "[2008-01-06 00:00:00] two");
}

TEST_F(TraceLog, UnlevelledLineAndAssertions) {
  OpenAt(2);
  trace_->Trace("hidden %d", 1);
  trace_->TraceAssert(false, "a.cpp", 12);
  EXPECT_EQ(ReadFile(log_).find("hidden"), std::string::npos);
  EXPECT_EQ(ReadFile(log_).find("ASSERT"), std::string::npos);

  trace_->SetTraceLevel(1);
  trace_->Trace("shown %d", 1);
  trace_->TraceAssert(true, "a.cpp", 11);
  trace_->TraceAssert(false, "a.cpp", 12);
  trace_->TraceDBG("never %d", 1);
  const std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(22), "shown 1");
  // The assertion text brings its own line feed and the log adds CR LF after it; SplitLines cuts
  // only at CR LF, so the lone line feed stays in the line.
  EXPECT_EQ(lines[3].substr(22), "ASSERT! file: a.cpp,line: 12.\n");
}

TEST_F(TraceLog, LongLinesAreCut) {
  OpenAt(0);
  const std::string big(5000, 'q');
  trace_->Trace(4, "%s", big.c_str());
  const std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 3u);
  // The limit of 1023 applies to the message alone; the 22 characters of the time prefix come on
  // top.
  EXPECT_EQ(lines[2].size(), 22u + 1023u);
}

TEST_F(TraceLog, NothingReachesAFileBeforeOpen) {
  trace_->SetTrace(1);
  trace_->SetTraceLevel(0);
  testing::internal::CaptureStdout();
  trace_->Trace(4, "early");
  trace_->TraceAssert(false, "b.cpp", 1);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "early\r\n");  // no time prefix without a file
  EXPECT_FALSE(fs::exists(log_));

  // A file that cannot be opened leaves the log on standard output.
  testing::internal::CaptureStdout();
  trace_->Open(morvex::test::GbkPath(dir_ / "missing" / "log.txt").c_str(), 0);
  trace_->Trace(4, "still here");
  const std::string after = testing::internal::GetCapturedStdout();
  // On the console alone the banner has no empty line before it, unlike in the file.
  EXPECT_EQ(after, "-------------Software version: 0.0.0-------------\r\nstill here\r\n");
}

TEST_F(TraceLog, OverlongPathIsRefusedNotCut) {
  // 259 bytes of the stored text fit; one more would have to be cut, which would name another
  // file.
  const size_t here = morvex::test::GbkPath(dir_).size();
  // Brings the folder to a known length: with here at 100, the name gets 100 letters, the folder
  // has 201 bytes and base 202. That leaves 57 letters for the name that fits in 259 bytes and 58
  // for the one that does not.
  const fs::path deep = dir_ / std::string(here < 190 ? 200 - here : 8, 'd');
  fs::create_directories(deep);
  const std::string base = morvex::test::GbkPath(deep) + "/";
  ASSERT_LT(base.size(), 250u);
  const std::string fitting(259 - base.size(), 'f');
  testing::internal::CaptureStdout();
  trace_->Open((base + std::string(260 - base.size(), 'g')).c_str(), 0);
  trace_->SetTrace(1);
  trace_->SetTraceLevel(4);
  trace_->Trace(4, "where");
  // The refused path left no file open, so this Open still takes its path instead of only changing
  // the version.
  trace_->Open((base + fitting).c_str(), 0);
  trace_->Trace(4, "here");
  testing::internal::GetCapturedStdout();
  const fs::path fits = deep / fitting;
  // A path cut to 259 bytes would have left a second file in this folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(fits));
  EXPECT_NE(ReadFile(fits).find("] here\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(fits).find("where"), std::string::npos);
}

TEST_F(TraceLog, SecondOpenOnlyChangesTheVersion) {
  OpenAt(4, 0x010000);
  const fs::path other = dir_ / "other.txt";
  trace_->Open(morvex::test::GbkPath(other).c_str(), 0x020304);
  EXPECT_STREQ(trace_->GetVersionText(), "2.3.4");
  EXPECT_EQ(trace_->GetLogPath(), logText_);
  trace_->Trace(4, "after");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_NE(ReadFile(log_).find("] after\r\n"), std::string::npos);

  // After Close, Open takes the new path.
  trace_->Close();
  trace_->Open(morvex::test::GbkPath(other).c_str(), 0x020304);
  trace_->Trace(4, "moved");
  EXPECT_NE(ReadFile(other).find("] moved\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(log_).find("moved"), std::string::npos);
}

TEST_F(TraceLog, BackupPathReplacesTheFileExtension) {
  const struct {
    std::string path;
    std::string backup;
  } cases[] = {
      {"/nowhere/traceclient.txt", "/nowhere/traceclient.tmp"},
      {"/nowhere/my.dir/log", "/nowhere/my.dir/log.tmp"},
      {"/nowhere/a.b.c", "/nowhere/a.b.tmp"},
      {"C:\\Program Files\\my.dir\\log", "C:\\Program Files\\my.dir\\log.tmp"},
      {"C:\\Nuvel\\traceclient.txt", "C:\\Nuvel\\traceclient.tmp"},
      {"/nowhere/plain", "/nowhere/plain.tmp"},
  };
  // None of these folders exists: the log stays on standard output.
  std::vector<std::string> got;
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    trace_->Open(c.path.c_str(), 0);
    got.push_back(trace_->GetBackupPath());
    trace_->Close();
  }
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].backup) << cases[i].path;
}

TEST_F(TraceLog, RotatesPastOneMebibyte) {
  SilenceStdout();
  const fs::path backup = dir_ / "traceclient.tmp";
  { std::ofstream(backup) << "older backup"; }
  OpenAt(4, 0x050607);
  EXPECT_EQ(trace_->GetMaxSize(), 1048576u);

  const std::string filler(200, 'f');
  int written = 0;
  // Ends when the file is smaller than before the line just written. A line takes 236 bytes with
  // prefix and CR LF, so that happens after about 4440 lines, and the cap of 100000 only stops a
  // log that never rotates. The final increment still runs, so the line that caused the rotation
  // is number written - 1.
  for (uintmax_t size = fs::file_size(log_), last = 0; size >= last && written < 100000; ++written) {
    last = size;
    trace_->Trace(4, "line %06d %s", written, filler.c_str());
    size = fs::file_size(log_);  // shrinks once the file was rotated
  }
  trace_->Trace(4, "after rotation");
  RestoreStdout();

  ASSERT_TRUE(fs::exists(backup));
  const std::string old = ReadFile(backup);
  EXPECT_EQ(old.find("older backup"), std::string::npos);
  EXPECT_GE(old.size(), 1048576u);
  // The line that carried the file past the limit was written whole.
  const std::vector<std::string> oldLines = SplitLines(old);
  ASSERT_FALSE(oldLines.empty());
  char last[32];
  snprintf(last, sizeof last, "line %06d ", written - 1);
  EXPECT_EQ(oldLines.back().substr(22, 12), last);
  EXPECT_EQ(oldLines.back().size(), 22u + 12u + filler.size());
  EXPECT_EQ(old.substr(old.size() - 2), "\r\n");

  const std::vector<std::string> fresh = SplitLines(ReadFile(log_));
  // The check comes after a line is written, so the new file holds its empty line, its banner and
  // just the line traced after the loop.
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0], "");
  EXPECT_EQ(fresh[1], "-------------Software version: 0.0.0-------------");
  EXPECT_EQ(fresh[2].substr(22), "after rotation");
}

TEST_F(TraceLog, ConcurrentWritersNeverInterleave) {
  SilenceStdout();
  OpenAt(0);
  constexpr int kThreads = 8;
  // A second rotation would replace the first backup and lose its lines, and the count at the end
  // could not come out.
  constexpr int kLines = 2500;  // about 1.5 MiB in all: one rotation on the way
  const std::string pad(48, '.');
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kLines; ++n) {
        if (n % 2 == 0)
          trace_->Trace(4, "T%d N%d %s", t, n, pad.c_str());
        else
          trace_->Trace("T%d N%d %s", t, n, pad.c_str());  // level 0: the unlevelled line writes too
      }
    });
  }
  // Releases the threads together, so that their writes really overlap instead of running one
  // after another as they are started.
  go = true;
  for (auto& th : threads) th.join();
  RestoreStdout();

  const std::regex line(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] T(\d+) N(\d+) \.{48}$)");
  std::map<std::pair<int, int>, int> seen;
  for (const fs::path& p : {dir_ / "traceclient.tmp", log_}) {
    for (const std::string& l : SplitLines(ReadFile(p))) {
      if (l.empty() || l.rfind("-------------Software version:", 0) == 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << "garbled line: " << l;
      ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
    }
  }
  // 8 * 2500 different pairs over both files, each found once: no line was lost or doubled, even
  // across the rotation.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key.first << "/" << key.second;
}

}  // namespace
