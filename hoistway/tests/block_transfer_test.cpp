// Uploads over the block protocol against the upload emulator, in a network namespace where it
// listens on 127.0.0.2:16000: blocks and progress, connections kept for reuse and dropped after
// their idle time, the start refused or answered short, longer answers, connections closed or
// silent in the middle of an upload, and a cancel in the block loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "hoistway/tests/upload_fixture.h"
#include "testing/netns.h"

namespace hoistway_test {
namespace {

struct BlockCase {
  const char* name;
  uint64_t size;
  std::vector<std::string> blocks;  // [index, length] of each block the emulator got
  std::vector<int64_t> progress;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

int UploadInBlocks(const BlockCase& c) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()), 2);
  Uploader uploader(clock, window);
  const auto file = MakeFile(sandbox.Path("local/page.pdf"), c.size);
  const int id = uploader.Add(file.string(), "morvextp://127.0.0.2/papers/page.pdf");
  CHECK_OR(id > 0, 3);
  CHECK_OR(uploader.RunUntilEnded(id), 4);
  std::vector<Note> want = {{uint32_t(id), kTaskRunning, 0}};
  for (int64_t p : c.progress) want.push_back({uint32_t(id), kTaskRunning, p});
  want.push_back({uint32_t(id), kTaskDone, 0});
  const auto notes = window.NotesOf(id);
  if (notes != want) std::fprintf(stderr, "notes %s\n", ToString(notes).c_str());
  CHECK_OR(notes == want, 5);
  CHECK_OR(emu.StoredSha256("papers/page.pdf") == Sha256OfFile(file), 6);
  std::string blocks = "[";
  for (size_t i = 0; i < c.blocks.size(); ++i) blocks += (i ? ", " : "") + c.blocks[i];
  blocks += "]";
  const std::string got = emu.Control("blocks");
  // Each entry is [session, index, length]; the session is the emulator's first, 1000.
  std::string expect = "[";
  for (size_t i = 0; i < c.blocks.size(); ++i)
    expect += (i ? ", " : "") + std::string("[1000, ") + c.blocks[i] + "]";
  expect += "]";
  if (got != expect) std::fprintf(stderr, "blocks %s\n", got.c_str());
  CHECK_OR(got == expect, 7);
  CHECK_OR(emu.Control("starts") == "[[\"papers/page.pdf\", " + std::to_string(c.size) + ", 4096]]", 8);
  return 0;
}

class BlockUpload : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockUpload, SendsTheFileInBlocksOf4096Bytes) {
  const BlockCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return UploadInBlocks(c); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockUpload,
    ::testing::Values(BlockCase{"TwoFullBlocks", 8192, {"0, 4096", "1, 4096"}, {50, 100}},
                      BlockCase{"ShortLastBlock", 5000, {"0, 4096", "1, 904"}, {81, 100}},
                      BlockCase{"EmptyFile", 0, {"0, 0"}, {100}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uploads one file and waits for its end; the notes of the task.
std::vector<Note> UploadOnce(Uploader& uploader, NotifyWindow& window, const std::string& file,
                             const std::string& url) {
  const int id = uploader.Add(file, url);
  if (id <= 0 || !uploader.RunUntilEnded(id)) return {};
  return window.NotesOf(id);
}

bool EndedWith(const std::vector<Note>& notes, int state, int64_t lParam = 0) {
  return !notes.empty() && notes.back().state == state && notes.back().lParam == lParam;
}

int ConnectionsReusedUntilIdle() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()), 2);
  Uploader uploader(clock, window);
  const auto file = MakeFile(sandbox.Path("local/a.pdf"), 6000).string();
  // The port in the address is not the one used.
  CHECK_OR(EndedWith(UploadOnce(uploader, window, file, "morvextp://127.0.0.2:9999/a1.pdf"), kTaskDone), 3);
  clock.Advance(60000);
  CHECK_OR(EndedWith(UploadOnce(uploader, window, file, "morvextp://127.0.0.2/a2.pdf"), kTaskDone), 4);
  CHECK_OR(emu.Connections() == 1, 5);
  // Idle for 121 s: the pool closes it, and the next upload connects afresh.
  clock.Advance(122000);
  uploader.Pass(2000);
  CHECK_OR(EndedWith(UploadOnce(uploader, window, file, "morvextp://127.0.0.2/a3.pdf"), kTaskDone), 7);
  CHECK_OR(emu.Connections() == 2, 8);
  for (const char* name : {"a1.pdf", "a2.pdf", "a3.pdf"})
    CHECK_OR(emu.StoredSha256(name) == Sha256OfFile(file), 9);
  return 0;
}

TEST(BlockUploadConnections, ReusedWithinTheirIdleTimeAndOpenedAfreshAfter) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ConnectionsReusedUntilIdle), 0);
}

