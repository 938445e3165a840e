// The paper list: navigation, properties, setters and the local paper files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "IMCommon/Utility.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "testing/temp_folder.h"

using namespace keelson;
using morvex::test::TempFolder;

namespace {

// Exercises CPaperList through its public calls: moving between parts and papers, copying
// properties into the caller's buffer, sorting, and reading and writing files in a temporary
// folder. Tests add papers with the Paper helper, change the stored paper through the reference it
// returns, and then ask the list. The queue is a real one, so a loaded paper list can be followed
// into the downloads it starts. SetUp clears the sort map, which is shared by all lists and would
// carry one test's order into the next.
class PaperListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSortMap();
    queue_.SetPaperList(&list_);
    list_.SetFolder(morvex::test::GbkPath(folder_.Root()) + "/");  // as the reader stores it
  }
  // A paper with parts 1..n in `state`, of type 1.
  CPaper& Paper(int id, int parts, uint8_t state = kPartListed, uint32_t order = 1,
                const char* date = "2008-03-05") {
    // The names are made to be checked later: part 2 of paper 1 has the URL "u1-2" and the file
    // "f2". The returned reference is the list's own paper, valid while the paper stays listed.
    list_.AddPaper(id, ("P" + std::to_string(id)).c_str(), date, 1, static_cast<int>(order));
    CPaper& p = *list_.FindCurrent(id);
    for (int i = 1; i <= parts; ++i)
      p.AddPart(i, state, "u" + std::to_string(id) + "-" + std::to_string(i), "f" + std::to_string(i), "");
    // With the head count equal to the parts added, the paper counts as complete; a test raises it
    // to get an incomplete one.
    p.headPartCount = static_cast<uint16_t>(parts);
    return p;
  }

  TempFolder folder_{"keelson-list"};
  CURLQuene queue_;
  CPaperList list_{&queue_};
};

// One GetNextPart call and its expected results; `next` is 1 for forward, 0 for back. An output of
// -99 means the call left it untouched, while -1 was written.
struct Step {
  const char* name;
  int paper, part, next;
  int state, outPaper, outPart;
};

}  // namespace

TEST_F(PaperListTest, NextAndPreviousPart) {
  Paper(1, 2, kPartDone);
  // Two parts are known out of three, so going forward from part 2 stays at paper 2 with
  // kPartUnknown instead of moving on to paper 4. Going back from part 1 leads to the head of
  // paper 1, not to its last part.
  Paper(2, 2).headPartCount = 3;  // one part not yet listed
  Paper(3, 1, kPartListed, kSkippedOrder);
  Paper(4, 2);
  const Step steps[] = {
      {"first shown paper, forward", -1, 9, 1, kPartDone, 1, 1},
      {"first shown paper, back gives its last part", -1, 9, 0, kPartDone, 1, 2},
      {"inside a paper", 1, 1, 1, kPartDone, 1, 2},
      {"past the known parts of an incomplete paper", 2, 2, 1, kPartUnknown, 2, -99},
      {"complete paper to the next shown one, skipping 9999", 4, 2, 1, kPartEnd, -1, -99},
      {"back from a paper's first part to a downloaded head", 2, 1, 0, kPartDone, 1, 1},
      {"back from the first paper's first part", 1, 1, 0, kPartNone, -1, -99},
      {"unknown part counts after the last", 4, 77, 0, kPartListed, 4, 2},
      {"unknown paper", 99, 1, 1, kPartEnd, -99, -99},
  };
  for (const auto& s : steps) {
    int outPaper = -99, outPart = -99;
    char file[256] = {}, url[1024] = {};
    EXPECT_EQ(list_.GetNextPart(s.paper, s.part, &outPaper, &outPart, file, url, s.next), s.state) << s.name;
    EXPECT_EQ(outPaper, s.outPaper) << s.name;
    EXPECT_EQ(outPart, s.outPart) << s.name;
  }
  // A downloaded part comes with its file.
  int p = 0, q = 0;
  char file[256] = {}, url[1024] = {};
  list_.GetNextPart(1, 1, &p, &q, file, url, 1);
  EXPECT_STREQ(file, "f2");
  EXPECT_STREQ(url, "u1-2");
}

