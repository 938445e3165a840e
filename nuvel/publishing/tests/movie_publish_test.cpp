// Video publish files from the generator (values unescaped and escaped), what the editor makes of
// their fields, type lists, share names, the advert batch's room, and the type catalogue.
#include "nuvel/publishing/movie_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "nuvel/publishing/movie_types.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

using namespace publishing;

namespace {

// The generator runs on the first call and the folder is shared by the tests that follow. It is
// created with new and not deleted, so it stays usable until the program ends and its destructor
// never runs.
const morvex::test::TempFolder& Fixtures() {
  static morvex::test::TempFolder* folder = [] {
    auto* f = new morvex::test::TempFolder("movie-fixtures");
    const auto r = morvex::test::RunCommand(
        {"python3", morvex::test::SourcePath("testing/publish_fixtures.py").string(), f->Root().string()});
    // The lambda has to return a pointer, so ASSERT_EQ, which returns nothing, cannot stand here.
    // After a failed generator run the tests go on and fail on their own loads.
    EXPECT_EQ(r.exitCode, 0);
    return f;
  }();
  return *folder;
}

std::string Fixture(const char* name) { return Fixtures().Path(name).string(); }

// Loading mends single values instead of refusing the file: a bad port or status falls back to its
// default and the rest of the movie is kept.
TEST(MovieFile, AnUnescapedFileReadsWithItsOddValuesMended) {
  TMovieDocument doc;
  std::string error;
  ASSERT_TRUE(LoadMovieFile(Fixture("unescaped.emp"), doc, error)) << error;
  EXPECT_EQ(doc.info.CPServURL, "http://videos.example/share/");
  EXPECT_EQ(doc.info.CPServURLPort, 8080);  // 70000 is no port
  EXPECT_EQ(doc.info.CPPassword, "up&pw");  // a bare '&' as it stands
  EXPECT_EQ(doc.info.PubUserName, " 发布者 ");
  ASSERT_EQ(doc.movies.size(), 3u);
  const TMovieItem& first = doc.movies[0];
  EXPECT_EQ(first.MovieName, "新闻联播 & 天气");
  EXPECT_EQ(first.MovieFileName, "D:\\video\\news.rm");
  EXPECT_EQ(first.Description, "第一行\n第二行");  // XML reads a line end as LF
  EXPECT_EQ(first.MovieStatus, 0);                 // 4 is no status
  EXPECT_EQ(MovieTypeCodes(first.MovieTypes), "0101;0102");
  EXPECT_EQ(doc.movies[1].MovieStatus, 0);  // nor is -1
  EXPECT_EQ(MovieStatusText(doc.movies[1].MovieStatus), "未上传");
  EXPECT_EQ(doc.movies[2].MovieStatus, 3);
  // The loader has already replaced such values, so the raw numbers are passed in here to check
  // that the text lookup has its own fallback to the text of status 0.
  EXPECT_EQ(MovieStatusText(4), "未上传");
  EXPECT_EQ(MovieStatusText(-1), "未上传");
}

// Encoding is checked against bytes made independently by the generator, then by a round trip
// through disk, so a mistake shared by our writer and reader would still show.
TEST(MovieFile, OurBytesAreTheGeneratorsAndRoundTrip) {
  TMovieDocument doc;
  doc.info = {"http://h/v/", 8081, "u", "p<&>", "7", "pub", "q"};
  TMovieItem m;
  m.MovieName = "a<b>&c";
  m.MovieFileName = "/v/a.rm";
  m.Director = "导演";
  m.Background = "1999";
  // A bare CR would come back from an XML reader as LF, so it has to be written in escaped form
  // for the comparison of the movies below to hold.
  m.Description = "x\ry";
  m.MovieStatus = 2;
  m.MovieTypes = "01:新闻";
  m.FTaskID = 9;  // not stored
  doc.movies.push_back(m);
  std::string text, error;
  ASSERT_TRUE(EncodeMovieFile(doc, text, error));
  EXPECT_EQ(text, morvex::test::ReadWholeFile(Fixture("escaped.emp")));

  morvex::test::TempFolder dir("movie-save");
  // The path is given without an extension. SaveMovieFile changes the caller's string to the name
  // it really used, and the load below relies on that.
  std::string path = dir.Path("clip").string();
  ASSERT_TRUE(SaveMovieFile(path, doc, error)) << error;
  EXPECT_EQ(path, dir.Path("clip.emp").string());
  TMovieDocument back;
  ASSERT_TRUE(LoadMovieFile(path, back, error));
  // The task number is not in the file, so a loaded movie has 0 there. The original is set to
  // match before whole items are compared.
  doc.movies[0].FTaskID = 0;
  EXPECT_EQ(back.info, doc.info);
  EXPECT_EQ(back.movies, doc.movies);
  // The old file read and saved again reads the same.
  TMovieDocument old;
  ASSERT_TRUE(LoadMovieFile(Fixture("unescaped.emp"), old, error));
  std::string again = dir.Path("again.emp").string();
  ASSERT_TRUE(SaveMovieFile(again, old, error));
  // back still holds the one movie of the first load. Equality with the three of old also shows
  // that a load replaces the list and does not append to it.
  ASSERT_TRUE(LoadMovieFile(again, back, error));
  EXPECT_EQ(back.movies, old.movies);
  EXPECT_EQ(back.info, old.info);
}

// A failed load must leave the caller's document as it was, and a failed save must leave the disk
// as it was.
TEST(MovieFile, BadFilesAndFailedSavesLoseNothing) {
  TMovieDocument doc;
  doc.movies.resize(2);
  doc.movies[0].MovieName = "kept";
  std::string error;
  for (const char* name :
       {"no_root.emp", "bare_lt.emp", "cut.emp", "bad_utf8.emp", "charref.emp", "missing.emp"}) {
    EXPECT_FALSE(LoadMovieFile(Fixture(name), doc, error)) << name;
    // This one is an ASSERT because the next line indexes the list.
    ASSERT_EQ(doc.movies.size(), 2u) << name;
    EXPECT_EQ(doc.movies[0].MovieName, "kept");
  }
  // Unknown children skipped, missing values empty, numbers out of range read as defaults.
  ASSERT_TRUE(LoadMovieFile(Fixture("sparse.emp"), doc, error)) << error;
  EXPECT_EQ(doc.info.CPServURLPort, 8080);
  ASSERT_EQ(doc.movies.size(), 2u);
  EXPECT_EQ(doc.movies[0].MovieStatus, 0);
  EXPECT_EQ(doc.movies[1], TMovieItem{});

  morvex::test::TempFolder dir("movie-save");
  // The refused save below aims at an existing file, so the check can tell an untouched file from
  // one emptied before the encoding failed.
  dir.WriteFile("keep.emp", "old bytes");
  std::string path = dir.Path("keep.emp").string();
  TMovieDocument bad;
  bad.movies.resize(1);
  bad.movies[0].MovieName = std::string("a\x01", 2);  // XML cannot carry it
  EXPECT_FALSE(SaveMovieFile(path, bad, error));
  EXPECT_EQ(dir.ReadFile("keep.emp"), "old bytes");
  // A save does not create folders. Even the topmost missing one, "no", must still be absent
  // afterwards.
  std::string nowhere = dir.Path("no/such/folder/x.emp").string();
  EXPECT_FALSE(SaveMovieFile(nowhere, doc, error));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("no")));
}

