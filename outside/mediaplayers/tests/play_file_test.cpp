// The play-file guard alone, and libmpv playing the engine's play file through it while a writer
// fills it in the engine's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "outside/mediaplayers/mpv_backend.h"
#include "outside/mediaplayers/tests/media_fixtures.h"
#include "outside/mediaplayers/tests/play_file_writer.h"
#include "outside/mediaplayers/vod_file_reader.h"
#include "platform/message.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace mediaplayers {
namespace {

namespace fs = std::filesystem;
using morvex::test::PollUntil;
using test::Media;
using test::PlayFileWriter;

// A file of `size` bytes with data only in the ranges written.
struct SparseFile {
  morvex::test::TempFolder dir{"play-file"};
  fs::path path = dir.Path("rivlovod3gp.3gp");
  int fd;
  explicit SparseFile(off_t size) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
  }
  ~SparseFile() { ::close(fd); }
  void Fill(off_t at, std::size_t n, char byte) {
    std::string bytes(n, byte);
    EXPECT_EQ(pwrite(fd, bytes.data(), n, at), ssize_t(n));
  }
};

constexpr off_t kPage = 4096;

// A read on its own thread, with what it returned.
struct PendingRead {
  std::string buf;
  std::future<int64_t> result;
  PendingRead(CVodFileReader& reader, std::size_t n) : buf(n, '?') {
    result = std::async(std::launch::async, [&reader, this] { return reader.Read(buf.data(), buf.size()); });
  }
  bool Done() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

TEST(PlayFileGuard, ReadsStopAtHolesAndWaitUntilTheWriterFillsThem) {
  SparseFile file(8 << 20);
  file.Fill(0, 2 * kPage, 'a');
  CVodFileReader reader;
  ASSERT_TRUE(reader.Open(file.path.string()));
  ASSERT_TRUE(reader.Guarded());
  EXPECT_EQ(reader.Size(), 8 << 20);
  std::string buf(5 * kPage, '?');
  // Only the written bytes come back, never the zeros behind them.
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), 2 * kPage);
  EXPECT_EQ(buf.substr(0, 2 * kPage), std::string(2 * kPage, 'a'));
  PendingRead waiting(reader, kPage);
  ASSERT_TRUE(PollUntil([&] { return reader.Waits() > 0; }));
  EXPECT_FALSE(waiting.Done());
  file.Fill(2 * kPage, kPage, 'b');
  EXPECT_EQ(waiting.result.get(), kPage);
  EXPECT_EQ(waiting.buf, std::string(kPage, 'b'));
}

TEST(PlayFileGuard, AWaitEndsForACancelOrAPendingSeekButNotForAnIdleSeek) {
  SparseFile file(8 << 20);
  file.Fill(0, kPage, 'a');
  file.Fill(4 * kPage, kPage, 'c');
  CVodFileReader reader;
  ASSERT_TRUE(reader.Open(file.path.string()));
  // Nothing waits yet: an interrupt now must not fail a later read of written bytes.
  reader.InterruptForSeek();
  std::string buf(kPage, '?');
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), kPage);
  {
    PendingRead waiting(reader, kPage);
    ASSERT_TRUE(PollUntil([&] { return reader.Waits() == 1; }));
    reader.InterruptForSeek();
    EXPECT_EQ(waiting.result.get(), -1);
  }
  // The player seeks to where data is, and reads on.
  EXPECT_EQ(reader.Seek(4 * kPage), 4 * kPage);
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), kPage);
  EXPECT_EQ(buf, std::string(kPage, 'c'));
  PendingRead waiting(reader, kPage);
  ASSERT_TRUE(PollUntil([&] { return reader.Waits() == 2; }));
  reader.Cancel();
  EXPECT_EQ(waiting.result.get(), -1);
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), -1);
}

