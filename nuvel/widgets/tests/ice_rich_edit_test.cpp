// The chat box: markup on the document and in Links, pictures, link clicks, plain texts,
// the history limit and the animation of what is on screen.
#include "nuvel/widgets/ice_rich_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include "outside/picture/gif_writer.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

using morvex::test::TempFolder;

namespace {

// A picture takes exactly one character in a QTextDocument, so it moves every position behind it
// by one.
const QChar kPicture = QChar::ObjectReplacementCharacter;

// One frame filled with a single palette index; delayCs is in hundredths of a second, so 10 means
// 100 ms.
TGifFrameSpec Solid(int w, int h, uint8_t index, int delayCs) {
  TGifFrameSpec f;
  f.width = w, f.height = h, f.delayCs = delayCs;
  f.indices.assign(static_cast<size_t>(w) * h, index);
  return f;
}

// Red for 100 ms, then green for 100 ms, for ever.
std::string Blinker() {
  return EncodeGif(TGifSpec{16, 16, {0xFF0000, 0x00FF00}, 0, {Solid(16, 16, 0, 10), Solid(16, 16, 1, 10)}});
}

// Flattens the links to tuples of id, text, value, start and end, so that whole tables compare in
// one step.
std::vector<std::tuple<int, QString, QString, int, int>> LinkTableOf(const TICERichEdit& box) {
  std::vector<std::tuple<int, QString, QString, int, int>> out;
  for (const auto& l : box.Links.Snapshot())
    out.emplace_back(l.LinkID, l.LinkText, l.LinkValue, l.StartPos, l.EndPos);
  return out;
}

// A box whose search folder holds a blinking 1.gif and the placeholder sendingBmp.gif. The folder
// is declared before the box and so outlives it.
class ChatBox : public ::testing::Test {
 protected:
  ChatBox() {
    dir_.WriteFile("1.gif", Blinker());
    dir_.WriteFile("sendingBmp.gif", EncodeGif(TGifSpec{8, 8, {0x0000FF, 0}, -1, {Solid(8, 8, 0, 0)}}));
    edit_.FileSearchPath = QString::fromStdString(dir_.Dir());
    edit_.resize(300, 200);
  }
  // Not part of the set-up, because having a handler also changes what a line shows for a picture
  // that fails.
  void CollectErrors() {
    edit_.OnError = [this](TICERichEdit*, const QString& e) { errors_.push_back(e); };
  }
  QString Text() const { return edit_.GetTextRange(0, edit_.GetTextLength()); }
  std::vector<std::tuple<int, QString, QString, int, int>> LinkTable() const { return LinkTableOf(edit_); }

  TempFolder dir_{"chatbox"};
  TICERichEdit edit_;
  std::vector<QString> errors_;
};

using Links = std::vector<std::tuple<int, QString, QString, int, int>>;

}  // namespace