TEST(MovieFields, PortsTypesAndShareNames) {
  // The whole text must be a number from 1 to 65535, and anything else gives 8080. " 81" is
  // refused for its leading space, which strtol would have skipped.
  const std::pair<const char*, uint16_t> ports[] = {{"8080", 8080}, {"1", 1},        {"65535", 65535},
                                                    {"0", 8080},    {"70000", 8080}, {"-1", 8080},
                                                    {"abc", 8080},  {"", 8080},      {" 81", 8080}};
  for (const auto& [text, port] : ports) EXPECT_EQ(ParseMoviePort(text), port) << text;

  EXPECT_EQ(MovieTypeCodes("0101:新闻;0102:体育;"), "0101;0102");
  // Empty entries are dropped and a code ends at the first colon, so "02:x:y" gives 02.
  EXPECT_EQ(MovieTypeCodes(";;01;02:x:y"), "01;02");
  // Separators inside a name become their full-width forms so that the list can be split again. An
  // entry whose code is empty or holds a separator is left out, so only 01 and 03 remain of the
  // five.
  EXPECT_EQ(JoinMovieTypes({{"01", "新;闻"}, {"", "x"}, {"0:2", "y"}, {"03", "a:b"}, {"04;", "z"}}),
            "01:新；闻;03:a：b");
  const auto rows = SplitMovieTypes(JoinMovieTypes({{"01", "新闻"}, {"0101", "新闻->国内"}}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], std::make_pair(std::string("0101"), std::string("新闻->国内")));

  // The local folder is cut off at a backslash or a slash alike. Text after the URL's last slash
  // goes in front of the file name, as "pre_" does, and a URL without a share path gives an empty
  // name.
  EXPECT_EQ(ShareName("http://h/share/", "D:\\v\\a.rm"), "a.rm");
  EXPECT_EQ(ShareName("http://h/share/pre_", "/v/a.rm"), "pre_a.rm");
  EXPECT_EQ(ShareName("nohost", "a.rm"), "");
  EXPECT_EQ(ShareHost("http://videos.example:81/share/"), "videos.example:81");
  EXPECT_EQ(ShareHost("videos.example"), "videos.example");
  EXPECT_EQ(MovieDestination("http://h/share/", "D:\\v\\a.rm"), "http://h/share/a.rm");
}

