// The task machinery through the five exports: at most three uploads at once in the order of
// adding, restarts of failed tasks, cancel of queued and running tasks, deletes, unknown ids,
// and the stop with uploads still running. Uploads go to the upload emulator, which answers no
// block in these tests, so that they stay running for as long as a test needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hoistway/CommTask.h"
#include "hoistway/CommTaskManager.h"
#include "hoistway/Hoistway.h"
#include "hoistway/tests/upload_fixture.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

namespace hoistway_test {
namespace {

// Four uploads that hang on their first block; returns their ids once three run.
struct FourTasks {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  std::unique_ptr<Uploader> uploader;
  std::vector<int> ids;

  bool Start() {
    if (!emu.Start(sandbox.Root()) || emu.Control("mode silent 0") != "ok") return false;
    uploader = std::make_unique<Uploader>(clock, window);
    const auto file = MakeFile(sandbox.Path("local/f.pdf"), 10000).string();
    for (int i = 0; i < 4; ++i)
      ids.push_back(uploader->Add(file, "morvextp://127.0.0.2/f" + std::to_string(i)));
    return uploader->RunUntil([&] { return window.Notes().size() >= 3; });
  }
  uint32_t Id(int i) const { return static_cast<uint32_t>(ids[static_cast<size_t>(i)]); }
};

int ThreeRunAndTheFourthWhenOneEnds() {
  FourTasks t;
  CHECK_OR(t.Start(), 2);
  CHECK_OR(t.ids == (std::vector<int>{t.ids[0], t.ids[0] + 1, t.ids[0] + 2, t.ids[0] + 3}), 3);
  // Started in one pass, in the order of adding; the fourth waits.
  t.uploader->Pass(3000);
  t.window.Settle();
  const std::vector<Note> started = {
      {t.Id(0), kTaskRunning, 0}, {t.Id(1), kTaskRunning, 0}, {t.Id(2), kTaskRunning, 0}};
  if (t.window.Notes() != started) std::fprintf(stderr, "notes %s\n", ToString(t.window.Notes()).c_str());
  CHECK_OR(t.window.Notes() == started, 4);
  CHECK_OR(DeleteTask(t.ids[0]) == 0, 5);
  // A cancelling task no longer counts as running, so the fourth starts at the next pass; the
  // cancel ends the wait for the answer of the block in progress.
  CHECK_OR(t.uploader->Cancel(t.ids[1]) == 1, 6);
  CHECK_OR(t.uploader->RunUntil([&] {
    return t.window.Count(t.Id(3), kTaskRunning) == 1 && t.window.Count(t.Id(1), kTaskIdle) == 1;
  }),
           7);
  const std::vector<Note> second = {
      {t.Id(1), kTaskRunning, 0}, {t.Id(1), kTaskCancelling, 0}, {t.Id(1), kTaskIdle, 0}};
  CHECK_OR(t.window.NotesOf(t.Id(1)) == second, 8);
  // Cancelled, the task stays idle until deleted.
  CHECK_OR(DeleteTask(t.ids[1]) == 1, 9);
  CHECK_OR(DeleteTask(t.ids[1]) == 0 && CancelTask(t.ids[1]) == 0, 10);
  // Stopping with uploads running cancels them and waits for their workers.
  t.uploader->Stop();
  // The last notes were posted before the stop returned; the window may still be taking them.
  auto cancelled = [&](int i) {
    const auto notes = t.window.NotesOf(t.Id(i));
    return notes.size() >= 2 && notes[notes.size() - 2].state == kTaskCancelling &&
           notes.back().state == kTaskIdle;
  };
  const bool allCancelled =
      t.uploader->RunUntil([&] { return cancelled(0) && cancelled(2) && cancelled(3); }, 0);
  if (!allCancelled) std::fprintf(stderr, "notes %s\n", ToString(t.window.Notes()).c_str());
  CHECK_OR(allCancelled, 11);
  return 0;
}

TEST(UploadTasks, ThreeRunAtOnceAndTheFourthWhenOneEnds) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ThreeRunAndTheFourthWhenOneEnds), 0);
}