// Going back over papers looks for a downloaded head and passes the others. Going forward takes
// the next paper whatever the state of its head.
TEST_F(PaperListTest, PaperHeadsBackPastHeadsNotDownloaded) {
  Paper(1, 1, kPartListed);
  Paper(2, 1, kPartListed);
  Paper(3, 1, kPartListed);
  int outPaper = 0, outPart = 0;
  // No head on the way is downloaded and the first paper's is not either: nothing to pair.
  EXPECT_EQ(list_.GetNextPapersHead(3, &outPaper, &outPart, nullptr, nullptr, 0), kPartUnknown);
  EXPECT_EQ(outPaper, -1);
  EXPECT_EQ(list_.GetNextPart(3, 1, &outPaper, &outPart, nullptr, nullptr, 0), kPartNone);
  EXPECT_EQ(outPaper, -1);

  // Now the search back from 3 passes paper 2, whose head is only listed, and stops at paper 1.
  list_.SetPartState(1, 1, kPartDone, "c:\\p\\1.pdf");
  EXPECT_EQ(list_.GetNextPapersHead(3, &outPaper, &outPart, nullptr, nullptr, 0), kPartDone);
  EXPECT_EQ(outPaper, 1);
  EXPECT_EQ(outPart, 1);
  EXPECT_EQ(list_.GetNextPapersHead(2, &outPaper, &outPart, nullptr, nullptr, 1), kPartListed);
  EXPECT_EQ(outPaper, 3);
  EXPECT_EQ(list_.GetNextPapersHead(3, &outPaper, &outPart, nullptr, nullptr, 1), kPartEnd);
}

TEST_F(PaperListTest, PastIssueNavigation) {
  Paper(1, 1);
  auto issue = std::make_shared<CPaper>();
  issue->id = 50001;
  issue->ownerId = 1;
  // resize leaves both parts in state 0, which is what the calls below return for them. Past the
  // last part the answer is kPartNone: navigation does not run on into the current papers.
  issue->parts.resize(2);
  issue->parts[0].id = 1;
  issue->parts[1].id = 2;
  list_.FindCurrent(1)->history.push_back(issue);
  int outPaper = 0, outPart = 0;
  EXPECT_EQ(list_.GetNextPart(50001, -1, &outPaper, &outPart, nullptr, nullptr, 1), 0);
  EXPECT_EQ(outPart, 1);
  EXPECT_EQ(outPaper, 50001);
  EXPECT_EQ(list_.GetNextPart(50001, 2, &outPaper, &outPart, nullptr, nullptr, 1), kPartNone);
  EXPECT_EQ(outPaper, -1);
  EXPECT_EQ(list_.GetPartState(50001, 2), 0);
  EXPECT_EQ(list_.GetPartState(50002, 1), kPartUnknown);
}

// Index -1 means the last entry, and an unknown id counts as standing after the last: part 99 of a
// three-part paper has index 3, and the part before it is 3. Other misses give -1, or 0 from
// GetPaperAndPartIDByIndex.
TEST_F(PaperListTest, Getters) {
  EXPECT_EQ(list_.GetPaperIDByIndex(0), -1);
  Paper(5, 3);
  Paper(6, 0);
  EXPECT_EQ(list_.GetPaperIDByIndex(-1), 6);
  EXPECT_EQ(list_.GetPaperIDByIndex(2), -1);
  EXPECT_EQ(list_.GetPaperPartIndex(5, 99), 3);
  EXPECT_EQ(list_.GetPrePaperID(99), 6);
  EXPECT_EQ(list_.GetPrePaperID(5), -1);
  EXPECT_EQ(list_.GetPrePartID(5, 99), 3);
  EXPECT_EQ(list_.GetPartIDByIndex(5, -1), 3);
  EXPECT_EQ(list_.GetPartIDByIndex(6, 0), -1);
  EXPECT_EQ(list_.GetPartState(99, 1), kPartUnknown);
  EXPECT_EQ(list_.GetPartState(5, -1), kPartListed);
  int paper = 0, part = 0;
  // Paper 6 has no parts, yet the call succeeds and reports part -1.
  EXPECT_EQ(list_.GetPaperAndPartIDByIndex(&paper, &part, -1, 0), 1);
  EXPECT_EQ(paper, 6);
  EXPECT_EQ(part, -1);
  EXPECT_EQ(list_.GetPaperAndPartIDByIndex(&paper, &part, 2, 0), 0);
}