TEST(MovieFields, TextsOverTheBatchsRoomAreNamed) {
  TMovieItem m;
  // Room is counted in GBK bytes: 19 letters plus 10 characters of 2 bytes make 39, although the
  // UTF-8 text has 49. One more letter makes 40 and is refused by the first case below.
  m.MovieName = std::string(19, 'x') + "一二三四五六七八九十";  // 39 GBK bytes
  m.Description = std::string(499, 'd');
  EXPECT_EQ(MovieBatchProblem(m, std::string(49, 'u')), std::nullopt);
  // Each case spoils one field of a copy of m, which passes as it is, so the problem reported can
  // only come from that field. The director case has 16 letters and 2 characters, 20 GBK bytes.
  // The last case is short but has no GBK form, and so gets a different message.
  struct Case {
    void (*spoil)(TMovieItem&);
    const char* part;
  } cases[] = {
      {[](TMovieItem& x) { x.MovieName += "x"; }, "的标题太长"},
      {[](TMovieItem& x) { x.Description += "d"; }, "的内容描述太长"},
      {[](TMovieItem& x) { x.Director = std::string(16, 'a') + "导演"; }, "的导演太长"},
      {[](TMovieItem& x) { x.LeadingActor = std::string(100, 'a'); }, "的主演太长"},
      {[](TMovieItem& x) { x.Background = "公元1999年"; }, "的影片年代太长"},
      {[](TMovieItem& x) { x.Location = std::string(20, 'a'); }, "的影片地区太长"},
      {[](TMovieItem& x) { x.MovieURL = std::string(200, 'a'); }, "的文件发布URL太长"},
      {[](TMovieItem& x) { x.MovieTypes = std::string(200, '1') + ":x"; }, "的视频类型太长"},
      {[](TMovieItem& x) { x.Director = "\xF0\x9F\x98\x80"; }, "的导演含有无法发送的字符"},
  };
  for (const Case& c : cases) {
    TMovieItem spoilt = m;
    c.spoil(spoilt);
    const auto problem = MovieBatchProblem(spoilt, "pub");
    ASSERT_TRUE(problem.has_value()) << c.part;
    EXPECT_NE(problem->find(c.part), std::string::npos) << *problem;
    // Searching backwards from position 0 can match only at the start, so this requires the
    // message to open with the movie's title.
    EXPECT_EQ(problem->rfind("视频“" + spoilt.MovieName + "”", 0), 0u) << *problem;
  }
  // The publisher's name has its own limit: 49 bytes passed above, 50 are refused.
  EXPECT_TRUE(MovieBatchProblem(m, std::string(50, 'u')).has_value());
}

TEST(MovieTypeCatalogue, ParentsFirstWhateverTheOrderAndFirstNameWins) {
  TMovieTypeCatalogue c;
  // A code's parent is the code without its last two digits. 0101 comes before 01 here and must
  // still find it, 0301 has no 03 and is dropped, the second 01 is ignored, and an empty code or
  // one with a colon is refused.
  c.Load({{"0101", "国内"},
          {"01", "新闻"},
          {"010101", "北京"},
          {"01", "别名"},
          {"0102", "国际"},
          {"0301", "孤儿"},
          {"", "空"},
          {"0:", "坏"},
          {"02", "体育;赛事"},
          {"1", "短"}});
  // FindType gives -1 for an unknown code, which the casts below would turn into a huge index.
  ASSERT_GE(c.FindType("0101"), 0);
  EXPECT_EQ(c.Nodes()[static_cast<size_t>(c.FindType("01"))].text, "01:新闻");
  EXPECT_EQ(c.Nodes()[static_cast<size_t>(c.FindType("0101"))].text, "0101:新闻->国内");
  EXPECT_EQ(c.Nodes()[static_cast<size_t>(c.FindType("010101"))].text, "010101:新闻->国内->北京");
  EXPECT_EQ(c.Nodes()[static_cast<size_t>(c.FindType("02"))].text, "02:体育；赛事");
  EXPECT_EQ(c.FindType("0301"), -1);
  EXPECT_EQ(c.FindType(""), -1);
  EXPECT_EQ(c.Nodes().size(), 6u);  // 01 0101 0102 010101 02 1
  // The top level holds 01, 02 and 1. A code shorter than two digits has no parent to look for.
  EXPECT_EQ(c.TopLevel().size(), 3u);
  const auto& top = c.Nodes()[static_cast<size_t>(c.FindType("01"))];
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(c.Nodes()[static_cast<size_t>(top.children[0])].code, "0101");  // the server's order
  EXPECT_EQ(TMovieTypeCatalogue::Chosen("0101:新闻->国内"),
            std::make_pair(std::string("0101"), std::string("新闻->国内")));
  // One at a time, as the server's order gives them: a child before its parent is dropped.
  TMovieTypeCatalogue single;
  EXPECT_FALSE(single.AddType("0101", "国内"));
  EXPECT_TRUE(single.AddType("01", "新闻"));
  EXPECT_TRUE(single.AddType("0101", "国内"));
  // A code already present is refused, so the first name stays.
  EXPECT_FALSE(single.AddType("0101", "again"));
}

}  // namespace
