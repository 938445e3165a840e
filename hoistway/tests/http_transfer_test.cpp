// HTTP PUT uploads against nginx with WebDAV (new files, overwrites, Basic authentication,
// refusals, a path with GBK bytes and blanks, progress, cancel) and against the scripted
// answerer for what nginx does not answer on demand (407, 202 to 205, 100 Continue, an early
// answer, silence, an endless head). Both listen on 127.0.0.1:80 in the test's network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

namespace hoistway_test {
namespace {

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

int NewFileThenOverwrite() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  const auto first = MakeFile(e.sandbox.Path("local/a.pdf"), 10000);
  // The port of the address is not used.
  const int id = uploader.Add(first.string(), "http://127.0.0.1:8080/dav/issue/a.pdf");
  CHECK_OR(uploader.RunUntilEnded(id), 3);
  const std::vector<Note> want = {{uint32_t(id), kTaskRunning, 0},
                                  {uint32_t(id), kTaskRunning, 40},
                                  {uint32_t(id), kTaskRunning, 81},
                                  {uint32_t(id), kTaskRunning, 100},
                                  {uint32_t(id), kTaskDone, 0}};
  if (e.window.NotesOf(id) != want)
    std::fprintf(stderr, "notes %s\n", ToString(e.window.NotesOf(id)).c_str());
  CHECK_OR(e.window.NotesOf(id) == want, 4);
  CHECK_OR(ReadText(nginx.Root() / "dav/issue/a.pdf") == ReadText(first), 5);
  const auto second = MakeFile(e.sandbox.Path("local/b.pdf"), 3000);
  const int again = uploader.Add(second.string(), "http://127.0.0.1/dav/issue/a.pdf");
  CHECK_OR(uploader.RunUntilEnded(again), 6);
  CHECK_OR(e.window.NotesOf(again).back() == (Note{uint32_t(again), kTaskDone, 0}), 7);
  CHECK_OR(ReadText(nginx.Root() / "dav/issue/a.pdf") == ReadText(second), 8);
  const std::vector<std::string> logged{"PUT /dav/issue/a.pdf 201", "PUT /dav/issue/a.pdf 204"};
  CHECK_OR(morvex::test::PollUntil([&] { return nginx.Requests() == logged; }), 9);
  return 0;
}

TEST(HttpUpload, NewFileThenOverwriteWithProgress) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(NewFileThenOverwrite), 0);
}

// Unpaced, blocks go to libcurl several at a time; the window still hears of every percentage
// the blocks pass, once each and in order, and of nothing twice.
int EveryPercentageOnceWhenBlocksGoTogether() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  hoistway::SetBlockPauseMs(0);
  const auto file = MakeFile(e.sandbox.Path("local/big.pdf"), (1 << 20) + 1000);
  const int id = uploader.Add(file.string(), "http://127.0.0.1/dav/big.pdf");
  const bool ended = uploader.RunUntilEnded(id);
  hoistway::SetBlockPauseMs(100);
  CHECK_OR(ended, 3);
  std::vector<Note> want;
  for (int64_t percent = 0; percent <= 100; ++percent) want.push_back({uint32_t(id), kTaskRunning, percent});
  want.push_back({uint32_t(id), kTaskDone, 0});
  if (e.window.NotesOf(id) != want)
    std::fprintf(stderr, "notes %s\n", ToString(e.window.NotesOf(id)).c_str());
  CHECK_OR(e.window.NotesOf(id) == want, 4);
  CHECK_OR(ReadText(nginx.Root() / "dav/big.pdf") == ReadText(file), 5);
  return 0;
}

TEST(HttpUpload, EveryPercentageOnceWhenBlocksGoTogether) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(EveryPercentageOnceWhenBlocksGoTogether), 0);
}