TEST_F(PaperListTest, PropertiesHonourTheLength) {
  CPaper& p = Paper(7, 2);
  p.texts[10] = "0123456789";
  p.trial = 1;
  struct Case {
    // `len` goes in as the buffer's size and comes back as the length written. Property 1 keeps
    // one byte back (5 gives four characters), while the date fills the whole size (4 gives
    // "2008"). An unknown property fails and leaves `len` alone.
    int property;
    unsigned len;
    int result;
    const char* text;
    unsigned outLen;
  } cases[] = {
      {1, 5, 1, "0123", 4},          // four characters, no terminator
      {1, 0, 1, "", 0},              // nothing fits
      {2, 1, 1, "1", 1},             // "1" and no room for the terminator
      {2, 2, 1, "1", 1},             // with its terminator
      {4, 4, 1, "2008", 4},          // the date, cut to len
      {4, 11, 1, "2008-03-05", 10},  // with its terminator
      {6, 8, 1, "-1", 2},
      {8, 1, 1, "1", 1},
      {8, 0, 0, "", 0},
      {15, 10, 0, "", 10},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The filler makes a write at buf[len] visible; the buffer is larger than the longest `len`
    // tried.
    std::memset(buf, '#', sizeof buf);
    unsigned len = c.len;
    EXPECT_EQ(list_.GetPaperProperty(7, c.property, buf, &len), c.result) << c.property << "/" << c.len;
    EXPECT_EQ(len, c.outLen) << c.property << "/" << c.len;
    if (c.result == 1) {
      EXPECT_EQ(std::string(buf, len), c.text) << c.property << "/" << c.len;
    }
    EXPECT_EQ(buf[c.len], '#') << "wrote past len " << c.property << "/" << c.len;
  }
  // A number is not cut the way a text is: 12345 does not fit in 3 bytes, so the call fails and
  // `len` becomes 0.
  p.parts[0].id = 12345;
  char buf[8] = {};
  unsigned len = 3;
  EXPECT_EQ(list_.GetPaperProperty(7, 2, buf, &len), 0);
  EXPECT_EQ(len, 0u);

  // Part 2 has the relative URL "u7-2"; it comes back behind the prefix, and 8 bytes hold just the
  // first seven characters.
  p.texts[6] = "http://h/";
  len = sizeof buf;
  EXPECT_EQ(list_.GetPaperPartProperty(7, 2, 2, buf, &len), 1);
  EXPECT_EQ(std::string(buf, len), "http://");
  len = sizeof buf;
  // Property 4 answers for an unknown part too, since it gives the paper's partListState.
  EXPECT_EQ(list_.GetPaperPartProperty(7, 99, 4, buf, &len), 1);
  EXPECT_STREQ(buf, "0");
  p.partListState = 2;
  len = sizeof buf;
  list_.GetPaperPartProperty(7, 99, 4, buf, &len);
  EXPECT_STREQ(buf, "2");
}

