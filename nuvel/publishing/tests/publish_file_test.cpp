// Template and publish files: string blocks, files with unescaped values, our bytes, and every
// way a file can be bad.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/stored_items.h"
#include "nuvel/publishing/string_block.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/xml_text.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

using namespace publishing;
using publishing::test::FakePublishHost;

namespace {

// The generator's files, made once for the program.
const morvex::test::TempFolder& Fixtures() {
  // A local static is initialised once, on the first call. The folder is not deleted, so
  // references to it stay valid for every test in the program.
  static morvex::test::TempFolder* folder = [] {
    auto* f = new morvex::test::TempFolder("publish-fixtures");
    const auto r = morvex::test::RunCommand(
        {"python3", morvex::test::SourcePath("testing/publish_fixtures.py").string(), f->Root().string()});
    // A failure is recorded in whichever test asked for a fixture first. Later tests do not run
    // the generator again and fail on the files they miss.
    EXPECT_EQ(r.exitCode, 0);
    return f;
  }();
  return *folder;
}

std::string Fixture(const char* name) { return Fixtures().Path(name).string(); }

// The publish the generator's "new" files describe.
void FillNew(TContentPublish& p) {
  // The values are picked at the edges of the format: markup characters, a CR that XML would turn
  // into LF unless escaped, a character outside the basic plane, a negative number and the largest
  // 32-bit one. Changing any of them breaks the byte comparison with the generator's escaped
  // files.
  TContentTemplate& t = p.FTemplate;
  t.TemplateName = "a<b>&c\rd";
  t.LocalDir = "/pages";
  t.PaperName = "日报 \U0001F600";
  t.CompanyID = -7;
  t.E164Name = "e";
  t.Password = "p&";
  t.PaperID = 2147483647;
  t.PdfAddr = "morvextp://h/c:\\\\up";
  t.PutContentUserName = "u";
  t.PutPassword = "q";
  t.strMainType = "3";
  t.strAdverURLHead = "http://h/a";
  t.BakHosts = {{"http://s/", "su", "s&p"}};
  p.FState = 1;
  p.FURLDir = "20240102";
  p.FPaperDescription = "描述\r& <x>";
  auto first = std::make_unique<TPublishItem>();
  first->FFileName = "01.pdf";
  first->FPartID = 1;
  first->FTitle = "头版 & <要闻>";
  auto second = std::make_unique<TPublishItem>();
  // State 4 is not a running state, so a load keeps it. A running state would come back changed
  // and spoil the round trip.
  second->FState = 4;
  second->FFileName = "02.pdf";
  second->FPartID = 2;
  p.FItems.push_back(std::move(first));
  p.FItems.push_back(std::move(second));
}

}  // namespace