int PathWithGbkBytesAndBlanksAndEmptyFile() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  const auto file = MakeFile(e.sandbox.Path("local/p.pdf"), 5000);
  const std::string name = "\xD6\xD0\xCE\xC4 page 1.pdf";
  const int id = uploader.Add(file.string(), "http://127.0.0.1/dav/" + name);
  CHECK_OR(uploader.RunUntilEnded(id), 3);
  CHECK_OR(e.window.NotesOf(id).back().state == kTaskDone, 4);
  CHECK_OR(ReadText(nginx.Root() / "dav" / name) == ReadText(file), 5);
  const std::vector<std::string> logged{"PUT /dav/%D6%D0%CE%C4%20page%201.pdf 201"};
  CHECK_OR(morvex::test::PollUntil([&] { return nginx.Requests() == logged; }), 6);
  // An empty file is all sent once its request went through.
  const auto empty = MakeFile(e.sandbox.Path("local/empty.pdf"), 0);
  const int none = uploader.Add(empty.string(), "http://127.0.0.1/dav/empty.pdf");
  CHECK_OR(uploader.RunUntilEnded(none), 7);
  const std::vector<Note> want = {
      {uint32_t(none), kTaskRunning, 0}, {uint32_t(none), kTaskRunning, 100}, {uint32_t(none), kTaskDone, 0}};
  CHECK_OR(e.window.NotesOf(none) == want, 8);
  CHECK_OR(std::filesystem::exists(nginx.Root() / "dav/empty.pdf") &&
               std::filesystem::file_size(nginx.Root() / "dav/empty.pdf") == 0,
           9);
  return 0;
}

TEST(HttpUpload, PathWithGbkBytesAndBlanksAndAnEmptyFile) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(PathWithGbkBytesAndBlanksAndEmptyFile), 0);
}

int AuthorisationAcceptedAndRefused() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  // A large body: nginx refuses at once, while the body is still going.
  const auto file = MakeFile(e.sandbox.Path("local/s.pdf"), 200000).string();
  const int good = uploader.Add(file, "http://127.0.0.1/private/ok.pdf", Nginx::kUser, Nginx::kPassword);
  CHECK_OR(uploader.RunUntilEnded(good), 3);
  CHECK_OR(e.window.NotesOf(good).back().state == kTaskDone, 4);
  CHECK_OR(ReadText(nginx.Root() / "private/ok.pdf") == ReadText(file), 5);
  const int bad = uploader.Add(file, "http://127.0.0.1/private/bad.pdf", Nginx::kUser, "wrong");
  CHECK_OR(uploader.RunUntilEnded(bad), 6);
  // The same host, user and password again: refused from the pool, without a request.
  const int same = uploader.Add(file, "http://127.0.0.1/private/other.pdf", Nginx::kUser, "wrong");
  CHECK_OR(uploader.RunUntilEnded(same), 7);
  for (int id : {bad, same}) {
    const std::vector<Note> notes = e.window.NotesOf(id);
    CHECK_OR(e.window.Count(id, kTaskFailed, 10) == 3, 8);
    CHECK_OR(e.window.Count(id, kTaskDone) == 0, 9);
  }
  // Refused from the pool before any transfer began.
  CHECK_OR(e.window.Count(same, kTaskRunning) == 0, 10);
  // nginx logs a request after answering it.
  CHECK_OR(morvex::test::PollUntil([&] { return nginx.Requests().size() >= 2; }), 13);
  const auto requests = nginx.Requests();
  if (CountOf(requests, "PUT /private/bad.pdf 401") != 1) {
    for (const auto& r : requests) std::fprintf(stderr, "request %s\n", r.c_str());
  }
  CHECK_OR(CountOf(requests, "PUT /private/bad.pdf 401") == 1, 11);
  CHECK_OR(requests.size() == 2, 12);
  return 0;
}

TEST(HttpUpload, AuthorisationAcceptedAndRefusedOnce) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(AuthorisationAcceptedAndRefused), 0);
}