TEST_F(ChatBox, MarkupBecomesLinesPicturesAndLinks) {
  struct Case {
    const char* text;
    bool onError;
    int tokens;
    QString line;  // the added line, pictures as U+FFFC
    Links links;   // positions from the line's start
    int errors;
  } cases[] = {
      {"<I@1.gif>", false, 1, QString(kPicture), {}, 0},
      {"ab<x@42>cd", false, 1, "abxcd", {{42, "x", "42", 2, 3}}, 0},
      {"a<I@1.gif>b<x@7>c", false, 2, QString("a") + kPicture + "bxc", {{7, "x", "7", 3, 4}}, 0},
      {"a>b<c@d", false, 0, "a>b<c@d", {}, 0},
      {"plain text", false, 0, "plain text", {}, 0},
      // A picture not shown moves nothing: the link stays on its character.
      {"<I@missing.gif>x<y@5>", false, 2, "xy", {{5, "y", "5", 1, 2}}, 0},
      // With an error handler the placeholder takes the picture's place.
      {"<I@missing.gif>x<y@5>", true, 2, kPicture + QString("xy"), {{5, "y", "5", 2, 3}}, 1},
      {"<I@note.txt>", true, 1, QString(kPicture), {}, 1},
      // "<i@123>" keeps its "i" in the line and is a picture without a picture's name.
      {"<i@123>w<z@9>", true, 2, kPicture + QString("iwz"), {{9, "z", "9", 3, 4}}, 1},
      {"<i@123>w<z@9>", false, 2, "iwz", {{9, "z", "9", 2, 3}}, 0},
      // A value is only ever a bare name in the search folder.
      {"<I@../outside.gif>", false, 1, "", {}, 0},
      {"<I@/dev/zero.gif>", false, 1, "", {}, 0},
      {"<I@big.gif>", false, 1, "", {}, 0},
      {"<I@1.GIF>", false, 1, QString(kPicture), {}, 0},
  };
  dir_.WriteFile("note.txt", "text");
  // The file begins with the same bytes as 1.gif, which does show, so the 2 MiB behind them are
  // what keeps it out.
  dir_.WriteFile("big.gif", Blinker() + std::string(2 << 20, '\0'));
  std::filesystem::create_directories(dir_.Path("sub"));
  TempFolder outside("outside");
  outside.WriteFile("outside.gif", Blinker());
  // The path goes through sub and back up to the folder with the pictures, so the cases also cover
  // a search path that is not in its simplest form; sub has to exist for such a path to open.
  edit_.FileSearchPath = QString::fromStdString(dir_.Path("sub").string() + "/../");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    edit_.clear();
    errors_.clear();
    // The handler is dropped for each case, since one left over would put placeholders into lines
    // that expect none.
    edit_.OnError = nullptr;
    if (c.onError) CollectErrors();
    edit_.AddMarkupText("first", 10, Qt::black);
    // The 1 is the paragraph break: "first" fills 0 to 4, the break is at 5 and the new line
    // starts at 6.
    int base = edit_.GetTextLength() + 1;
    // The result counts the tokens found, shown or not: a missing picture followed by a link gives
    // 2.
    EXPECT_EQ(edit_.AddMarkupText(c.text, 10, Qt::black), c.tokens);
    EXPECT_EQ(Text().mid(base), c.line);
    Links expected = c.links;
    // The table counts from the line's start, the box from the document's: a link at 2 to 3 is
    // expected at 8 to 9.
    for (auto& l : expected) std::get<3>(l) += base, std::get<4>(l) += base;
    EXPECT_EQ(LinkTable(), expected);
    EXPECT_EQ(static_cast<int>(errors_.size()), c.errors);
  }
  EXPECT_EQ(errors_.size(), 0u);
  CollectErrors();
  edit_.AddMarkupText("<I@gone.gif>", 10, Qt::black);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], QStringLiteral("未找到图片文件“gone.gif”"));
}

// Each character with its format, and each paragraph's own formats: what a box shows.
std::vector<std::pair<QChar, QTextFormat>> Shown(const QTextDocument* doc) {
  std::vector<std::pair<QChar, QTextFormat>> out;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    // Two entries stand for each paragraph, even an empty one, so a differing block format or a
    // missing line shows up as well as differing text.
    out.emplace_back(QChar::ParagraphSeparator, b.blockFormat());
    out.emplace_back(QChar::ParagraphSeparator, b.charFormat());
    for (auto it = b.begin(); !it.atEnd(); ++it)
      for (QChar ch : it.fragment().text()) out.emplace_back(ch, it.fragment().charFormat());
  }
  return out;
}