TEST_F(PaperListTest, ContentProviderFromTheListsRecordUntilAPartListBringsItsOwn) {
  CPaper& p = Paper(7, 1);
  struct Case {
    const char* t7;
    const char* t12;
    const char* shown;
  } cases[] = {{"List Press", "", "List Press"}, {"List Press", "Part Press", "Part Press"}, {"", "", ""}};
  // texts[12] wins when it is not empty, otherwise texts[7] is shown. With both empty the call
  // still succeeds.
  for (const Case& c : cases) {
    p.texts[7] = c.t7;
    p.texts[12] = c.t12;
    char buf[32] = {};
    unsigned len = sizeof buf;
    EXPECT_EQ(list_.GetPaperProperty(7, 7, buf, &len), 1);
    EXPECT_EQ(std::string(buf, len), c.shown) << c.t7 << "/" << c.t12;
  }
}

TEST_F(PaperListTest, AddPaperAddPartAndSort) {
  EXPECT_EQ(list_.AddPaper(3, "old", "2008-03-04", 1, 5), 1);
  // 0 means the paper was already listed. Its name and date are replaced, but order -1 keeps the
  // old 5.
  EXPECT_EQ(list_.AddPaper(3, "new", "2008-03-05", 1, -1), 0);
  EXPECT_EQ(list_.FindCurrent(3)->texts[0], "new");
  EXPECT_EQ(list_.FindCurrent(3)->order, 5u);
  EXPECT_EQ(list_.AddPart(3, 1, "2008-03-04", kPartDone, "x"), 0);  // another day
  EXPECT_EQ(list_.AddPart(3, 2, "2008-03-05", kPartDone, "x"), 1);
  EXPECT_EQ(list_.AddPart(3, 2, "2008-03-05", kPartListed, "y"), 1);
  EXPECT_EQ(list_.GetPartState(3, 2), kPartDone);  // keeps the higher state

  list_.AddPaper(1, "a", nullptr, 2, 1);
  list_.AddPaper(2, "b", nullptr, 1, 9);
  // Paper 2 is named twice, with 1 and then 7. Its sort index of 7 still puts it ahead of paper 3,
  // which has no pair, although its order 9 is above 3's order 5. Paper 1 comes last because of
  // its type.
  unsigned ids[] = {2, 2};
  unsigned orders[] = {1, 7};
  list_.SetSort(ids, orders, 2);
  EXPECT_EQ(list_.FindCurrent(2)->sortIndex, 7u);  // the listed paper takes each pair
  uint32_t mapped = 0;
  ASSERT_TRUE(LookupSortIndex(2, mapped));
  EXPECT_EQ(mapped, 1u);  // the map keeps the first
  // Type, then sort index, then order.
  EXPECT_EQ(list_.GetPaperIDByIndex(0), 2);
  EXPECT_EQ(list_.GetPaperIDByIndex(1), 3);
  EXPECT_EQ(list_.GetPaperIDByIndex(2), 1);
}

TEST(ClientSort, Tokens) {
  // "0", "x" and the 260-digit token are skipped without using up a position, so 12, 7 and 9 get
  // 1, 2 and 3.
  const std::string longToken(260, '5');
  const auto pairs = ParseClientSort("12 0 x\n7\t" + longToken + " 9");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<unsigned, unsigned>{12, 1}));
  EXPECT_EQ(pairs[1], (std::pair<unsigned, unsigned>{7, 2}));
  EXPECT_EQ(pairs[2], (std::pair<unsigned, unsigned>{9, 3}));
  std::string many;
  for (int i = 1; i <= 600; ++i) many += std::to_string(i) + " ";
  EXPECT_EQ(ParseClientSort(many).size(), 512u);
}