int RefusedByTheServer() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  const auto file = MakeFile(e.sandbox.Path("local/r.pdf"), 5000).string();
  // The error pages nginx sends with its refusals must not reach the program's output.
  const auto output = e.sandbox.Path("stdout.txt");
  std::fflush(stdout);
  CHECK_OR(std::freopen(output.c_str(), "w", stdout) != nullptr, 7);
  for (const char* path : {"/denied/r.pdf", "/plain/r.pdf"}) {
    const int id = uploader.Add(file, std::string("http://127.0.0.1") + path);
    // A scheduler pass tries a failed task again, and a task being tried cannot be deleted:
    // the test lets it fail all three times first.
    CHECK_OR(uploader.RunUntilEnded(id), 3);
    // One copy of the notes: a failure noted between two counts would set them apart.
    const std::vector<Note> notes = e.window.NotesOf(id);
    const Failures failures = CountFailures(notes, 9);
    if (failures.all != 3 || failures.withCode != 3)
      std::fprintf(stderr, "notes %s\n", ToString(notes).c_str());
    CHECK_OR(failures.all == 3 && failures.withCode == 3, 4);
    CHECK_OR(DeleteTask(id) == 1, 5);
  }
  // nginx writes its log line after the answer has gone out.
  CHECK_OR(morvex::test::PollUntil([&] {
             const auto requests = nginx.Requests();
             return CountOf(requests, "PUT /denied/r.pdf 403") >= 1 &&
                    CountOf(requests, "PUT /plain/r.pdf 405") >= 1;
           }),
           6);
  std::fflush(stdout);
  CHECK_OR(std::filesystem::file_size(output) == 0, 8);
  return 0;
}

TEST(HttpUpload, ForbiddenAndNotAllowedGive9) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(RefusedByTheServer), 0);
}

int CancelMidBody() {
  Env e;
  Nginx nginx;
  CHECK_OR(nginx.Start(e.sandbox.Root()), 2);
  Uploader uploader(e.clock, e.window);
  const auto file = MakeFile(e.sandbox.Path("local/big.pdf"), 1 << 20).string();
  const int id = uploader.Add(file, "http://127.0.0.1/dav/big.pdf");
  CHECK_OR(uploader.RunUntil([&] { return e.window.Count(id, kTaskRunning) >= 3; }), 3);
  CHECK_OR(uploader.Cancel(id) == 1, 4);
  CHECK_OR(uploader.RunUntilEnded(id), 5);
  const auto notes = e.window.NotesOf(id);
  CHECK_OR(notes.size() >= 4, 6);
  CHECK_OR(notes[notes.size() - 2] == (Note{uint32_t(id), kTaskCancelling, 0}), 7);
  CHECK_OR(notes.back() == (Note{uint32_t(id), kTaskIdle, 0}), 8);
  CHECK_OR(notes[notes.size() - 3].lParam < 100, 9);
  // Not started again: no note posted over those seconds.
  uploader.Pass(5000);
  e.window.Settle();
  CHECK_OR(e.window.NotesOf(id).size() == notes.size(), 10);
  return 0;
}

TEST(HttpUpload, CancelInTheMiddleOfTheBody) { EXPECT_EQ(morvex::test::RunInNetNamespace(CancelMidBody), 0); }