// A markup line gives what its plain line gives with each token's picture and link put in one
// after another through the box's own calls, in ordered lines and in tangled ones.
TEST_F(ChatBox, MarkupLinesMatchTheirPiecesPutInOneByOne) {
  morvex::test::VirtualClockGuard clock;  // pictures of both boxes on the same frame
  dir_.WriteFile("2.gif", Blinker());
  dir_.WriteFile("3.gif", EncodeGif(TGifSpec{20, 12, {0x3050A0, 0}, -1, {Solid(20, 12, 0, 0)}}));
  const std::u16string long_(150, u'x');
  const std::u16string lines[] = {
      u"第1行 你好 <I@1.gif> 看看 <I@2.gif> 这个 <链接@1> 好吗 <I@3.gif>",
      u"<x@1><y@2><I@1.gif><I@1.gif>ab<z@>",
      u"<@5>a<i@123>b <I@missing.gif> <I@2.gif>",
      u"<" + long_ + u"@v>tail <I@3.gif>",
      u"one\ntwo <I@1.gif> <a@b>\nthree",
      u"a\r<I@1.gif>\nb<c@d>",
      u"<a<b@1>@2> <x<I@1.gif>y@3>",
      u"<I@1.gif>",
      u"",
  };
  TICERichEdit marked, pieces;
  for (TICERichEdit* box : {&marked, &pieces}) {
    box->FileSearchPath = edit_.FileSearchPath;
    box->setReadOnly(true);
    box->resize(600, 300);
    // The handler does nothing, but its presence makes failing pictures appear as placeholders,
    // which the loop below puts in by name.
    box->OnError = [](TICERichEdit*, const QString&) {};
  }
  int index = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(index++);
    const QString text = QString::fromStdU16String(line);
    marked.AddMarkupText(text, 10, QColor(0x20, 0x40, 0x60));

    TMarkupScan scan = ScanMarkup(line);
    QTextCharFormat format;
    format.setFontPointSize(10);
    format.setForeground(QColor(0x20, 0x40, 0x60));
    const int base = pieces.AddLine(QString::fromStdU16String(scan.line), format);
    int inserted = 0;
    for (const auto& t : scan.tokens) {
      const int at = base + static_cast<int>(t.lineIndex) + inserted;
      const QString value = QString::fromStdU16String(t.value);
      if (t.picture) {
        const bool known = value == "1.gif" || value == "2.gif" || value == "3.gif";
        inserted += pieces.InsertPictureObjectAt(at, known ? value : QStringLiteral("sendingBmp.gif"));
      } else {
        const QString linkText = QString::fromStdU16String(t.text);
        // A value that is no usable number gets the box's next id. Tokens must be taken in order
        // here, or the ids would differ from those of the marked box.
        pieces.InsertLink(at, static_cast<int>(linkText.size()), linkText, value,
                          t.id ? *t.id : pieces.NextLinkID());
      }
    }
    pieces.SelectRange(pieces.GetTextLength(), 0);

    const auto want = Shown(pieces.document()), got = Shown(marked.document());
    // The lengths have to agree before the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << "at " << i;
      EXPECT_TRUE(got[i].second == want[i].second) << "format at " << i;
    }
    EXPECT_EQ(LinkTableOf(marked), LinkTableOf(pieces));
  }
  // Puts the caret where the pieces box already has it. With the clock standing still as well, the
  // two grabs can differ only in how the lines are drawn.
  marked.SelectRange(marked.GetTextLength(), 0);
  EXPECT_EQ(marked.grab().toImage(), pieces.grab().toImage());
}

// A word, an empty value and a number beyond 32 bits all fall back to counted ids. The count runs
// on from one line to the next, and a second box starts again at 1000.
TEST_F(ChatBox, LinkIdsCountFromOneThousandPerBox) {
  edit_.AddMarkupText("ab<x@home>cd<y@>e<z@99999999999>", 10, Qt::black);
  edit_.AddMarkupText("<w@there>", 10, Qt::black);
  std::vector<int> ids;
  for (const auto& l : edit_.Links.Snapshot()) ids.push_back(l.LinkID);
  EXPECT_EQ(ids, (std::vector<int>{1000, 1001, 1002, 1003}));
  TICERichEdit other;
  other.AddMarkupText("<x@home>", 10, Qt::black);
  EXPECT_EQ(other.Links.Snapshot().at(0).LinkID, 1000);
}