// A block is a four-byte length, low byte first, followed by the text. A failed read must move
// neither the position nor the text, so the caller never carries on from half a block.
TEST(StringBlock, LengthThenBytesAndEveryFaultRefused) {
  for (std::size_t n : {0, 2048, 2049, 4097}) {
    std::string out;
    const std::string text(n, 'x');
    WriteStringBlock(out, text);
    ASSERT_EQ(out.size(), 4 + n);
    // The sizes fit in two bytes, so the lower half of the length is enough: 4097 is stored as 01
    // 10, and 1 + 16 * 256 gives 4097 again.
    EXPECT_EQ(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8, static_cast<int>(n));
    std::size_t at = 0;
    // The old text shows that a read replaces the string, also when the block is empty.
    std::string back = "old";
    EXPECT_EQ(ReadStringBlock(out, at, back), BlockResult::Ok);
    EXPECT_EQ(back, text);
    EXPECT_EQ(at, out.size());
  }
  // The strings hold zero bytes, so each is built with its length given. 01 00 00 04 is 67108865,
  // one above 64 MiB. Only one byte follows it, yet the answer is TooLong, so the limit is tested
  // before the bytes are looked for.
  struct Case {
    const char* name;
    std::string bytes;
    BlockResult want;
  } cases[] = {
      {"length past the end", std::string("\x05\0\0\0abcd", 8), BlockResult::Truncated},
      {"length cut", std::string("\x05\0", 2), BlockResult::Truncated},
      {"above 64 MiB", std::string("\x01\0\0\x04", 4) + "x", BlockResult::TooLong},
      {"largest length", std::string("\xFF\xFF\xFF\xFF", 4), BlockResult::TooLong},
      {"zero byte", std::string("\x03\0\0\0a\0b", 7), BlockResult::ZeroByte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    std::string text = "kept";
    EXPECT_EQ(ReadStringBlock(c.bytes, at, text), c.want);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(text, "kept");
  }
}

TEST(TemplateFile, AnUnescapedFileLoadsWithItsBareAmpersand) {
  TContentTemplate t;
  std::string error;
  ASSERT_EQ(t.LoadFromFile(Fixture("unescaped.ept"), error), TContentTemplate::LoadResult::Ok) << error;
  EXPECT_EQ(t.TemplateName, "晨报模板");
  EXPECT_EQ(t.LocalDir, "D:\\pages");
  EXPECT_EQ(t.PaperName, "A&B 日报");
  EXPECT_EQ(t.CompanyID, 12);
  EXPECT_EQ(t.PaperID, 345);
  EXPECT_EQ(t.strMainType, "2");
  ASSERT_EQ(t.BakHostCount(), 2);
  EXPECT_EQ(t.BakHosts[1], (TBakHost{"morvextp://spare2/c:\\\\x", "u2", "p2"}));
  EXPECT_EQ(t.strPaperURL, "http://h/paper");

  // Ours escapes what it writes, and reads back the same template.
  std::string text;
  ASSERT_TRUE(t.EncodeXML(text));
  // Equality after reading back would not prove the escaping, because the reader also takes a bare
  // ampersand. The written text itself has to be searched.
  EXPECT_NE(text.find("<PaperName>A&amp;B 日报</PaperName>"), std::string::npos);
  TContentTemplate back;
  ASSERT_TRUE(back.DecodeXML(text, error)) << error;
  EXPECT_EQ(back, t);

  TContentTemplate missing;
  // A file that is not there is reported apart from a damaged one, so a caller can tell the two
  // cases from each other.
  EXPECT_EQ(missing.LoadFromFile(Fixture("nothing.ept"), error), TContentTemplate::LoadResult::Missing);
}

TEST(TemplateFile, EmptyOrAbsentValuesKeepTheFieldAndTheKindDefaultsToPaper) {
  TContentTemplate t;
  t.LocalDir = "kept";
  t.PaperID = 9;
  std::string error;
  // LocalDir is present but empty and PaperID is absent, and both keep what the object held
  // before. The root is called x here, so a template's root name is not checked.
  ASSERT_TRUE(t.DecodeXML(
      "<x><TemplateBasic><LocalDir></LocalDir><PaperName>p</PaperName></TemplateBasic></x>", error));
  EXPECT_EQ(t.LocalDir, "kept");
  EXPECT_EQ(t.PaperID, 9);
  EXPECT_EQ(t.PaperName, "p");
  EXPECT_EQ(t.strMainType, "1");
}

// Decoding must not touch the object until the whole file has been accepted, which the name set
// beforehand shows.
TEST(TemplateFile, BadFilesAreRefusedAndChangeNothing) {
  struct Case {
    const char* file;
  } cases[] = {{"bakhosts52.ept"}, {"wrapped_number.ept"}, {"bad_utf8.ept"},
               {"two_roots.ept"},  {"bare_lt.ept"},        {"deep.ept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TContentTemplate t;
    t.TemplateName = "before";
    std::string error;
    EXPECT_EQ(t.LoadFromFile(Fixture(c.file), error), TContentTemplate::LoadResult::Corrupt);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(t.TemplateName, "before");
  }
  // Text, closing tags, comments or elements after the root (the parser alone stops quietly at
  // a closing tag there).
  for (const char* text : {"<a/></b>", "<a/>x", "<a/><!--c-->", "<a/><b/>", "x<a/>", "", "<!-- only -->"}) {
    // Both sides of the root are covered, as are texts with no root element at all.
    TContentTemplate t;
    std::string error;
    EXPECT_FALSE(t.DecodeXML(text, error)) << text;
  }
  TContentTemplate t;
  std::string error;
  // A declaration and a comment before the root are fine, and so is white space after it. The same
  // comment after the root is refused above.
  EXPECT_TRUE(t.DecodeXML("<?xml version=\"1.0\"?>\r\n<!-- c --><a/>\r\n", error)) << error;
  EXPECT_EQ(t.LoadFromFile(Fixture("bakhosts51.ept"), error), TContentTemplate::LoadResult::Ok) << error;
  // 51 spare hosts are the most a template may have; the file with 52 is among the refused ones
  // above.
  EXPECT_EQ(t.BakHostCount(), 51);

  // A document type's entity is never expanded: its reference stays as it was written.
  TContentTemplate doctype;
  // Refusing the document type and loading it with the reference left alone are both accepted. The
  // check after this block holds in either case.
  if (doctype.LoadFromFile(Fixture("doctype.ept"), error) == TContentTemplate::LoadResult::Ok) {
    EXPECT_EQ(doctype.PaperName, "&x;");
  }
  EXPECT_EQ(doctype.PaperName.find("expanded"), std::string::npos);
}

TEST(TemplateFile, SavedBytesAreTheGeneratorsAndPrivate) {
  FakePublishHost host;
  TContentPublish p(host);
  FillNew(p);
  morvex::test::TempFolder dir("publish-save");
  std::string error;
  ASSERT_TRUE(p.FTemplate.SaveToFile(dir.Path("t.ept").string(), error)) << error;
  EXPECT_EQ(dir.ReadFile("t.ept"), Fixtures().ReadFile("escaped.ept"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("t.ept").c_str(), &st), 0);
  // The template holds passwords in plain text, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A text XML cannot carry is refused, not written.
  p.FTemplate.PaperName = std::string("a\x01", 2);
  EXPECT_FALSE(p.FTemplate.SaveToFile(dir.Path("t.ept").string(), error));
  // The refused save was aimed at the file saved above, which must still have its earlier bytes.
  EXPECT_EQ(dir.ReadFile("t.ept"), Fixtures().ReadFile("escaped.ept"));
}

TEST(PublishFile, SavedBytesAreTheGeneratorsAndReadBackWhole) {
  FakePublishHost host;
  host.annexSave = AnnexSave::Saved;
  // The host hands this stream to the save and gets it back on loading, so the comparison with
  // loadedAnnexes below covers the annex area's whole way through the file.
  host.annexStream = std::string(4, '\0');
  TContentPublish p(host);
  FillNew(p);
  // A publish that was never saved counts as modified. Saving or loading clears that, and a later
  // change brings it back.
  EXPECT_TRUE(p.Modified());
  morvex::test::TempFolder dir("publish-save");
  const std::string path = dir.Path("p.epb").string();
  std::string error;
  ASSERT_TRUE(p.SaveToFile(path, error)) << error;
  EXPECT_EQ(dir.ReadFile("p.epb"), Fixtures().ReadFile("escaped.epb"));
  EXPECT_EQ(p.FFileName, path);
  EXPECT_FALSE(p.Modified());

  TContentPublish back(host);
  ASSERT_TRUE(back.LoadFromFile(path, error)) << error;
  EXPECT_EQ(back.FTemplate, p.FTemplate);
  EXPECT_EQ(back.FPaperDescription, "描述\r& <x>");
  EXPECT_EQ(back.FState, 1);
  ASSERT_EQ(back.FItems.size(), 2u);
  EXPECT_EQ(back.FItems[0]->FTitle, "头版 & <要闻>");
  EXPECT_EQ(back.FItems[1]->FState, 4);
  EXPECT_EQ(host.loadedAnnexes, std::string(4, '\0'));
  EXPECT_FALSE(back.Modified());
  // The field is written directly, with no call that could set a flag, so Modified has to compare
  // the contents with what was last saved or loaded.
  back.FItems[0]->FTitle = "x";
  EXPECT_TRUE(back.Modified());
}

TEST(PublishFile, AnUnescapedFileLoadsWithRunningStatesSettled) {
  FakePublishHost host;
  TContentPublish p(host);
  std::string error;
  // No upload or publishing run survives the program, so states that meant one was under way are
  // settled to the last one that still holds: uploading falls back to 0, publishing to 4. State 7
  // is kept as stored.
  ASSERT_TRUE(p.LoadFromFile(Fixture("unescaped.epb"), error)) << error;
  EXPECT_EQ(p.FState, 2);
  EXPECT_EQ(p.FPaperDescription, "a&b");
  EXPECT_EQ(p.FTemplate.PaperName, "A&B 日报");
  ASSERT_EQ(p.FItems.size(), 3u);
  // Ordered by part number: 01 (was uploading: idle), 02 (was publishing: uploaded), 03.
  EXPECT_EQ(p.FItems[0]->FFileName, "01.pdf");
  EXPECT_EQ(p.FItems[0]->FState, 0);
  EXPECT_EQ(p.FItems[1]->FState, 4);
  EXPECT_EQ(p.FItems[2]->FState, 7);
  EXPECT_EQ(p.FItems[2]->FPartID, 3);
  // The padded area goes to the annexes whole; they read what their count says.
  EXPECT_EQ(host.loadedAnnexes.size(), 10240u);
}

// A bare "&" after an entity in the same value, as a stored file may hold it, reads as it stands,
// in a template file and in a publish file alike.
TEST(PublishFile, BareAmpersandAfterAnEntityReadsAsItStands) {
  TContentTemplate t;
  std::string error;
  ASSERT_EQ(t.LoadFromFile(Fixture("entity_then_bare.ept"), error), TContentTemplate::LoadResult::Ok)
      << error;
  EXPECT_EQ(t.PaperName, "A&B & C");
  FakePublishHost host;
  TContentPublish p(host);
  ASSERT_TRUE(p.LoadFromFile(Fixture("entity_then_bare.epb"), error)) << error;
  EXPECT_EQ(p.FPaperDescription, "x<y & z");
  EXPECT_EQ(p.FTemplate.PaperName, "A&B & C");

  // Known entities and character references are decoded, and every other ampersand stays as a
  // plain character. In the second case the four ampersands come in turn from an entity, a bare
  // one, an entity and a bare one. Inside CDATA nothing is decoded, so "&lt;" keeps its four
  // characters.
  const struct {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<v>x&lt;y & z</v>", "x<y & z"},
      {"<v>&amp;&&amp;& &gt;</v>", "&&&& >"},
      {"<v>&#65;&lt;& &amp</v>", "A<& &amp"},
      {"<v><![CDATA[&lt; &]]></v>", "&lt; &"},
      {"<!-- & --><v a=\"&lt;&\">&quot;&x;</v>", "\"&x;"},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.Parse(c.xml, error)) << c.xml << ": " << error;
    EXPECT_EQ(ElementText(doc.Root()), c.text) << c.xml;
  }
  XmlDocument doc;
  // Attribute values follow the same rule as element texts.
  ASSERT_TRUE(doc.Parse("<v a=\"&lt;& b\"/>", error));
  EXPECT_STREQ(doc.Root()->Attribute("a"), "<& b");
}

// A single publish object takes all the cut files in turn, so anything one of them left behind
// would show in the checks that follow.
TEST(PublishFile, EveryCutOfAFileFailsAndLeavesTheCurrentPublish) {
  const std::string whole = Fixtures().ReadFile("unescaped.epb");
  morvex::test::TempFolder dir("publish-cut");
  FakePublishHost host;
  TContentPublish p(host);
  FillNew(p);
  int accepted = 0;
  // Every length short of the end of the annex area's count; past it the area is cut.
  for (std::size_t n = 0; n < whole.size(); n += (n < 2000 ? 1 : 997)) {
    dir.WriteFile("cut.epb", whole.substr(0, n));
    std::string error;
    if (p.ReadFromFile(dir.Path("cut.epb").string(), error)) ++accepted;
    EXPECT_EQ(p.FTemplate.PaperName, "日报 \U0001F600") << n;
    EXPECT_EQ(p.FItems.size(), 2u) << n;
  }
  EXPECT_EQ(accepted, 0);
  // The annexes belong to the host, so they may be handed over only after the rest of the file has
  // been accepted.
  EXPECT_TRUE(host.loadedAnnexes.empty());
}

TEST(PublishFile, BadContentIsCorrupt) {
  const std::string good = Fixtures().ReadFile("escaped.epb");
  auto block = [](const std::string& text) {
    std::string out;
    WriteStringBlock(out, text);
    return out;
  };
  const std::string head = "<Head><Tag>MorvexContent</Tag></Head>";
  const std::string templ = "<Template></Template>";
  // A publish file is four magic bytes, then the head, template and items as string blocks, then
  // the annex area with a four-byte length of its own. Four zero bytes are thus an empty area.
  auto file = [&](const std::string& h, const std::string& items,
                  const std::string& annex = std::string(4, '\0')) {
    return std::string("\xFE\xFE\0\0", 4) + block(h) + block(templ) + block(items) + annex;
  };
  const std::string item =
      "<PublishItemXMLs><PublishItem><strFileName>%s</strFileName></PublishItem></PublishItemXMLs>";
  // The placeholder is replaced as plain text, not by a format function, so a name may have any
  // length or characters.
  auto items = [&](const std::string& name) {
    std::string s = item;
    return s.replace(s.find("%s"), 2, name);
  };
  // Apart from the first, each case is built from good parts with one fault, so that fault alone
  // must cause the refusal. 4294967296 is 2 to the 32nd and would wrap to part 0. The long name is
  // 252 + 4 = 256 bytes, one too many. One annex length claims 16 bytes where 3 follow; the other
  // is 2097153, one above 2 MiB, with all its bytes present, so the limit refuses it and not the
  // end of the file.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"magic FE FE 00 01", std::string("\xFE\xFE\0\x01", 4) + good.substr(4)},
      {"tag", file("<Head><Tag>Other</Tag></Head>", items("a.pdf"))},
      {"head state 5", file("<Head><Tag>MorvexContent</Tag><State>5</State></Head>", items("a.pdf"))},
      {"items root", file(head, "<Items/>")},
      {"item state 9", file(head,
                            "<PublishItemXMLs><PublishItem><nItemState>9</nItemState>"
                            "<strFileName>a.pdf</strFileName></PublishItem></PublishItemXMLs>")},
      {"part number wraps", file(head,
                                 "<PublishItemXMLs><PublishItem><nPartID>4294967296</nPartID>"
                                 "<strFileName>a.pdf</strFileName></PublishItem></PublishItemXMLs>")},
      {"name with a folder", file(head, items("../../etc/passwd.pdf"))},
      {"absolute name", file(head, items("/etc/a.pdf"))},
      {"backslash name", file(head, items("x\\a.pdf"))},
      {"drive name", file(head, items("c:a.pdf"))},
      {"not a page", file(head, items("a.exe"))},
      {"no name", file(head, "<PublishItemXMLs><PublishItem/></PublishItemXMLs>")},
      {"long name", file(head, items(std::string(252, 'a') + ".pdf"))},
      {"annex area past the end", file(head, items("a.pdf"), std::string("\x10\0\0\0", 4) + "abc")},
      {"annex area above 2 MiB",
       file(head, items("a.pdf"), std::string("\x01\0\x20\0", 4) + std::string(2097153, 'a'))},
  };
  morvex::test::TempFolder dir("publish-bad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePublishHost host;
    TContentPublish p(host);
    p.FPaperDescription = "kept";
    dir.WriteFile("bad.epb", c.bytes);
    std::string error;
    EXPECT_FALSE(p.LoadFromFile(dir.Path("bad.epb").string(), error));
    EXPECT_EQ(p.FPaperDescription, "kept");
    // A refused file must not become the publish's file name either, or a later save could go to
    // it.
    EXPECT_TRUE(p.FFileName.empty());
    EXPECT_TRUE(host.loadedAnnexes.empty());
  }
  // A name of 255 bytes is still a name; refused annexes make the load fail.
  FakePublishHost host;
  TContentPublish p(host);
  // The name has 251 + 4 = 255 bytes, the longest allowed. The annex area has length 4 and then
  // four zero bytes, so there is a stream for the host to accept or refuse.
  dir.WriteFile("ok.epb",
                file(head, items(std::string(251, 'a') + ".pdf"), std::string("\x04\0\0\0\0\0\0\0", 8)));
  std::string error;
  EXPECT_TRUE(p.LoadFromFile(dir.Path("ok.epb").string(), error)) << error;
  host.acceptAnnexes = false;
  EXPECT_FALSE(p.LoadFromFile(dir.Path("ok.epb").string(), error));
}