TEST_F(PaperListTest, IndexFileReadBackByTheReadersRule) {
  CPaper& p = Paper(1, 2);
  // A comma or line break in the name would spoil the split below. In the file the comma is a
  // two-byte GBK character, and CR and LF are a blank each.
  p.texts[0] = "A,B\r\nC";
  list_.SetPartState(1, 2, kPartDone, "c:\\p\\1\\(2)x.pdf");
  Paper(2, 1);
  const std::string text = folder_.ReadFile("indexs.dat");
  // The literal is split after \xAC because the B that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(text,
            "200803051,A\xA3\xAC"
            "B  C,c:\\p\\1\\(2)x.pdf\r\n");
  // The reader's split: at the first two commas.
  const size_t first = text.find(','), second = text.find(',', first + 1);
  // The 3 covers the comma itself and the closing CR LF.
  EXPECT_EQ(text.substr(second + 1, text.size() - second - 3), "c:\\p\\1\\(2)x.pdf");
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("indexs.dat.new")));
}

namespace {

// A paper-list file as the operator's tools write it.
struct FilePart {
  uint32_t id;
  std::string url, second, change;
};
// Builds one record, little-endian, with its total length in front; the total counts its own four
// bytes, hence size + 4.
std::string Record(uint32_t id, const std::string& name, double date, const std::vector<FilePart>& parts,
                   uint16_t head = 0) {
  std::string r;
  plat::AppendLE32(r, id);
  plat::AppendLE16(r, head);
  // The date's bits go out as two 32-bit halves, low half first.
  uint64_t bits;
  std::memcpy(&bits, &date, 8);
  plat::AppendLE32(r, static_cast<uint32_t>(bits));
  plat::AppendLE32(r, static_cast<uint32_t>(bits >> 32));
  plat::AppendLE32(r, 3);  // order
  plat::AppendLE32(r, static_cast<uint32_t>(name.size()));
  r += name;
  r += '\1';
  plat::AppendLE32(r, static_cast<uint32_t>(parts.size()));
  for (const auto& p : parts) {
    // `url` and `second` have 32-bit lengths, `change` a 16-bit one.
    plat::AppendLE32(r, p.id);
    plat::AppendLE32(r, static_cast<uint32_t>(p.url.size()));
    r += p.url;
    plat::AppendLE32(r, static_cast<uint32_t>(p.second.size()));
    r += p.second;
    plat::AppendLE16(r, static_cast<uint16_t>(p.change.size()));
    r += p.change;
  }
  std::string out;
  plat::AppendLE32(out, static_cast<uint32_t>(r.size() + 4));
  return out + r;
}
std::string File(const std::vector<std::string>& records) {
  std::string out;
  plat::AppendLE32(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) out += r;
  return out;
}

}  // namespace

TEST_F(PaperListTest, PaperListFileMerges) {
  Paper(1, 2, kPartDone);  // same day: kept and merged
  Paper(2, 1);             // not in the file: removed
  const double day = DateFromText("2008-03-05");
  const std::string longName(300, 'N');
  // Part 1 is not in the file but stays. Part 2 takes the new URL and remains downloaded, and part
  // 3 is new. Paper 9 also has an unfetched part, but only the first paper feeds the queue, so the
  // count is 1.
  folder_.WriteFile("list.bin", File({Record(1, "One", day, {{2, "u2new", "s2", ""}, {3, "u3", "", "c3"}}),
                                      Record(9, longName, day, {{1, "u9", "", ""}}, 4)}));
  list_.LoadFromFtpURL(morvex::test::GbkPath(folder_.Path("list.bin")).c_str());
  ASSERT_EQ(list_.GetPaperCount(), 2);
  const CPaper& one = *list_.FindCurrent(1);
  EXPECT_EQ(one.texts[0], "One");
  ASSERT_EQ(one.parts.size(), 3u);
  EXPECT_EQ(one.parts[1].url, "u2new");
  EXPECT_EQ(one.parts[1].state, kPartDone);
  const CPaper& nine = *list_.FindCurrent(9);
  EXPECT_EQ(nine.texts[0], longName.substr(0, 255));
  EXPECT_EQ(nine.headPartCount, 4);
  EXPECT_EQ(nine.parts[0].url, "u9");
  // The first paper's parts not yet fetched are queued.
  EXPECT_EQ(queue_.CurrentPaper(), 1);
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(one.parts[2].state, kPartQueued);
}