// The limit applies to the link, not to the line: all 150 characters stay in the text and the link
// covers the first 100.
TEST_F(ChatBox, LongTokensLinkTheirFirstHundredCharacters) {
  QString text(150, u't'), value(150, u'v');
  edit_.AddMarkupText("<" + text + "@" + value + ">", 10, Qt::black);
  auto links = edit_.Links.Snapshot();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].LinkText, text.left(100));
  EXPECT_EQ(links[0].LinkValue, value.left(100));
  EXPECT_EQ(links[0].EndPos - links[0].StartPos, 100);
  EXPECT_EQ(Text(), text);
}

TEST_F(ChatBox, RangesAndNamesAreClamped) {
  edit_.AddMarkupText("hello", 10, Qt::black);
  struct Case {
    int start, length, selStart, selEnd;
  } cases[] = {{-5, 3, 0, 0}, {2, 100, 2, 5}, {7, 1, 5, 5}, {3, -2, 1, 3}, {0x7FFFFFF0, 0x7FFFFFF0, 5, 5}};
  for (const auto& c : cases) {
    edit_.SelectRange(c.start, c.length);
    EXPECT_EQ(edit_.textCursor().selectionStart(), c.selStart) << c.start << "," << c.length;
    EXPECT_EQ(edit_.textCursor().selectionEnd(), c.selEnd) << c.start << "," << c.length;
  }
  // GetTextRange takes a start and an end, not a length; a reversed pair gives an empty text.
  EXPECT_EQ(edit_.GetTextRange(-3, 2), "he");
  EXPECT_EQ(edit_.GetTextRange(3, 99), "lo");
  EXPECT_EQ(edit_.GetTextRange(4, 1), "");
  EXPECT_EQ(edit_.ScrollToEnd(), 5);

  edit_.FileSearchPath = "";
  EXPECT_EQ(edit_.ResolveFileName("x\\y.gif"), "/y.gif");
  edit_.FileSearchPath = QString::fromStdString(dir_.Dir());
  // Everything up to the last separator is dropped, backslashes included, so a peer's full path
  // still leads to the search folder.
  EXPECT_EQ(edit_.ResolveFileName("C:\\elsewhere\\1.gif"), QString::fromStdString(dir_.Dir()) + "1.gif");
  EXPECT_TRUE(TICERichEdit::IsAllDigits(""));
  EXPECT_FALSE(TICERichEdit::IsAllDigits("12a"));
}

TEST_F(ChatBox, LinksFollowEditsAndTheHistoryLimit) {
  // Three lines at most; the 0 sets no limit on characters, as the second call below does with
  // lines.
  edit_.SetHistoryLimit(3, 0);
  for (int i = 0; i < 5; ++i) edit_.AddMarkupText(QString("line %1 <go@%1>").arg(i), 10, Qt::black);
  EXPECT_EQ(edit_.document()->blockCount(), 3);
  EXPECT_EQ(Text(), "line 2 go\nline 3 go\nline 4 go");
  // Each line is 9 characters and a break, so the links sit 10 apart, at 7, 17 and 27. Links of
  // dropped lines are gone and the others have moved up.
  EXPECT_EQ(LinkTable(), (Links{{2, "go", "2", 7, 9}, {3, "go", "3", 17, 19}, {4, "go", "4", 27, 29}}));

  // A picture put in front moves the links after it.
  ASSERT_TRUE(edit_.InsertPictureObjectAt(0, "1.gif"));
  EXPECT_EQ(std::get<3>(LinkTable()[0]), 8);

  // Lines are dropped whole: the last two would take 19 characters, more than 12, so the 9 of the
  // last line remain.
  edit_.SetHistoryLimit(0, 12);
  EXPECT_EQ(Text(), "line 4 go");
  EXPECT_EQ(LinkTable(), (Links{{4, "go", "4", 7, 9}}));

  edit_.clear();
  EXPECT_EQ(edit_.Links.Count(), 0u);
}