// An items block in our layout is read by a scan, any other by the XML parser: a value comes
// out the same either way, and the scan leaves every value the parser reads otherwise.
TEST(PublishFile, ItemValuesReadAlikeInOurLayoutAndAnyOther) {
  struct Case {
    const char* stored;
    // With no value given, the test still requires both layouts to give the same title.
    const char* value;  // none: whatever the parser makes of it
    bool scanned;
  } cases[] = {
      {"", "", true},
      {"要闻 &amp; 评论", "要闻 & 评论", true},
      {"&lt;x&gt;&#13;&quot;&apos;\U0001F600", "<x>\r\"'\U0001F600", true},
      {" a\tb\nc ", " a\tb\nc ", true},
      {"a&b &c; &", "a&b &c; &", true},  // a stored file's bare "&"
      {"&amp;&x", nullptr, false},       // the parser garbles a bare "&" after an escape
      {"  \n", "", false},               // whitespace alone is dropped
      {"&#x41;&#65;", "AA", false},
      {"a\r\nb\rc", "a\nb\nc", false},  // line ends normalised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // This is the layout the scan knows: no declaration, no space between elements, fixed order.
    // The stored value goes in unescaped, exactly as a file would hold it.
    const std::string ours = std::string(
                                 "<PublishItemXMLs><PublishItem><nItemState>4</nItemState><strFileName>a.pdf"
                                 "</strFileName><nPartID>1</nPartID><strTitle>") +
                             c.stored + "</strTitle></PublishItem></PublishItemXMLs>";
    std::vector<StoredItem> scanned;
    // False means the scan leaves the block to the XML parser. It is not an error, and decoding
    // the same text below must still succeed.
    EXPECT_EQ(ReadItemsInOurLayout(ours, scanned), c.scanned);
    // The declaration in front and the line break before the title change the layout but not the
    // content, which sends the same item through the parser.
    std::string other = "<?xml version=\"1.0\"?>\r\n" + ours;
    other.insert(other.find("<strTitle>"), "\n  ");
    std::vector<std::string> titles;
    for (const std::string& text : {ours, other}) {
      FakePublishHost host;
      TContentPublish p(host);
      std::string error;
      ASSERT_TRUE(p.DecodeItemsXML(text, error)) << error;
      ASSERT_EQ(p.FItems.size(), 1u);
      EXPECT_EQ(p.FItems[0]->FFileName, "a.pdf");
      EXPECT_EQ(p.FItems[0]->FState, 4);
      titles.push_back(p.FItems[0]->FTitle);
    }
    EXPECT_EQ(titles[0], titles[1]);
    if (c.value) {
      EXPECT_EQ(titles[0], c.value);
    }
  }
}