int QueuedTaskCancelledAndUnknownIds() {
  FourTasks t;
  CHECK_OR(t.Start(), 2);
  CHECK_OR(t.uploader->Cancel(t.ids[3]) == 1, 3);
  t.uploader->Pass(5000);
  t.window.Settle();
  const std::vector<Note> want = {{t.Id(3), kTaskCancelling, 0}, {t.Id(3), kTaskIdle, 0}};
  CHECK_OR(t.window.NotesOf(t.Id(3)) == want, 4);
  CHECK_OR(t.uploader->Cancel(30000) == 0, 5);
  CHECK_OR(DeleteTask(30000) == 0, 6);
  CHECK_OR(DeleteTask(t.ids[3]) == 1, 7);
  return 0;
}

TEST(UploadTasks, QueuedTaskCancelledNeverStartsAndUnknownIdsAreRefused) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(QueuedTaskCancelledAndUnknownIds), 0);
}

// The clock stands still here (but for the cancel's own 30 ms): tasks start when they are
// added and when a running one ends, not at the scheduler's next round a second later.
int StartedWhenAddedAndWhenOneEnds() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()) && emu.Control("mode silent 0") == "ok", 2);
  Uploader uploader(clock, window);
  // The scheduler's first round is over before anything is added.
  CHECK_OR(clock.WaitForTimedWaiters(), 3);
  const auto file = MakeFile(sandbox.Path("local/f.pdf"), 10000).string();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(static_cast<uint32_t>(uploader.Add(file, "morvextp://127.0.0.2/f" + std::to_string(i))));
  const uint64_t start = clock.Now();
  CHECK_OR(morvex::test::PollUntil([&] {
             return window.Count(ids[0], kTaskRunning) == 1 && window.Count(ids[1], kTaskRunning) == 1 &&
                    window.Count(ids[2], kTaskRunning) == 1;
           }),
           4);
  CHECK_OR(clock.Now() == start && window.Count(ids[3], kTaskRunning) == 0, 5);
  CHECK_OR(uploader.Cancel(static_cast<int>(ids[0])) == 1, 6);
  CHECK_OR(morvex::test::PollUntil([&] { return window.Count(ids[3], kTaskRunning) == 1; }), 7);
  CHECK_OR(clock.Now() - start < hoistway::CCommTaskManager::kSchedulerPeriodMs, 8);
  return 0;
}

TEST(UploadTasks, StartedWhenAddedAndWhenOneEndsWithoutWaitingForTheRound) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(StartedWhenAddedAndWhenOneEnds), 0);
}

struct RunFailureCase {
  const char* name;
  std::string url;
  std::string file;  // "" for a file that exists
  const char* user;
  const char* password;
  int64_t code;
};

const std::string kLongPassword(72, 'p');

void PrintTo(const RunFailureCase& c, std::ostream* os) { *os << c.name; }

class RunFailure : public ::testing::TestWithParam<RunFailureCase> {};