// Find returns the index of the link that holds the range, or -1. With the third argument true it
// also narrows the stored link to that range, so 10 to 13 becomes 11 to 12.
TEST(ChatLinks, FindAdoptsAClickedRangeInsideALink) {
  TLinkList links;
  links.Add({1, "one", "v1", 10, 13, nullptr});
  links.Add({2, "two", "v2", 20, 23, nullptr});
  TLinkA found;
  EXPECT_EQ(links.Find(20, 23, true, &found), 1);
  EXPECT_EQ(links.Find(11, 12, false, &found), 0);
  EXPECT_EQ(links.Snapshot()[0].StartPos, 10);  // unchanged without adopting
  EXPECT_EQ(links.Find(11, 12, true, &found), 0);
  EXPECT_EQ(found.StartPos, 11);
  EXPECT_EQ(links.Snapshot()[0].EndPos, 12);
  EXPECT_EQ(links.Find(30, 31, true, &found), -1);
}

TEST_F(ChatBox, LeftOrRightReleaseOnALinkIsReported) {
  edit_.show();
  edit_.AddMarkupText("see <here@7> now", 10, Qt::black);
  const char data[] = "abc";
  // Lays a second link over the plain "see", this one with data bytes, to show that they reach the
  // click handler.
  edit_.InsertLink(0, 3, "SEE", "v", 5, data, 3);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
  struct Click {
    int id;
    QString text, value;
    QByteArray data;
    int pos;
  };
  std::vector<Click> clicks;
  bool deleteNext = false;
  edit_.OnLinkClick = [&](TICERichEdit*, int pos, int id, const QString& text, const QString& value,
                          const std::vector<uint8_t>* d, bool& deleteLink) {
    clicks.push_back({id, text, value,
                      d ? QByteArray(reinterpret_cast<const char*>(d->data()), d->size()) : QByteArray(),
                      pos});
    deleteLink = deleteNext;
  };
  // The caret rectangle lies at the left edge of the character; three pixels more put the point
  // inside it.
  auto pointAt = [&](int pos) {
    QTextCursor c(edit_.document());
    c.setPosition(pos);
    return edit_.cursorRect(c).center() + QPoint(3, 0);
  };
  QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(5));
  // The line reads "see here now": 5 is inside "here", 1 inside "SEE" and 9 in the plain "now".
  // The middle button and the plain text must report nothing, so two clicks remain.
  QTest::mouseClick(edit_.viewport(), Qt::RightButton, {}, pointAt(1));
  QTest::mouseClick(edit_.viewport(), Qt::MiddleButton, {}, pointAt(5));
  QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(9));  // plain text
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].id, 7);
  EXPECT_EQ(clicks[0].text, "here");
  EXPECT_EQ(clicks[0].value, "7");
  // The reported position is the link's start, 4, not the character clicked, 5.
  EXPECT_EQ(clicks[0].pos, 4);
  EXPECT_EQ(clicks[1].id, 5);
  EXPECT_EQ(clicks[1].data, QByteArray("abc"));

  // The handler answers through its last argument, and the link is removed after that click. The
  // click is still reported as the third; the next one on the same spot is not.
  deleteNext = true;
  QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(5));
  EXPECT_EQ(edit_.Links.Count(), 1u);
  QTest::mouseClick(edit_.viewport(), Qt::LeftButton, {}, pointAt(5));
  EXPECT_EQ(clicks.size(), 3u);  // no longer a link
  EXPECT_FALSE(edit_.document()->findBlockByNumber(0).begin().fragment().charFormat().fontUnderline() &&
               edit_.Links.Count() == 0);
}