// Each step brings about a different fault, and after each the bytes on disk or the publish's own
// file name must be the earlier ones.
TEST(PublishFile, AFailedSaveKeepsTheOldFileAndName) {
  FakePublishHost host;
  TContentPublish p(host);
  FillNew(p);
  morvex::test::TempFolder dir("publish-save-fault");
  const std::string path = dir.Path("p.epb").string();
  std::string error;
  ASSERT_TRUE(p.SaveToFile(path, error)) << error;
  const std::string before = dir.ReadFile("p.epb");

  // Annexes that cannot be stored: nothing written.
  host.annexSave = AnnexSave::Failed;
  // The changed text makes the new contents differ from the saved ones, so an overwritten file
  // would show in the comparison.
  p.FPaperDescription = "changed";
  EXPECT_FALSE(p.SaveToFile(path, error));
  EXPECT_EQ(dir.ReadFile("p.epb"), before);
  // Left at Failed, the saves below would be refused because of the annexes and not because of the
  // fault each one sets up.
  host.annexSave = AnnexSave::NoManager;

  // A folder that takes no new file: the old one stays, and so does the name.
  if (::geteuid() != 0) {
    // Without write permission on the folder no new file can be created in it, although the old
    // file itself is still writable. Root is not held back by these bits, so the step is left out
    // for root. The permission is given back at once because later steps create entries here.
    ASSERT_EQ(::chmod(dir.Root().c_str(), 0500), 0);
    EXPECT_FALSE(p.SaveToFile(path, error));
    ::chmod(dir.Root().c_str(), 0700);
    EXPECT_EQ(dir.ReadFile("p.epb"), before);
  }
  EXPECT_FALSE(p.SaveToFile(dir.Path("missing/p.epb").string(), error));
  EXPECT_EQ(p.FFileName, path);

  // A write that fails midway (the file size limit reached) leaves the old file whole.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The size limit holds for the whole process, so it is set in a child. Ignoring SIGXFSZ makes
  // the write return an error instead of killing the child, and _exit keeps the copied objects'
  // destructors and the test framework from running there.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Half the old file's size is less than the new contents need, so the write starts well and
    // then fails.
    const rlimit limit{before.size() / 2, before.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(p.SaveToFile(path, error) ? 1 : 0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  // The child exits with 0 when the save reported failure. Being killed by a signal does not
  // count.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir.ReadFile("p.epb"), before);

  // A rename that cannot be made (a folder in the way) leaves no temporary file behind.
  std::filesystem::create_directory(dir.Path("folder.epb"));
  // A file cannot be renamed over a folder, so this save gets as far as its last step before it
  // fails.
  EXPECT_FALSE(p.SaveToFile(dir.Path("folder.epb").string(), error));
  EXPECT_EQ(p.FFileName, path);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Root())) ++files;
  // Only p.epb and folder.epb may remain. The count also covers temporary files from the failed
  // saves before this one.
  EXPECT_EQ(files, 2u);
}