TEST_F(PaperListTest, BrokenOrMissingPaperListFileChangesNothing) {
  Paper(1, 1, kPartDone);
  const double day = DateFromText("2008-03-05");
  const std::string good = Record(5, "Five", day, {{1, "u", "", ""}});
  std::string lengthPastRecord = good;
  // Skips the total (4), id (4), head count (2), date (8) and order (4) to reach the low byte of
  // the name's length at offset 22. It turns 4 into 127, more than the 50-byte record holds.
  lengthPastRecord[4 + 4 + 2 + 8 + 4] = '\x7F';  // the name's length
  std::string totalPastFile = good;
  totalPastFile[0] = '\x7F';
  std::string longUrl = Record(5, "Five", day, {{1, std::string(1024, 'u'), "", ""}});
  const std::pair<const char*, std::string> files[] = {
      {"short count", std::string("\1\0", 2)},
      {"more records than present", File({good}).replace(0, 1, "\2")},
      {"name length past the record", File({lengthPastRecord})},
      {"total past the file", File({totalPastFile})},
      {"URL over 1023 bytes", File({longUrl})},
      {"record cut short", File({good}).substr(0, 30)},
  };
  // Each file must be refused as a whole: a partial load would add paper 5 or remove paper 1,
  // which none of the files lists.
  for (const auto& [name, bytes] : files) {
    folder_.WriteFile("bad.bin", bytes);
    list_.LoadFromFtpURL(morvex::test::GbkPath(folder_.Path("bad.bin")).c_str());
    EXPECT_EQ(list_.GetPaperCount(), 1) << name;
    EXPECT_EQ(list_.GetPaperIDByIndex(0), 1) << name;
  }
  list_.LoadFromFtpURL(morvex::test::GbkPath(folder_.Path("missing.bin")).c_str());
  EXPECT_EQ(list_.GetPaperCount(), 1);
}

// The name's date line, kept from one paper to the next while their dates agree; a date out of
// range gives today's and must not stand in for the next paper's.
TEST_F(PaperListTest, NameDatesAcrossPapersOfSameAndOtherDates) {
  plat::SYSTEMTIME now{};
  plat::GetLocalTime(&now);
  char today[32];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d\n", now.wYear, now.wMonth, now.wDay);
  struct Case {
    // Dates are day numbers: 39512 is 2008-03-05, and the fraction in 39513.75 does not change the
    // day. Paper 4, out of range, stands between two papers of the same date, so a wrongly kept
    // line would show at paper 9.
    int id;
    double date;
    std::string expected;
  } cases[] = {
      {1, 39512.0, "2008-03-05\n"},   {2, 39512.0, "2008-03-05\n"},
      {3, 39513.75, "2008-03-06\n"},  {4, 1e9, today},
      {9, 39513.75, "2008-03-06\n"},  {5, 39512.0, "2008-03-05\n"},
      {6, 2958465.0, "9999-12-31\n"}, {7, -1e9, today},
      {8, 2958465.0, "9999-12-31\n"},
  };
  for (const Case& c : cases) {
    list_.AddPaper(c.id, ("N" + std::to_string(c.id)).c_str(), nullptr, 1, 1);
    // Set directly, because AddPaper takes the date as text and could not bring these fractions
    // and out-of-range values.
    list_.FindCurrent(c.id)->issueDate = c.date;
  }
  // The second round starts with the date line left by paper 8, so paper 1 must replace 9999-12-31
  // with its own.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      int id = 0, type = 0;
      char name[256] = {}, date[256] = {};
      ASSERT_EQ(list_.NameOf(c.id, &id, name, date, &type), 1);
      EXPECT_EQ(date, c.expected) << c.id;
      EXPECT_EQ(std::string(name), "N" + std::to_string(c.id));
    }
}