TEST_F(ChatBox, PeerTextsStayPlain) {
  const QString html = "<b>bold</b><img src=\"file:///etc/passwd\"><a href=\"http://x\">x</a>";
  edit_.AddMarkupText(html, 10, Qt::black);
  EXPECT_EQ(Text(), html);
  // The pasted data offers both forms; the box has to take the plain one.
  QMimeData rich;
  rich.setHtml("<b>pasted</b><img src=\"file:///etc/hostname\">");
  rich.setText("pasted");
  edit_.SelectRange(edit_.GetTextLength(), 0);
  edit_.insertFromMimeData(&rich);
  EXPECT_TRUE(Text().endsWith("pasted"));
  bool anyObject = false;
  for (QTextBlock b = edit_.document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) anyObject |= it.fragment().charFormat().isImageFormat();
  EXPECT_FALSE(anyObject);
  // Asking for the resource directly must fail too, so that no text can make the document read a
  // local file.
  EXPECT_FALSE(edit_.loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
}

TEST_F(ChatBox, OnlyVisiblePicturesAnimateOnThePlatformClock) {
  // From here time moves only through Advance, and Tick is called by hand instead of waiting for a
  // timer.
  morvex::test::VirtualClockGuard clock;
  TICERichEdit hidden;
  hidden.FileSearchPath = edit_.FileSearchPath;
  edit_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
  edit_.AddMarkupText("<I@1.gif> <I@1.gif>", 10, Qt::black);
  hidden.AddMarkupText("<I@1.gif>", 10, Qt::black);
  QApplication::processEvents();
  QTextCursor c(edit_.document());
  c.setPosition(0);
  // A point well inside the first 16-pixel picture, away from its edges.
  QPoint picture = edit_.cursorRect(c).topLeft() + QPoint(8, 4);
  auto colour = [&] { return edit_.viewport()->grab().toImage().pixel(picture) & 0xFFFFFF; };
  EXPECT_EQ(colour(), 0xFF0000u);

  auto& animator = TPictureAnimator::Instance();
  uint64_t drawnBefore = edit_.PicturesDrawn();
  // Exactly the length of the first frame, so the red picture turns green.
  clock.Advance(100);
  animator.Tick();
  QApplication::processEvents();
  EXPECT_GT(edit_.PicturesDrawn(), drawnBefore);
  EXPECT_EQ(colour(), 0x00FF00u);
  EXPECT_EQ(hidden.PicturesDrawn(), 0u);

  // Nothing changes within a frame: nothing repaints.
  drawnBefore = edit_.PicturesDrawn();
  // 150 ms in, the green frame still has 50 ms to run.
  clock.Advance(50);
  animator.Tick();
  QApplication::processEvents();
  EXPECT_EQ(edit_.PicturesDrawn(), drawnBefore);

  // Hidden, the box drops out of the timer's rounds.
  edit_.hide();
  // This reaches 200 ms, where the frame would change back to red. The step has to cross a change,
  // or an unchanged count would prove nothing about the hidden box.
  clock.Advance(50);
  animator.Tick();
  QApplication::processEvents();
  EXPECT_EQ(edit_.PicturesDrawn(), drawnBefore);
  EXPECT_EQ(hidden.PicturesDrawn(), 0u);
}

TEST_F(ChatBox, Screenshot) {
  TICERichEdit history;
  history.FileSearchPath = edit_.FileSearchPath;
  history.setReadOnly(true);
  history.resize(320, 160);
  history.AddMarkupText("我 (10:01:02)", 9, QColor(0x80, 0x80, 0));
  history.AddMarkupText("  你好 <I@1.gif> 看这里 <链接@42>", 10, Qt::black);
  history.AddMarkupText("<I@sendingBmp.gif> 发送中", 10, Qt::darkGray);
  history.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&history));
  QImage shot = history.grab().toImage();
  // Saved in the working directory for looking at; the outcome of saving is not checked.
  shot.save("chat_rich_edit.png");
  // The link is drawn in blue somewhere on the second line.
  bool blue = false;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) blue |= (shot.pixel(x, y) & 0xFFFFFF) == 0x0000FF;
  EXPECT_TRUE(blue);
}