TEST(PublishFile, AWriterKilledWhileSavingLeavesTheOldOrTheNewFileWhole) {
  morvex::test::TempFolder dir("publish-killed");
  const std::string path = dir.Path("p.epb").string();
  // Two versions of a large publish, saved in turn by a child that is killed at some moment.
  std::string versions[2];
  for (int v = 0; v < 2; ++v) {
    FakePublishHost host;
    TContentPublish p(host);
    FillNew(p);
    // With the two pages from FillNew this makes 20002 items, so a save takes long enough for the
    // kill to land in the middle of one.
    for (int i = 0; i < 20000; ++i) {
      auto item = std::make_unique<TPublishItem>();
      item->FFileName = std::to_string(i) + ".pdf";
      p.FItems.push_back(std::move(item));
    }
    for (auto& item : p.FItems) item->FTitle = v == 0 ? "first" : "second version";
    // The added items have no part numbers yet. A load orders pages by that number, so without
    // distinct ones the child's saves might not match the expected bytes.
    p.Renumber();
    std::string error;
    // Encode gives the exact bytes a save should write. Only the first version is put on disk, so
    // that the child has a file to load in round 0.
    ASSERT_TRUE(p.Encode(versions[v], error));
    if (v == 0) {
      ASSERT_TRUE(p.SaveToFile(path, error));
    }
  }
  // The moment of the kill moves by 17 ms each round: 20, 37, 54, 71 and 88 ms after the fork. A
  // round starts from whatever file the one before it left.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakePublishHost host;
      TContentPublish p(host);
      std::string error;
      // The child never ends by itself while all goes well. It loads, gives every page the other
      // title and saves, with the second version written first.
      for (int i = 0;; ++i) {
        // A torn file seen by the child itself ends it with code 3, and the check for a signal in
        // the parent then fails.
        if (!p.LoadFromFile(path, error)) ::_exit(3);
        for (auto& item : p.FItems) item->FTitle = i % 2 ? "first" : "second version";
        p.SaveToFile(path, error);
      }
    }
    ::usleep(20000 + round * 17000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // waitpid has returned, so the child can no longer write while the file is read below.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    const std::string now = dir.ReadFile("p.epb");
    // Either version is right, as the kill may come before or after the new file takes the old
    // one's place. A mixture or a shortened file matches neither.
    EXPECT_TRUE(now == versions[0] || now == versions[1])
        << "round " << round << ": " << now.size() << " bytes";
  }
}