TEST(PlayFileGuard, TheLastMegabyteReadsAsZerosOnlyUntilTheMediaIsLoaded) {
  const off_t size = 4 << 20;
  SparseFile file(size);
  file.Fill(size - kPage, kPage, 't');  // a trailing tag already written
  CVodFileReader reader;
  ASSERT_TRUE(reader.Open(file.path.string()));
  std::string buf(3 * kPage, '?');
  // Read on into it from before, the hole is waited for.
  ASSERT_EQ(reader.Seek(size - (1 << 20) - kPage), size - (1 << 20) - kPage);
  {
    PendingRead waiting(reader, kPage);
    ASSERT_TRUE(PollUntil([&] { return reader.Waits() > 0; }));
    reader.InterruptForSeek();
    EXPECT_EQ(waiting.result.get(), -1);
  }
  // A seek there (a trailing-tag lookup) reads zeros up to the written tail.
  ASSERT_EQ(reader.Seek(size - 3 * kPage), size - 3 * kPage);
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), 2 * kPage);
  EXPECT_EQ(buf.substr(0, 2 * kPage), std::string(2 * kPage, '\0'));
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), kPage);
  EXPECT_EQ(buf.substr(0, kPage), std::string(kPage, 't'));
  EXPECT_EQ(reader.Read(buf.data(), buf.size()), 0);
  // Loaded: the same hole is waited for like any other.
  reader.SetLoaded(true);
  const uint64_t waitsBefore = reader.Waits();
  ASSERT_EQ(reader.Seek(size - 3 * kPage), size - 3 * kPage);
  PendingRead waiting(reader, kPage);
  ASSERT_TRUE(PollUntil([&] { return reader.Waits() > waitsBefore; }));
  file.Fill(size - 3 * kPage, kPage, 'm');
  EXPECT_EQ(waiting.result.get(), kPage);
  EXPECT_EQ(waiting.buf, std::string(kPage, 'm'));
}

// Runs the calling thread's messages (the backend's events) until `done`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return PollUntil(
      [&] {
        plat::MSG m;
        while (plat::PeekMessage(&m, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&m);
        return done();
      },
      limit, std::chrono::milliseconds(2));
}

MpvOptions NullOutputs() {
  MpvOptions o;
  o.videoOutput = "null";
  o.audioOutput = "null";
  o.untimed = true;
  return o;
}

struct PlayFileCase {
  const char* media;
  const char* playFile;
};

class PlayFileThroughMpv : public ::testing::TestWithParam<PlayFileCase> {};

TEST_P(PlayFileThroughMpv, PlaysWhileWrittenInTheEnginesOrderWithoutAWarning) {
  morvex::test::TempFolder dir("vod");
  const fs::path play = dir.Path(GetParam().playFile);
  PlayFileWriter writer(Media() / GetParam().media, play);
  writer.WriteHeadAndIndex();
  CMpvBackend backend(NullOutputs());
  ASSERT_TRUE(backend.Ready());
  backend.Load(play.string(), true);
  backend.Play();
  ASSERT_TRUE(PumpUntil([&] { return backend.Loaded() && backend.Duration() > 0; }));
  EXPECT_NEAR(backend.Duration(), 12, 0.5);
  // The writer goes on a piece at a time while the player catches up with it.
  while (!writer.Done()) {
    ASSERT_TRUE(PumpUntil([&] { return backend.PlayFileWaits() > 0 || backend.Ended(); }));
    writer.Write(1);
  }
  ASSERT_TRUE(PumpUntil([&] { return backend.Ended(); }));
  EXPECT_GT(backend.PlayFileWaits(), 0u);
  EXPECT_EQ(backend.Warnings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayFileThroughMpv,
                         ::testing::Values(PlayFileCase{"clip.mp4", "rivlovod3gp.3gp"},
                                           PlayFileCase{"clip.wmv", "rivlovodwmv.wmv"}),
                         [](const auto& info) { return std::string(info.param.playFile).substr(8, 3); });

TEST(PlayFileThroughMpvSeek, ASeekIntoTheUnwrittenPartEndsOnceItIsWrittenAndCloseEndsAWait) {
  morvex::test::TempFolder dir("vod");
  const fs::path play = dir.Path("rivlovod3gp.3gp");
  PlayFileWriter writer(Media() / "clip.mp4", play);
  writer.WriteHeadAndIndex();
  auto backend = std::make_unique<CMpvBackend>(NullOutputs());
  backend->Load(play.string(), true);
  ASSERT_TRUE(PumpUntil([&] { return backend->Loaded() && backend->Duration() > 0; }));
  backend->Seek(9);
  backend->Play();
  ASSERT_TRUE(PumpUntil([&] { return backend->PlayFileWaits() > 0; }));
  writer.Write();
  ASSERT_TRUE(PumpUntil([&] { return backend->Position() > 9.2; }));
  EXPECT_EQ(backend->Warnings(), 0);

  // A play file that stays unwritten past its head and index: closing the player while it waits
  // ends.
  const fs::path next = dir.Path("rivlovodmov.mov");
  PlayFileWriter stalled(Media() / "clip640x360.mp4", next);
  stalled.WriteHeadAndIndex();
  backend = std::make_unique<CMpvBackend>(NullOutputs());
  backend->Load(next.string(), true);
  backend->Play();
  ASSERT_TRUE(PumpUntil([&] { return backend->PlayFileWaits() > 0; }));
  backend.reset();
}

}  // namespace
}  // namespace mediaplayers