struct AnswerCase {
  const char* name;
  std::vector<std::string> mode;
  uint64_t size;
  int state;
  int64_t code;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

int UploadToAnswerer(const AnswerCase& c) {
  Env e;
  HttpAnswerer answerer;
  CHECK_OR(answerer.Start(e.sandbox.Root(), c.mode), 2);
  Uploader uploader(e.clock, e.window);
  const auto file = MakeFile(e.sandbox.Path("local/q.pdf"), c.size);
  const int id = uploader.Add(file.string(), "http://127.0.0.1/up/q.pdf", "user", "pw");
  CHECK_OR(uploader.RunUntil([&] { return e.window.Count(id, c.state) >= 1; }), 3);
  if (c.state == kTaskFailed) {
    // A later scheduler pass may try the task again (an auth failure is then refused from the
    // pool at once): every failure must carry the case's code.
    CHECK_OR(EveryFailureCarries(e.window.NotesOf(id), c.code), 4);
  }
  const auto requests = answerer.Requests();
  CHECK_OR(!requests.empty(), 5);
  // "PUT", the user agent, the length and Basic authentication as the request carries them.
  const std::string& r = requests.front();
  CHECK_OR(r.find("\"method\": \"PUT\", \"target\": \"/up/q.pdf\"") != std::string::npos, 6);
  CHECK_OR(r.find("\"user-agent\": \"test\"") != std::string::npos, 7);
  CHECK_OR(r.find("\"content-length\": \"" + std::to_string(c.size) + "\"") != std::string::npos, 8);
  CHECK_OR(r.find("\"authorization\": \"Basic dXNlcjpwdw==\"") != std::string::npos, 9);
  if (c.state == kTaskDone) CHECK_OR(r.find(Sha256OfFile(file)) != std::string::npos, 10);
  return 0;
}

class HttpAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpAnswers, DecideTheOutcome) {
  const AnswerCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return UploadToAnswerer(c); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpAnswers,
    ::testing::Values(AnswerCase{"ProxyAuthenticationRequired", {"status", "407"}, 5000, kTaskFailed, 10},
                      AnswerCase{"Accepted", {"status", "202"}, 5000, kTaskDone, 0},
                      AnswerCase{"NonAuthoritative", {"status", "203"}, 5000, kTaskDone, 0},
                      AnswerCase{"NoContent", {"status", "204"}, 5000, kTaskDone, 0},
                      AnswerCase{"ResetContent", {"status", "205"}, 5000, kTaskDone, 0},
                      AnswerCase{"PartialContent", {"status", "206"}, 5000, kTaskFailed, 9},
                      AnswerCase{"ServerError", {"status", "500"}, 5000, kTaskFailed, 9},
                      AnswerCase{"ContinueThenCreated", {"continue"}, 9000, kTaskDone, 0},
                      AnswerCase{"EarlyUnauthorised", {"early", "401"}, 300000, kTaskFailed, 10},
                      AnswerCase{"EarlyForbidden", {"early", "403"}, 300000, kTaskFailed, 9},
                      // No status line within 60 s of the body's end.
                      AnswerCase{"Silence", {"silent"}, 5000, kTaskFailed, 8},
                      // A head that never ends is given up at 8 KiB.
                      AnswerCase{"EndlessHead", {"endless"}, 5000, kTaskFailed, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that went out before the clock moved at all: libcurl still counts its connect limit in
// real time, a hair shorter than ours. The silence is noticed once the clock has passed our limit,
// not when libcurl's real-time count runs out a minute later.
int SilenceAfterABodySentBeforeTheClockMoved() {
  Env e;
  HttpAnswerer answerer;
  CHECK_OR(answerer.Start(e.sandbox.Root(), {"silent"}), 2);
  Uploader uploader(e.clock, e.window);
  // The idle uploader's threads that wait on the clock (its scheduler, its connection sweeper).
  CHECK_OR(e.clock.WaitForTimedWaiters(2), 6);
  const int idle = plat::VirtualClock::TimedWaiters();
  hoistway::SetBlockPauseMs(0);
  const auto file = MakeFile(e.sandbox.Path("local/q.pdf"), 5000);
  const int id = uploader.Add(file.string(), "http://127.0.0.1/up/q.pdf");
  // The answerer logs the request once it has read the whole body; then the upload waits for
  // the answer, on the clock.
  const bool bodyIn = morvex::test::PollUntil(
      [&] { return !answerer.Requests().empty() && plat::VirtualClock::TimedWaiters() > idle; });
  hoistway::SetBlockPauseMs(100);
  CHECK_OR(bodyIn, 3);
  uploader.Pass(60100);
  CHECK_OR(morvex::test::PollUntil([&] { return e.window.Count(id, kTaskFailed) >= 1; }), 4);
  CHECK_OR(EveryFailureCarries(e.window.NotesOf(id), 8), 5);
  return 0;
}

TEST(HttpUpload, SilenceAfterABodySentBeforeTheClockMovedFailsOnTheClock) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(SilenceAfterABodySentBeforeTheClockMoved), 0);
}

// Two uploads one after the other to a server that keeps its connections open. `second` lists
// what the answerer logged of the second upload's requests: on the first upload's connection
// or not, answered or not.
struct KeptConnectionCase {
  const char* name;
  std::vector<std::string> mode;
  std::vector<std::pair<bool, bool>> second;
};

void PrintTo(const KeptConnectionCase& c, std::ostream* os) { *os << c.name; }

// The answerer's number of the connection a logged request came on; -1 when there is none.
int ConnectionOf(const std::string& request) {
  const std::string key = "\"connection\": ";
  const size_t at = request.find(key);
  return at == std::string::npos ? -1 : std::atoi(request.c_str() + at + key.size());
}

bool Answered(const std::string& request) { return request.find("\"answered\": true") != std::string::npos; }

int UploadTwiceOnKeptConnections(const KeptConnectionCase& c) {
  Env e;
  HttpAnswerer answerer;
  CHECK_OR(answerer.Start(e.sandbox.Root(), c.mode), 2);
  Uploader uploader(e.clock, e.window);
  const auto a = MakeFile(e.sandbox.Path("local/a.pdf"), 5000);
  const int first = uploader.Add(a.string(), "http://127.0.0.1/up/a.pdf");
  CHECK_OR(uploader.RunUntilEnded(first), 3);
  CHECK_OR(e.window.NotesOf(first).back() == (Note{uint32_t(first), kTaskDone, 0}), 4);
  const auto b = MakeFile(e.sandbox.Path("local/b.pdf"), 10000);
  const int second = uploader.Add(b.string(), "http://127.0.0.1/up/b.pdf");
  CHECK_OR(uploader.RunUntilEnded(second), 5);
  // A request sent again tells the window nothing twice.
  const std::vector<Note> want = {{uint32_t(second), kTaskRunning, 0},
                                  {uint32_t(second), kTaskRunning, 40},
                                  {uint32_t(second), kTaskRunning, 81},
                                  {uint32_t(second), kTaskRunning, 100},
                                  {uint32_t(second), kTaskDone, 0}};
  if (e.window.NotesOf(second) != want)
    std::fprintf(stderr, "notes %s\n", ToString(e.window.NotesOf(second)).c_str());
  CHECK_OR(e.window.NotesOf(second) == want, 6);
  const auto requests = answerer.Requests();
  CHECK_OR(requests.size() == 1 + c.second.size(), 7);
  CHECK_OR(ConnectionOf(requests[0]) >= 0 && Answered(requests[0]), 8);
  for (size_t i = 0; i < c.second.size(); ++i) {
    const std::string& r = requests[i + 1];
    CHECK_OR(r.find("\"target\": \"/up/b.pdf\"") != std::string::npos, 9);
    CHECK_OR((ConnectionOf(r) == ConnectionOf(requests[0])) == c.second[i].first, 10);
    CHECK_OR(Answered(r) == c.second[i].second, 11);
  }
  // The answered request carried the whole file, from its first byte.
  CHECK_OR(requests.back().find(Sha256OfFile(b)) != std::string::npos, 12);
  return 0;
}

class HttpKeptConnections : public ::testing::TestWithParam<KeptConnectionCase> {};

TEST_P(HttpKeptConnections, CarryTheNextUpload) {
  const KeptConnectionCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return UploadTwiceOnKeptConnections(c); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kept, HttpKeptConnections,
    ::testing::Values(KeptConnectionCase{"Reused", {"keepalive", "201"}, {{true, true}}},
                      // Dropped unanswered as the next request came: sent again on a new one.
                      KeptConnectionCase{"DroppedAtTheNextRequest",
                                         {"keepalive", "201", "1"},
                                         {{true, false}, {false, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hoistway_test
