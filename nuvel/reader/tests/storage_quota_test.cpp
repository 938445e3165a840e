// The storage quota in a sandboxed page folder: what is counted, what a sweep deletes and
// what it never touches.
#include "nuvel/reader/storage_quota.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <map>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The two calls of the core library the sweep makes, recorded.
struct PartStates {
  std::map<int, int> partCounts;
  std::vector<std::string> marks;
  // The core functions below capture nothing, so they find the recorder through this one static
  // pointer. Only one instance may live at a time: a second would take over the calls, and its
  // destructor would leave null behind.
  static PartStates*& Current() {
    static PartStates* c = nullptr;
    return c;
  }
  PartStates() { Current() = this; }
  ~PartStates() { Current() = nullptr; }
  static TCoreFunctions Functions() {
    TCoreFunctions f;
    // An id without an entry has 0 parts. The count() check keeps operator[] from adding an entry
    // for each id asked about.
    f.GetPaperPartCount = [](int id) {
      return Current()->partCounts.count(id) ? Current()->partCounts[id] : 0;
    };
    f.SetPartState = [](int id, int part, unsigned char state, const char* file) {
      // A mark reads "id/part=state", with " file" added when a file name is passed: paper 8, part
      // 1, state 7 and an empty name give "8/1=7".
      Current()->marks.push_back(std::to_string(id) + "/" + std::to_string(part) + "=" +
                                 std::to_string(state) + (file[0] ? " file" : ""));
      return 1;
    };
    return f;
  }
};

void WriteBytes(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the full size is on disk before a
  // sweep counts it.
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class StorageQuotaTest : public ::testing::Test {
 protected:
  StorageQuotaTest() { core_.BindFunctions(PartStates::Functions()); }

  // One round with `quotaMB`, the current paper `current`; the papers swept.
  std::vector<int32_t> Round(int32_t quotaMB, int32_t current, int64_t* bytes = nullptr) {
    TStorageQuota quota(core_,
                        {GbkPath(folder_.Path("pdf")) + "/", quotaMB, GbkPath(folder_.Path("Subscribes.dat")),
                         [current] { return current; }, [this](const std::string& l) { log_.push_back(l); }});
    std::vector<int32_t> swept;
    bool done = false;
    // The callback writes to locals of this call, so it is set before Sweep() and waited for
    // below. If the wait runs out, the expectation fails and the returned list is empty.
    quota.OnRoundDone = [&](int64_t b, const std::vector<int32_t>& s) {
      if (bytes) *bytes = b;
      swept = s;
      done = true;
    };
    quota.Sweep();
    EXPECT_TRUE(morvex::test::PollUntil([&] {
      // Pumping events while polling lets a result posted to this thread arrive.
      QCoreApplication::processEvents();
      return done;
    }));
    return swept;
  }
  fs::path Pdf(const std::string& rel) const { return folder_.Path("pdf/" + rel); }

  morvex::test::TempFolder folder_{"quota"};
  // Declared before core_, so it is destroyed after it and the bound functions have their recorder
  // as long as core_ exists.
  PartStates states_;
  TCoreProxy core_;
  std::vector<std::string> log_;
};

TEST(StorageQuotaNamesTest, OnlyPaperIdsAreFolderNames) {
  struct Case {
    const char* name;
    bool paper;
    int32_t id;
  } cases[] = {{"5", true, 5},           {"2147483647", true, INT32_MAX},
               {"2147483648", false, 0}, {"0", false, 0},
               {"05", false, 0},         {"-5", false, 0},
               {"+5", false, 0},         {" 5", false, 0},
               {"..", false, 0},         {"5a", false, 0},
               {"", false, 0},           {"99999999999", false, 0}};
  for (const Case& c : cases) {
    int32_t id = 0;
    EXPECT_EQ(PaperIdOfFolderName(c.name, &id), c.paper) << c.name;
    if (c.paper) {
      EXPECT_EQ(id, c.id);
    }
  }
}

TEST_F(StorageQuotaTest, KeepListTakesTenNumbersAndTheCurrentPaper) {
  std::string lines;
  // Id 3 is padded with spaces and still has to be read. Id 14 is on a line past the tenth, so it
  // is kept only as the current paper.
  for (int id = 1; id <= 15; ++id) lines += (id == 3 ? " 3 " : std::to_string(id)) + "\r\n";
  folder_.WriteFile("Subscribes.dat", lines);
  EXPECT_EQ(QuotaKeepList(GbkPath(folder_.Path("Subscribes.dat")), 14),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14}));
  EXPECT_EQ(QuotaKeepList(GbkPath(folder_.Path("none.dat")), 7), std::vector<int32_t>{7});
}