// Failures found before any transfer: each run reports it, and after two restarts the task
// stays failed.
TEST_P(RunFailure, ReportedByEachOfTheThreeRuns) {
  const RunFailureCase c = GetParam();
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  Uploader uploader(clock, window);
  const std::string file = c.file.empty() ? MakeFile(sandbox.Path("local/x.pdf"), 100).string() : c.file;
  const int id = uploader.Add(file, c.url, c.user, c.password);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(uploader.RunUntil([&] { return window.Count(id, kTaskFailed) == 3; }));
  // No fourth run: nothing more posted over those seconds.
  uploader.Pass(5000);
  window.Settle();
  const std::vector<Note> want(3, Note{uint32_t(id), kTaskFailed, c.code});
  EXPECT_EQ(window.NotesOf(id), want) << ToString(window.NotesOf(id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailure,
    ::testing::Values(
        RunFailureCase{"FtpAddress", "ftp://127.0.0.1/a.pdf", "", nullptr, nullptr, 0},
        RunFailureCase{"NoPath", "http://127.0.0.1", "", nullptr, nullptr, 0},
        RunFailureCase{"AddressTooLong", "http://h/" + std::string(1020, 'a'), "", nullptr, nullptr, 0},
        RunFailureCase{"NoLocalFile", "http://127.0.0.1/a", "/nonexistent/x.pdf", nullptr, nullptr, 1},
        RunFailureCase{"LocalFileNameTooLong", "http://127.0.0.1/a", "/" + std::string(1023, 'f'), nullptr,
                       nullptr, 1},
        RunFailureCase{"UserTooLong", "http://127.0.0.1/a", "",
                       "u123456789012345678901234567890123456789"
                       "012345678901234567890123",
                       "p", 10},
        RunFailureCase{"PasswordTooLong", "http://127.0.0.1/a", "", "u", kLongPassword.c_str(), 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes travel as 32-bit numbers: a file of 4 GiB cannot be announced, and is refused rather
// than sent with a wrapped size.
TEST(UploadTasks, FileOf4GiBIsRefused) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  Uploader uploader(clock, window);
  const std::string file = sandbox.Path("local/huge.bin").string();
  std::filesystem::create_directories(sandbox.Path("local"));
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), off_t{1} << 32), 0);  // sparse: no disk used
  std::fclose(f);
  const int id = uploader.Add(file, "http://127.0.0.1/a");
  ASSERT_TRUE(uploader.RunUntil([&] { return window.Count(id, kTaskFailed) == 3; }));
  EXPECT_EQ(window.NotesOf(id), std::vector<Note>(3, Note{uint32_t(id), kTaskFailed, 1}));
}

TEST(UploadTaskIds, RunFrom1To32767AndWrapTo1) {
  uint32_t id = hoistway::CCommTaskManager::NextTaskId();
  for (int i = 0; i < 40000; ++i) {
    const uint32_t next = hoistway::CCommTaskManager::NextTaskId();
    ASSERT_TRUE(next == id + 1 || (id == 32767 && next == 1)) << id << " " << next;
    id = next;
  }
}

// A new task never takes a number that a listed task still holds, also after the numbers wrapped;
// a deleted task's number is free again.
struct TaskIdCase {
  const char* name;
  std::vector<uint32_t> held;     // tasks listed when the new one is added
  std::vector<uint32_t> deleted;  // of those, deleted before it
  uint32_t last;                  // the number given before the new one
  uint32_t expected;
};

// Moves the process-wide counter so that `last` was the number given last.
void GiveUpTo(uint32_t last) {
  while (hoistway::CCommTaskManager::NextTaskId() != last) {
  }
}

TEST(UploadTaskIds, NumbersOfListedTasksArePassedOver) {
  const TaskIdCase cases[] = {
      {"free number", {}, {}, 99, 100},
      {"held number", {100}, {}, 99, 101},
      {"held run across the wrap", {32767, 1, 2}, {}, 32766, 3},
      {"held at the wrap", {1}, {}, 32767, 2},
      {"deleted number", {100, 101}, {100}, 99, 100},
  };
  for (const TaskIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    morvex::test::VirtualClockGuard clock;
    NotifyWindow window;
    Uploader uploader(clock, window);
    // An address no transfer takes: the task fails at once and stays listed.
    const std::string url = "ftp://127.0.0.1/a.pdf";
    for (uint32_t id : c.held) {
      GiveUpTo(id == 1 ? hoistway::CCommTaskManager::kLastTaskId : id - 1);
      ASSERT_EQ(uploader.Add("/nonexistent/a.pdf", url), static_cast<int>(id));
    }
    for (uint32_t id : c.deleted) ASSERT_EQ(DeleteTask(static_cast<int>(id)), 1);
    GiveUpTo(c.last);
    const int id = uploader.Add("/nonexistent/b.pdf", url);
    EXPECT_EQ(id, static_cast<int>(c.expected));
    // Each number reaches only its own task.
    EXPECT_EQ(DeleteTask(id), 1);
    for (uint32_t held : c.held) {
      const bool gone = std::find(c.deleted.begin(), c.deleted.end(), held) != c.deleted.end();
      EXPECT_EQ(DeleteTask(static_cast<int>(held)), gone ? 0 : 1) << held;
    }
  }
}

TEST(UploadExports, RefuseWorkBeforeInitAndAfterUnInit) {
  EXPECT_EQ(AddUploadTask("a", "http://h/a", nullptr, nullptr), 0);
  EXPECT_EQ(CancelTask(1), 0);
  EXPECT_EQ(DeleteTask(1), 0);
  EXPECT_EQ(UnInitUploader(), 1);
}

}  // namespace
}  // namespace hoistway_test