struct ModeCase {
  const char* name;
  const char* mode;
  uint64_t size;
  int state;  // how the task ends: done, or failed (with code) three times
  int64_t code;
  int connections;  // connections the emulator saw for the first run (-1: not checked)
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

int UploadInMode(const ModeCase& c) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()), 2);
  CHECK_OR(emu.Control(std::string("mode ") + c.mode) == "ok", 3);
  Uploader uploader(clock, window);
  const auto file = MakeFile(sandbox.Path("local/m.pdf"), c.size);
  const int id = uploader.Add(file.string(), "morvextp://127.0.0.2/m.pdf");
  if (c.state == kTaskDone) {
    CHECK_OR(uploader.RunUntilEnded(id), 4);
    CHECK_OR(EndedWith(window.NotesOf(id), kTaskDone), 5);
    CHECK_OR(emu.StoredSha256("m.pdf") == Sha256OfFile(file), 6);
  } else {
    // A silent server takes two answer time-outs of 120 s: seconds at a time keep the steps few
    // on a busy machine (the block protocol waits on the clock alone). Quick failures keep small
    // steps, so that the scheduler's restart a second later is seldom reached before the check.
    const uint64_t stepMs = std::string(c.mode).starts_with("silent") ? 1000 : 100;
    CHECK_OR(uploader.RunUntil([&] { return window.Count(id, kTaskFailed) >= 1; }, 600000, stepMs), 4);
    // A scheduler pass may already have tried the task again: each failure carries the code.
    CHECK_OR(EveryFailureCarries(window.NotesOf(id), c.code), 5);
  }
  if (c.connections >= 0) {
    // On a busy machine the clock can reach the scheduler's restart of a failed task before the
    // failure's note is read here: that second run's connection is not the first run's. A run
    // posts its note before it connects, so the connections are counted first and the notes read
    // once every note posted by then is in.
    const int seen = emu.Connections();
    window.Settle();
    const std::vector<Note> notes = window.NotesOf(id);
    const auto failed =
        std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.state == kTaskFailed; });
    const bool restarted = failed != notes.end() && failed + 1 != notes.end();
    if (seen != c.connections) std::fprintf(stderr, "connections %d, restarted %d\n", seen, restarted);
    CHECK_OR(seen == c.connections || (restarted && seen == c.connections + 1), 7);
  }
  return 0;
}

class BlockUploadServerModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BlockUploadServerModes, EndsAsTheServerLeadsIt) {
  const ModeCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return UploadInMode(c); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BlockUploadServerModes,
    ::testing::Values(ModeCase{"StartRefused", "refuse", 5000, kTaskFailed, 4, 1},
                      ModeCase{"StartAnswerShort", "short", 5000, kTaskFailed, 4, 1},
                      // Answers longer than their minimum are read whole, so each block's answer
                      // is its own and the upload goes through on one connection.
                      ModeCase{"LongerAnswers", "long", 20000, kTaskDone, 0, 1},
                      // The block goes again on a new connection.
                      ModeCase{"ClosedAfterBlock", "close 2 1", 20000, kTaskDone, 0, 2},
                      ModeCase{"ClosedTwiceAfterBlock", "close 2 2", 20000, kTaskFailed, 7, 2},
                      // A block answered with a failure status is tried once more, then given up.
                      ModeCase{"BlockRefused", "status 1", 20000, kTaskFailed, 7, 1},
                      // No answer for 120 s, twice.
                      ModeCase{"SilentAfterBlock", "silent 1", 20000, kTaskFailed, 7, 2}),
    [](const auto& info) { return std::string(info.param.name); });

int CancelInTheBlockLoop() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()), 2);
  CHECK_OR(emu.Control("mode silent 3") == "ok", 3);
  Uploader uploader(clock, window);
  const auto file = MakeFile(sandbox.Path("local/c.pdf"), 40000);
  const int id = uploader.Add(file.string(), "morvextp://127.0.0.2/c.pdf");
  // Blocks 0 to 2 go through; block 3 waits for its answer when the cancel comes.
  CHECK_OR(uploader.RunUntil([&] { return window.Count(id, kTaskRunning) == 4; }), 4);
  CHECK_OR(uploader.Cancel(id) == 1, 5);
  CHECK_OR(uploader.RunUntilEnded(id), 6);
  const std::vector<Note> want = {{uint32_t(id), kTaskRunning, 0},    {uint32_t(id), kTaskRunning, 10},
                                  {uint32_t(id), kTaskRunning, 20},   {uint32_t(id), kTaskRunning, 30},
                                  {uint32_t(id), kTaskCancelling, 0}, {uint32_t(id), kTaskIdle, 0}};
  const auto notes = window.NotesOf(id);
  if (notes != want) std::fprintf(stderr, "notes %s\n", ToString(notes).c_str());
  CHECK_OR(notes == want, 7);
  // Cancelled tasks are not started again: no note posted over those seconds.
  uploader.Pass(5000);
  window.Settle();
  CHECK_OR(window.NotesOf(id).size() == want.size(), 9);
  return 0;
}

TEST(BlockUploadCancel, EndsAfterTheBlockInProgress) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(CancelInTheBlockLoop), 0);
}

}  // namespace
}  // namespace hoistway_test