TEST_F(StorageQuotaTest, SweepTakesOnlyPaperFoldersOverTheQuota) {
  std::string lines;
  // Fifteen ids, of which the first ten, 101 to 110, protect their folders; 111 to 115 are listed
  // too late.
  for (int id = 101; id <= 115; ++id) lines += std::to_string(id) + "\r\n";
  folder_.WriteFile("Subscribes.dat", lines);
  for (int id = 101; id <= 115; ++id) WriteBytes(Pdf(std::to_string(id) + "/1.pdf"), 100000);
  WriteBytes(Pdf("7/1.pdf"), 300000);  // the current paper
  WriteBytes(Pdf("8/1.pdf"), 300000);
  WriteBytes(Pdf("8/2.pdf"), 300000);
  WriteBytes(Pdf("notes/a.pdf"), 100000);  // not a paper id
  WriteBytes(Pdf("top.pdf"), 100000);      // a file of the page folder itself
  WriteBytes(Pdf("9/inner/deep.pdf"), 1000);
  WriteBytes(Pdf("9/1.pdf"), 1000);
  WriteBytes(folder_.Path("elsewhere/precious.pdf"), 5000);
  fs::create_directory_symlink(folder_.Path("elsewhere"), Pdf("10"));  // a link named like a paper
  fs::create_directories(Pdf("11"));
  fs::create_directory_symlink(folder_.Path("elsewhere"), Pdf("11/link"));
  states_.partCounts = {{8, 2}, {9, 1}};
  // 2,602,000 bytes: the nested file and those outside paper folders count, while what the links
  // lead to adds 0. That is two whole MB, so a quota of 2 is not exceeded.
  const int64_t total = 15 * 100000 + 3 * 300000 + 2 * 100000 + 2000 + 0;
  int64_t bytes = 0;

  // Exactly at the quota in whole MB: nothing happens.
  EXPECT_TRUE(Round(2, 7, &bytes).empty());
  EXPECT_EQ(bytes, total);
  // A MB more than the quota (2.6 MB in folders against 1 MB).
  EXPECT_EQ(Round(1, 7, &bytes), (std::vector<int32_t>{8, 9, 11, 111, 112, 113, 114, 115}));
  // Papers 11 and 111 to 115 have no part count, so they are swept without a mark. The list spans
  // both rounds, so it also shows that the first marked nothing.
  EXPECT_EQ(states_.marks, (std::vector<std::string>{"8/1=7", "8/2=7", "9/1=7"}));
  for (int id = 101; id <= 110; ++id) EXPECT_TRUE(fs::exists(Pdf(std::to_string(id) + "/1.pdf"))) << id;
  // The sweep does not stop once the total fits: without 8, 9/1.pdf and 111, 1,901,000 bytes
  // remain, one whole MB, yet 112 to 115 go too.
  for (int id = 111; id <= 115; ++id) EXPECT_FALSE(fs::exists(Pdf(std::to_string(id)))) << id;
  EXPECT_TRUE(fs::exists(Pdf("7/1.pdf")));
  EXPECT_FALSE(fs::exists(Pdf("8")));
  EXPECT_TRUE(fs::exists(Pdf("notes/a.pdf")));
  EXPECT_TRUE(fs::exists(Pdf("top.pdf")));
  // Subfolders and links stay, and so does what a link points to.
  EXPECT_FALSE(fs::exists(Pdf("9/1.pdf")));
  EXPECT_TRUE(fs::exists(Pdf("9/inner/deep.pdf")));
  EXPECT_TRUE(fs::is_symlink(Pdf("10")));
  EXPECT_TRUE(fs::is_symlink(Pdf("11/link")));
  EXPECT_TRUE(fs::exists(folder_.Path("elsewhere/precious.pdf")));
  EXPECT_TRUE(fs::exists(folder_.Path("pdf")));
  EXPECT_EQ(log_.size(), 2u);  // 9 and 11 kept what is not a page file
}

TEST_F(StorageQuotaTest, SizesPastFourGiBCount) {
  fs::create_directories(Pdf("5"));
  const int fd = open(Pdf("5/big.pdf").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Cut to 32 bits, 5 GiB would read as 1 GiB and pass under the 4000 MB quota below; counted in
  // full it is over 4000 and under 6000.
  ASSERT_EQ(ftruncate(fd, int64_t(5) << 30), 0);  // sparse: 5 GiB without the disk
  close(fd);
  int64_t bytes = 0;
  EXPECT_EQ(Round(6000, -1, &bytes), std::vector<int32_t>{});
  EXPECT_EQ(bytes, int64_t(5) << 30);
  EXPECT_EQ(Round(4000, -1, &bytes), std::vector<int32_t>{5});
  EXPECT_FALSE(fs::exists(Pdf("5")));
}

TEST_F(StorageQuotaTest, MissingFolderIsNothing) {
  // Starts at -1, so the 0 below must come from the finished round.
  int64_t bytes = -1;
  EXPECT_TRUE(Round(50, 1, &bytes).empty());
  EXPECT_EQ(bytes, 0);
}

}  // namespace
