// The copies of added torrents in the Data folder: one key per torrent, also when several torrents
// of one name are added at the same moment, and a copy that cannot be made is said to be so.
#include "hawser/metainfo_copy.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/tests/test_folder.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

namespace fs = std::filesystem;

class MetainfoCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.UseAsEngineFolder(); }
  // A source torrent of its own bytes (not parsed here: any bytes of a metainfo's size).
  std::string Source(const std::string& name, const std::string& bytes) {
    dir_.Write("src/" + name, bytes);
    return dir_.Path("src/" + name);
  }
  test::TestFolder dir_;
};

TEST_F(MetainfoCopyTest, AddsOfOneNameAtOnceEachGetACopyOfTheirOwn) {
  constexpr int kAdds = 8;
  std::vector<std::string> sources;
  for (int i = 0; i < kAdds; ++i)
    sources.push_back(
        Source("t" + std::to_string(i) + ".torrent", "d4:infod4:name" + std::to_string(i) + "ee"));
  // The same torrent twice shares its copy.
  sources.push_back(sources.front());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_.Path("Data"));
    fs::create_directories(dir_.Path("Data"));
    std::vector<MetainfoCopy> kept(sources.size());
    std::barrier start(static_cast<std::ptrdiff_t>(sources.size()));
    std::vector<std::thread> adds;
    for (size_t i = 0; i < sources.size(); ++i)
      adds.emplace_back([&, i] {
        start.arrive_and_wait();
        kept[i] = KeepMetainfoCopy(test::StoredPath(sources[i]), "film");
      });
    for (auto& t : adds) t.join();
    std::set<std::string> keys;
    for (int i = 0; i < kAdds; ++i) {
      ASSERT_EQ(kept[i].fault, MetainfoCopyFault::None);
      keys.insert(kept[i].key);
      EXPECT_EQ(dir_.Read("Data/" + kept[i].key + ".get"), morvex::test::ReadWholeFile(sources[i]))
          << kept[i].key;
    }
    EXPECT_EQ(keys.size(), size_t(kAdds));
    EXPECT_EQ(kept.back().key, kept.front().key);
    // Nothing but the copies is left in the Data folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_.Path("Data"))) files += e.path().extension() == ".get";
    EXPECT_EQ(files, size_t(std::distance(fs::directory_iterator(dir_.Path("Data")), {})));
    EXPECT_EQ(files, size_t(kAdds));
  }
}

TEST_F(MetainfoCopyTest, ACopyThatCannotBeKeptSaysWhy) {
  const std::string torrent = Source("film.torrent", "d4:infod4:name1:aee");
  // Every key of the name holds another torrent.
  dir_.Write("Data/film.get", "other");
  for (int n = 2; n <= 99; ++n) dir_.Write("Data/film (" + std::to_string(n) + ").get", "other");
  const MetainfoCopy full = KeepMetainfoCopy(test::StoredPath(torrent), "film");
  EXPECT_EQ(full.fault, MetainfoCopyFault::NoFreeKey);
  EXPECT_TRUE(full.key.empty());
  // A source that is not there, or is no plain file.
  for (const std::string& source : {dir_.Path("src/missing.torrent"), dir_.Path("src")}) {
    const MetainfoCopy unreadable = KeepMetainfoCopy(test::StoredPath(source), "other");
    EXPECT_EQ(unreadable.fault, MetainfoCopyFault::Unreadable) << source;
    EXPECT_FALSE(fs::exists(dir_.Path("Data/other.get")));
  }
  // A Data folder that takes no file: the add must not go on without its copy.
  dir_.Write("blocked", "a file where the folder should be");
  Engine().dataFolder = dir_.Stored("blocked") + "/Data/";
  const MetainfoCopy unwritten = KeepMetainfoCopy(test::StoredPath(torrent), "film");
  EXPECT_EQ(unwritten.fault, MetainfoCopyFault::NotWritten);
  EXPECT_TRUE(unwritten.key.empty());
}

// Scratch files of copies are left behind when an engine ends mid-copy: the next add removes them,
// but not the one an add in another process is writing at that moment.
TEST_F(MetainfoCopyTest, ScratchFilesOfAnEndedEngineAreRemoved) {
  dir_.Write("Data/.metainfo-a1B2c3", "left an hour ago");
  dir_.Write("Data/.metainfo-d4E5f6", "being written now");
  dir_.Write("Data/.metainfo-notes.txt", "not a scratch copy");
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir_.Path("Data/.metainfo-a1B2c3"), hourAgo);
  fs::last_write_time(dir_.Path("Data/.metainfo-notes.txt"), hourAgo);
  const MetainfoCopy kept =
      KeepMetainfoCopy(test::StoredPath(Source("film.torrent", "d4:infod4:name1:aee")), "film");
  EXPECT_EQ(kept.fault, MetainfoCopyFault::None);
  EXPECT_FALSE(fs::exists(dir_.Path("Data/.metainfo-a1B2c3")));
  EXPECT_TRUE(fs::exists(dir_.Path("Data/.metainfo-d4E5f6")));
  EXPECT_TRUE(fs::exists(dir_.Path("Data/.metainfo-notes.txt")));
}

}  // namespace
}  // namespace hawser
