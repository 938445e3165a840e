// The readers' group chat: the font prefix and escapes on the wire, the reader list from the
// tracker, sending to one reader or all, messages that came while hidden, keys, a screenshot.
#include "nuvel/reader/text_chat.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <cstring>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/group_chat_text.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"
#include "testing/virtual_clock.h"

namespace {

// Expected widget texts go through Q, wire texts through Gbk. The two must not be mixed: prefix
// counts are in GBK bytes, and 宋体 takes 4 bytes there but 6 in UTF-8.
QString Q(const char* s) { return QString::fromUtf8(s); }
std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// ---- the texts on the wire

TEST(GroupChatText, PrefixOfTheChatFontAndOfEveryItem) {
  TGroupFont chat;
  chat.name = Gbk("宋体");
  chat.size = 9;
  // The count covers the bytes of the items after the digits: "N=" 2, the name 4, ";" 1 and "S=9;"
  // 4 make 11. A font with nothing set gives no prefix at all, not "#0".
  EXPECT_EQ(EncodeFontPrefix(chat), Gbk("#11N=宋体;S=9;"));
  EXPECT_EQ(EncodeFontPrefix(TGroupFont()), "");
  TGroupFont all;
  all.size = 12;
  all.color = 255;
  all.bold = all.underline = true;
  // Unset fields are left out, here the name: "S=12;" 5, "C=255;" 6 and "T=BU;" 5 make 16.
  EXPECT_EQ(EncodeFontPrefix(all), "#16S=12;C=255;T=BU;");
  // What is written reads back, the rest of the text untouched.
  for (const TGroupFont& f : {chat, all}) {
    // Decoding cuts the prefix off the string it is given, so the same variable holds the bare
    // text afterwards.
    std::string text = EncodeFontPrefix(f) + "rest";
    TGroupFont read;
    ASSERT_TRUE(DecodeFontPrefix(text, &read));
    EXPECT_EQ(read, f);
    EXPECT_EQ(text, "rest");
  }
}

TEST(GroupChatText, TextsWithoutAWholePrefixStayAsTheyCame) {
  // No "#", no digit, a length of 0, one past the end, digits to the end.
  for (const char* raw : {"", "a#b", "#x", "#0", "#0abc", "##", "#99x", "#4abc", "#123", "#1"}) {
    std::string text = raw;
    TGroupFont font;
    // A size that no case carries, so the comparison with a fresh TGroupFont fails if a refused
    // text leaves the caller's font as it was.
    font.size = 33;
    EXPECT_FALSE(DecodeFontPrefix(text, &font)) << raw;
    EXPECT_EQ(text, raw);
    EXPECT_EQ(font, TGroupFont()) << "reset even when nothing was read";
  }
}

TEST(GroupChatText, PeerItemsAreTakenWithinBounds) {
  struct Case {
    std::string items;
    TGroupFont want;
  };
  TGroupFont big, keepName, colour, styles;
  big.size = 72;
  // Negative colours are legal: -16777201 is 0xFF00000F as a signed 32-bit value. The case with
  // 4294967296, which is 2^32, no longer fits 32 bits and leaves the colour unset.
  colour.color = -16777201;
  styles.italic = styles.underline = true;
  // A name of 32 bytes is refused whole, not cut: keepName is never filled in, so the expected
  // font has no name.
  const std::string longName(32, 'n');
  const Case cases[] = {
      {"S=72;", big},
      {"S=73;", TGroupFont()},
      {"S=0;", TGroupFont()},
      {"S=x;", TGroupFont()},
      {"S=99999999999999999999;", TGroupFont()},
      {"N=" + longName + ";", keepName},
      {"N=;", TGroupFont()},
      {"C=-16777201;", colour},
      {"C=4294967296;", TGroupFont()},
      {"C=red;", TGroupFont()},
      {"T=xUI;", styles},
      {"noequals;Z=1;S=72", TGroupFont()},  // text after the last ";" is no item
  };
  for (const Case& c : cases) {
    // The count is built from the items, so the frame is right in each case and just the items
    // differ. The name case becomes "#35N=...;body": 2 + 32 + 1 bytes.
    std::string text = "#" + std::to_string(c.items.size()) + c.items + "body";
    TGroupFont font;
    // A refused item does not fail the decoding. The prefix is still removed and true returned,
    // even when no item was usable, so true does not mean that a font was read.
    ASSERT_TRUE(DecodeFontPrefix(text, &font)) << c.items;
    EXPECT_EQ(font, c.want) << c.items;
    EXPECT_EQ(text, "body");
  }
}

TEST(GroupChatText, EscapesRoundTripAndBadEscapesKeepTheText) {
  // Each "#" is doubled by itself, so a run of two becomes four.
  EXPECT_EQ(EscapeHashes("a#b##"), "a##b####");
  for (const std::string& t :
       {std::string("a#b"), std::string("#"), std::string("##x#"), std::string(), Gbk("价格#1 元")})
    EXPECT_EQ(UnescapeText(EscapeHashes(t)), t);
  // A nested prefix goes; a lone "#" or a bad count gives the whole text back.
  EXPECT_EQ(UnescapeText("x#3abcy##z"), "xy#z");
  // One bad spot spoils the whole text, not just the part after it. In "a#9bc" the count asks for
  // 9 bytes where 2 are left, and in "#12" the digits run to the end.
  for (const char* t : {"a#b", "a#0b", "a#9bc", "end#", "#12"}) EXPECT_EQ(UnescapeText(t), t) << t;
}

TEST(GroupChatText, ReaderNamesSplitWithinTheLimit) {
  const std::string answer = "b;;A;last";
  // Empty names are dropped, a last name without ";" still counts, and the order stays that of the
  // answer; sorting is left to the window's list.
  EXPECT_EQ(SplitReaderNames(answer.data(), answer.size()), (std::vector<std::string>{"b", "A", "last"}));
  EXPECT_TRUE(SplitReaderNames(nullptr, 10).empty());
  std::string many;
  // 1500 names are well past the limit. The first 1000 are kept, so the last one is r999.
  for (int i = 0; i < 1500; ++i) many += "r" + std::to_string(i) + ";";
  const auto names = SplitReaderNames(many.data(), many.size());
  ASSERT_EQ(names.size(), kMaxReaderNames);
  EXPECT_EQ(names.back(), "r999");
}

TEST(GroupChatText, ColoursByTheirBytes) {
  // The lowest byte is red and the third is blue, the reverse of the usual RRGGBB reading:
  // 0x0000FF is pure red.
  EXPECT_EQ(GroupColor(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(GroupColor(0x00FF00), QColor(0, 255, 0));
  EXPECT_EQ(GroupColor(0x12FF0000), QColor(0, 0, 255)) << "a high byte other than 0x80/0xFF is ignored";
  // System colours come from the palette of the running application, so the expected value is
  // asked from it too and not written as a constant.
  EXPECT_EQ(GroupColor(kClWindowText), QApplication::palette().color(QPalette::WindowText));
  EXPECT_EQ(GroupColor(static_cast<int32_t>(0xFF000008u)),
            QApplication::palette().color(QPalette::WindowText));
}

// ---- the window

// The tracker library as the test plays it.
struct FakeTracker {
  std::string answer;  // joined names
  // 1 is success. Another value is handed back as it is, with the buffer and the size left
  // untouched.
  int result = 1;
  int queries = 0;
  // The buffer size the caller offered, noted before *size is overwritten with the answer's
  // length.
  int lastSize = 0;
  std::pair<int, int> lastKeys;
  // Runs inside the query, before the answer is copied, to play what may happen while the real
  // call waits, such as a timer tick.
  std::function<void()> duringQuery;
  std::map<std::string, std::pair<unsigned long, unsigned short>> liaison;

  // The callbacks below capture nothing and find the fake through this pointer. One FakeTracker
  // may live at a time: a second would take over the pointer, and the end of either clears it.
  static FakeTracker*& Current() {
    static FakeTracker* t = nullptr;
    return t;
  }
  FakeTracker() { Current() = this; }
  ~FakeTracker() { Current() = nullptr; }

  static TTrackerFunctions Functions() {
    TTrackerFunctions f;
    f.QueryTrackerInfo = [](int key, int key2, int mode, int kind, int, char* out, int* size) {
      FakeTracker* t = Current();
      ++t->queries;
      t->lastKeys = {key, key2};
      t->lastSize = *size;
      if (mode != 0 || kind != 0) return -1;
      if (t->duringQuery) t->duringQuery();
      if (t->result != 1) return t->result;
      // An answer that does not fit is refused, not cut. A test with a long list must stay within
      // the caller's buffer or it gets an empty list.
      if (static_cast<int>(t->answer.size()) > *size) return -1;
      // No terminating zero is written; the caller has just *size to tell where the names end.
      t->answer.copy(out, t->answer.size());
      *size = static_cast<int>(t->answer.size());
      return 1;
    };
    f.QueryTrackerLiaisonAddr = [](const char* name, unsigned long* ip, unsigned short* port, unsigned long*,
                                   unsigned short*) {
      auto it = Current()->liaison.find(name);
      // For an unknown reader ip and port are not written, so the caller has to start them at 0.
      // The send to dave further down relies on that.
      if (it == Current()->liaison.end()) return 0;
      *ip = it->second.first;
      *port = it->second.second;
      return 1;
    };
    return f;
  }
};

// One call of SendIMText with the address and port it was given, which the fake core's own record
// is not passed.
struct SentTo {
  std::string peer, text;
  unsigned long ip;
  unsigned short port;
};

class TextChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TCoreFunctions f = FakeAccountCore::Functions();
    // The lambda captures nothing, hence the static sent(). It records the call before returning
    // sendResult, so refused messages are in the list as well.
    f.SendIMText = [](char* to, const char* text, const char* extra, unsigned long ip, unsigned short port) {
      sent().push_back({to, text, ip, port});
      FakeAccountCore::Me()->sent.push_back({to, text, extra});
      return FakeAccountCore::Me()->sendResult;
    };
    core_.BindFunctions(f);
    SetCoreProxy(&core_);
    // The list is static and outlives a test; without this the next test would count the messages
    // of the one before.
    sent().clear();
    TTextChatEnvironment env;
    env.core = &core_;
    // Reads myName_ at each call through the fixture, which outlives the handler.
    env.MyName = [this] { return myName_; };
    env.tracker = FakeTracker::Functions();
    const QString bin = QApplication::applicationDirPath();
    env.graphicsFolder = bin + "/Graphics/";
    env.emotionsFolder = bin + "/Emotions/";
    handler_ = std::make_unique<TChatMessageHandler>(std::move(env));
  }
  void TearDown() override {
    // The handler goes first, while the core it was given is still registered and alive.
    handler_.reset();
    SetCoreProxy(nullptr);
  }
  static std::vector<SentTo>& sent() {
    static std::vector<SentTo> s;
    return s;
  }
  // Event 310 (texts in GBK).
  void Message(const std::string& sender, const std::string& text) {
    instant_msg_info m;
    rosterly::CopyGbkText(m.sender, sizeof m.sender, sender.c_str());
    rosterly::CopyGbkText(m.receiver, sizeof m.receiver, "alice");
    m.SetText(text.c_str());
    // The event carries just the address of the local m, so it has to be handled before this call
    // returns. The tests count on that too and look at the window straight afterwards.
    core_.DispatchPlatformEvent(kIMTextEvent, reinterpret_cast<intptr_t>(&m));
  }
  TfrmTextChat* Open(const char* readers = "bob;carol;alice") {
    // The answer must be in place before LoadReaders, which queries at once. That query counts in
    // tracker_.queries.
    tracker_.answer = Gbk(readers);
    TfrmTextChat* w = handler_->TextChat();
    w->LoadReaders(7, 3);
    w->StartGroupChat(Q("晨报"));
    return w;
  }
  // One entry per text block. A shown message takes two, its header and its text, and the opening
  // notice is entry 0, so message n, counted from 0, has its text at 2 + 2n as long as it is a
  // single line.
  static QStringList Lines(TfrmTextChat* w) {
    QStringList out;
    for (QTextBlock b = w->redtAll->document()->begin(); b.isValid(); b = b.next()) out << b.text();
    return out;
  }
  // A header line without its time.
  static QString Header(const QString& line) { return line.mid(line.indexOf(' ') + 1); }
  void Select(TfrmTextChat* w, const char* name) {
    auto items = w->lsvReaderList->findItems(Q(name), Qt::MatchExactly);
    // A failed ASSERT leaves just this helper; the calling test goes on with the old selection.
    ASSERT_EQ(items.size(), 1);
    w->lsvReaderList->setCurrentItem(items.first());
  }

  morvex::test::VirtualClockGuard clock_;
  TMessageLoopAdapter adapter_;
  FakeAccountCore fake_;
  FakeTracker tracker_;
  TCoreProxy core_;
  std::string myName_ = "alice";
  std::unique_ptr<TChatMessageHandler> handler_;
};

TEST_F(TextChatTest, ReaderListInTextOrderWithTheKeysAndTheBuffer) {
  TfrmTextChat* w = Open("b;A;上海;北京;安徽;;a2");
  EXPECT_EQ(tracker_.lastKeys, std::make_pair(7, 3));
  EXPECT_EQ(tracker_.lastSize, kReaderListBytes);
  // The Chinese names are in pinyin order: An, Bei, Shang. By Unicode code points 上海 (U+4E0A)
  // would come first and 安徽 (U+5B89) last, so a plain QString comparison fails here. The empty
  // name between ";;" is gone.
  EXPECT_EQ(w->Readers(), QStringList({"A", "a2", "b", Q("安徽"), Q("北京"), Q("上海")}));
  // A failed query leaves the list empty until the next run.
  tracker_.result = -2;
  w->LoadReaders(7, 3);
  EXPECT_TRUE(w->Readers().isEmpty());
  // Past a thousand names the rest is left out.
  tracker_.result = 1;
  tracker_.answer.clear();
  // The 1200 names take 12090 bytes. They have to fit the window's buffer, or the fake refuses the
  // query and the list is empty instead of cut at the limit.
  for (int i = 0; i < 1200; ++i) tracker_.answer += "reader" + std::to_string(i) + ";";
  w->LoadReaders(7, 3);
  EXPECT_EQ(w->lsvReaderList->count(), static_cast<int>(kMaxReaderNames));
}

TEST_F(TextChatTest, ReloadEveryMinuteKeepsTheSelectionAndNeverNests) {
  // A window a message made has no keys: its timer asks nothing.
  Message("bob", "hi");
  TfrmTextChat* w = handler_->TextChat(false);
  ASSERT_NE(w, nullptr);
  // Moving the virtual clock makes the timer due; ProcessMessages then lets it run.
  clock_.Advance(kReaderReloadMs);
  ProcessMessages();
  EXPECT_EQ(tracker_.queries, 0);
  w = Open("bob;carol;dave");
  Select(w, "carol");
  tracker_.answer = "aaron;carol;dave";
  clock_.Advance(kReaderReloadMs);
  ProcessMessages();
  // One query from Open and one from the timer. The timer uses the keys of the last LoadReaders.
  EXPECT_EQ(tracker_.queries, 2);
  EXPECT_EQ(w->Readers(), QStringList({"aaron", "carol", "dave"}));
  EXPECT_EQ(w->SelectedReader(), "carol");
  // A tick during the query's wait asks nothing more.
  tracker_.duringQuery = [&] { w->Timer1Timer(); };
  w->LoadReaders(7, 3);
  // Just the outer call reached the tracker: the tick inside it returned without a query.
  // Otherwise the fake would call duringQuery again and again without end.
  EXPECT_EQ(tracker_.queries, 3);
  // The selected reader gone: no selection, so nothing goes to somebody else.
  tracker_.duringQuery = nullptr;
  tracker_.answer = "aaron;dave";
  w->LoadReaders(7, 3);
  // carol stood in row 1, where dave is now. Restoring the selection by row instead of by name
  // would send the next message to dave.
  EXPECT_EQ(w->SelectedReader(), "");
}

TEST_F(TextChatTest, SendingRefusesWhatCannotGo) {
  MessageBoxRecorder boxes;
  struct Case {
    const char* readers;
    QString text;
    bool all;
    const char* select;
    const char* box;
  };
  // The first and fourth case differ in the list: empty in one, filled but with nothing selected
  // in the other, each with its own text. In the last case the only reader is ourselves, so
  // sending to all reaches nobody.
  const Case cases[] = {
      {"", "hi", false, nullptr, "没有选择发送对象"},
      {"bob", "", false, "bob", "发送内容不能为空，请重新输入。"},
      {"bob", QString(512, 'x'), false, "bob", "发送信息最大长度为512"},
      {"bob;carol", "hi", false, nullptr, "请选择发送对象"},
      {"alice", "hi", true, nullptr, "没有发送给任何人"},
  };
  for (const Case& c : cases) {
    TfrmTextChat* w = Open(c.readers);
    // All cases share one window, so the selection, the check box and the text are set anew each
    // time.
    w->lsvReaderList->clearSelection();
    if (c.select) Select(w, c.select);
    w->chbSendToAll->setChecked(c.all);
    w->redtSend->setPlainText(c.text);
    w->btnSendClick();
    // Must stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(boxes.boxes.size(), 1u) << c.box;
    EXPECT_EQ(boxes.boxes[0].text, Q(c.box));
    EXPECT_EQ(boxes.boxes[0].caption, Q(kApplicationTitle));
    boxes.boxes.clear();
    EXPECT_TRUE(sent().empty()) << c.box;
    EXPECT_EQ(w->redtSend->toPlainText(), c.text) << "kept for another try";
  }
  // Every reader the core refuses counts as not sent.
  fake_.sendResult = 0;
  // sent() is not checked from here on: the fake records each attempt even when it answers 0. The
  // box comes from the results, not from the number of calls.
  TfrmTextChat* w = Open("bob;carol");
  w->chbSendToAll->setChecked(true);
  w->redtSend->setPlainText("hi");
  w->btnSendClick();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, Q("没有发送给任何人"));
}

TEST_F(TextChatTest, OneReaderOrAllEachWithItsLiaison) {
  MessageBoxRecorder boxes;
  tracker_.liaison = {{"bob", {0x0100007F, 16000}}, {"carol", {0x0200007F, 80}}};
  TfrmTextChat* w = Open("bob;carol;alice");
  // 511 characters go; the sign between two letters is doubled after the prefix.
  const QString longText = "a#b" + QString(508, 'x');
  // The limit holds for the typed text, 3 + 508 = 511 characters. On the wire it grows to 526
  // bytes, 14 for the prefix and 1 for the doubled "#", and still goes.
  w->redtSend->setPlainText(longText);
  Select(w, "carol");
  w->btnSendClick();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].peer, "carol");
  EXPECT_EQ(sent()[0].text, Gbk("#11N=宋体;S=9;a##b") + std::string(508, 'x'));
  EXPECT_EQ(sent()[0].ip, 0x0200007Fu);
  EXPECT_EQ(sent()[0].port, 80);
  EXPECT_TRUE(w->redtSend->toPlainText().isEmpty());
  // To all: once each, never to ourselves; a reader the tracker has no address for gets 0, 0.
  sent().clear();
  tracker_.answer = "bob;carol;dave;alice";
  w->LoadReaders(7, 3);
  w->chbSendToAll->setChecked(true);
  w->redtSend->setPlainText(Q("大家好"));
  w->btnSendClick();
  // Four readers are listed and alice is skipped. The messages leave in the order of the sorted
  // list.
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[0].peer, "bob");
  EXPECT_EQ(sent()[1].peer, "carol");
  EXPECT_EQ(sent()[2].peer, "dave");
  EXPECT_EQ(sent()[2].ip, 0u);
  for (const SentTo& s : sent()) EXPECT_EQ(s.text, Gbk("#11N=宋体;S=9;大家好"));
  EXPECT_TRUE(boxes.boxes.empty());
  const QStringList lines = Lines(w);
  // The notice, then two lines for each press of the button. The send to all is shown once, not
  // once per reader. Header cuts a line after its first space, which removes the time.
  ASSERT_GE(lines.size(), 5);
  EXPECT_EQ(Header(lines[1]), Q("对 carol 说:"));
  EXPECT_EQ(lines[2], longText);
  EXPECT_EQ(Header(lines[3]), Q("对 所有人 说:"));
  EXPECT_EQ(lines[4], Q("大家好"));
}

TEST_F(TextChatTest, MessagesShowStrippedAndSurviveTheOpening) {
  // Before the window was ever opened: made hidden, the application flashes.
  Message("bob", Gbk("#11N=宋体;S=9;a##b"));
  TfrmTextChat* w = handler_->TextChat(false);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->Flashes(), 1);
  // A one-to-one window's text was never escaped: shown as it came.
  Message("carol", "item #3 abc");
  Message("dave", "#99 not a prefix");
  w = Open();
  const QStringList lines = Lines(w);
  // One notice and three held messages of two lines each.
  ASSERT_EQ(lines.size(), 7);
  EXPECT_TRUE(lines[0].endsWith(Q("交谈中请勿轻信汇款、中奖等消息，更不要透露密码、银行帐号等个人信息。")));
  EXPECT_EQ(Header(lines[1]), Q("bob 说:"));
  EXPECT_EQ(lines[2], "a#b");
  // Without a prefix at the start the text is not unescaped. If it were, "#3" would swallow the
  // three characters " ab" and leave "item c".
  EXPECT_EQ(lines[4], "item #3 abc");
  EXPECT_EQ(lines[6], "#99 not a prefix");
  // The received text in the prefix's font, the header in blue.
  QTextBlock text = w->redtAll->document()->findBlockByNumber(2);
  const QTextCharFormat f = text.begin().fragment().charFormat();
  EXPECT_EQ(f.font().pointSize(), 9);
  EXPECT_EQ(f.font().family(), Q("宋体"));
  QTextBlock header = w->redtAll->document()->findBlockByNumber(1);
  EXPECT_EQ(header.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 255));
  // Opened again: what was shown while visible is not repeated.
  Message("bob", "later");
  w->StartGroupChat(Q("晨报"));
  // Opening clears the history, so just the notice is left. "later" came while the window was
  // visible and was therefore not held.
  EXPECT_EQ(Lines(w).size(), 1);
  // Closed again: the newest messages wait for the next opening, within their bound.
  w->close();
  for (int i = 0; i < 250; ++i) Message("bob", "m" + std::to_string(i));
  w->StartGroupChat(Q("晨报"));
  const QStringList held = Lines(w);
  // Of 250 messages the oldest 50 are dropped and m50 to m249 stay, 200 in all, which gives 401
  // lines.
  ASSERT_EQ(held.size(), 1 + 2 * static_cast<int>(kMaxHiddenMessages));
  EXPECT_EQ(held[2], "m50");
  EXPECT_EQ(held.back(), "m249");
}

// Both IM handlers see every message: one sent to the readers of a page shows in the group
// window only, one typed in a one-to-one window in that partner's window (and, as before, in
// the group window too).
TEST_F(TextChatTest, AGroupMessageOpensNoOneToOneWindow) {
  TChatEnvironment env;
  env.core = &core_;
  env.MyName = [this] { return myName_; };
  // A second handler on the same core, so each event reaches both. As a local it is gone before
  // TearDown takes down the first handler and the core.
  TChatCtrl chats(std::move(env));
  TGroupFont styled;
  styled.size = 12;
  styled.color = 255;
  styled.bold = true;
  // Being a group message asks for more than DecodeFontPrefix does: that accepts a well-framed
  // prefix with an unknown item, while here "#4X=1;rest" must count as typed text. Blanks around
  // the text do not matter.
  struct Case {
    const char* what;
    std::string text;
    bool group;
  } cases[] = {
      {"the group chat's own font", Gbk("#11N=宋体;S=9;hi alice"), true},
      {"another font, blanks around", " " + EncodeFontPrefix(styled) + "x\r\n", true},
      {"a prefix and an escaped hash", Gbk("#11N=宋体;S=9;第##1条"), true},
      {"typed text", "hi alice", false},
      {"a number after a hash", "#1 priority", false},
      {"a count over text that is no font", "#3abc", false},
      {"items cut short", "#4N=ab", false},
      {"an unknown item", "#4X=1;rest", false},
      {"the hash escaped as the group chat would, no prefix", "a##b", false},
  };
  TfrmTextChat* group = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int linesBefore = static_cast<int>(Lines(group).size());
    // Closes bob's window from the case before, so that FindChat answers for this message alone.
    chats.CloseAll();
    Message("bob", c.text);
    TFrmChat* own = nullptr;
    EXPECT_EQ(chats.FindChat(Q("bob"), nullptr, &own), !c.group);
    EXPECT_EQ(Lines(group).size(), linesBefore + 2);
    // Drops the header line and compares the rest: the one-to-one window shows the text trimmed
    // but otherwise raw, "a##b" with both signs.
    if (own)
      EXPECT_EQ(own->redtAll->toPlainText().section('\n', 1), QString::fromStdString(c.text).trimmed());
  }
  EXPECT_EQ(Lines(group)[2], Q("hi alice"));
}

TEST_F(TextChatTest, KeysSendAndClose) {
  MessageBoxRecorder boxes;
  TfrmTextChat* w = Open("bob");
  Select(w, "bob");
  w->redtSend->setFocus();
  w->redtSend->setPlainText("one");
  QTest::keyClick(w->redtSend, Qt::Key_Return, Qt::ControlModifier);
  w->redtSend->setPlainText("two");
  QTest::keyClick(w->redtSend, Qt::Key_S, Qt::AltModifier);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].text, Gbk("#11N=宋体;S=9;one"));
  EXPECT_EQ(sent()[1].text, Gbk("#11N=宋体;S=9;two"));
  // The box would hold a line break or a letter if the key also reached the editor after sending.
  EXPECT_TRUE(w->redtSend->toPlainText().isEmpty()) << "no line break typed";
  // Alt+Shift+S is not Alt+S.
  w->redtSend->setPlainText("three");
  QTest::keyClick(w->redtSend, Qt::Key_S, Qt::AltModifier | Qt::ShiftModifier);
  EXPECT_EQ(sent().size(), 2u);
  struct Close {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  };
  for (const Close& c : {Close{Qt::Key_Escape, Qt::NoModifier}, Close{Qt::Key_C, Qt::AltModifier},
                         Close{Qt::Key_3, Qt::AltModifier | Qt::KeypadModifier}}) {
    // The key before closed the window, so it is opened again for each one.
    w->StartGroupChat(Q("晨报"));
    ASSERT_TRUE(w->isVisible());
    QTest::keyClick(w->redtSend, c.key, c.mods);
    EXPECT_FALSE(w->isVisible()) << c.key;
  }
  // Alt with the 3 of the main keys does not close.
  w->StartGroupChat(Q("晨报"));
  // The same key code as in the loop, without KeypadModifier; that modifier alone tells the two
  // keys apart.
  QTest::keyClick(w->redtSend, Qt::Key_3, Qt::AltModifier);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(boxes.boxes.empty());
}

// Three readers' lines as the user sees them.
TEST_F(TextChatTest, Screenshot) {
  MessageBoxRecorder boxes;
  TfrmTextChat* w = Open("bob;carol;alice");
  TGroupFont red;
  red.name = Gbk("宋体");
  red.size = 12;
  red.color = 0x0000FF;
  red.bold = true;
  Message("bob", EncodeFontPrefix(red) + Gbk("大家好，今天的头版不错"));
  // The count 11 ends before 第, so the "##1" behind it belongs to the text and shows as "#1".
  Message("carol", Gbk("#11N=宋体;S=9;第3版的##1条新闻也好"));
  Select(w, "bob");
  w->redtSend->setPlainText(Q("谢谢 bob"));
  w->btnSendClick();
  // Lets pending layout and painting finish before the picture is taken.
  QApplication::processEvents();
  const QImage shot = w->grab().toImage();
  shot.save("nuvel_group_chat.png");
  EXPECT_EQ(shot.width(), 470);
  // The resizable frame: rounded corners, its title buttons laid out again at each size.
  EXPECT_FALSE(w->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(w->mask().contains(QPoint(200, 0)));
  EXPECT_EQ(w->lblCaption->text(), Q("与《晨报》网友聊天中"));
  EXPECT_EQ(w->btnClose->geometry(), QRect(470 - 34, 5, 18, 18));
  w->resize(600, 500);
  // The buttons keep their distance from the right edge: 600 - 34 = 566. btnMax stands 19 further
  // left, its own width of 18 and a gap of 1.
  EXPECT_EQ(w->btnClose->geometry(), QRect(600 - 34, 5, 18, 18));
  EXPECT_EQ(w->btnMax->geometry(), QRect(600 - 53, 5, 18, 18));
  EXPECT_FALSE(w->mask().contains(QPoint(599, 499)));
  // Blue header pixels for the readers, green for our own line.
  bool blue = false, green = false;
  const QImage history = w->redtAll->viewport()->grab().toImage();
  for (int y = 0; y < history.height(); ++y)
    for (int x = 0; x < history.width(); ++x) {
      const QColor c = history.pixelColor(x, y);
      // Loose bounds, since smoothed glyph edges mix with the background. bob's red text passes
      // neither test, as both want little red.
      blue = blue || (c.blue() > 200 && c.red() < 60 && c.green() < 60);
      green = green || (c.green() > 100 && c.red() < 60 && c.blue() < 60);
    }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(green);
  // Our own name stays in the list; it is left out when sending to all.
  EXPECT_EQ(w->Readers(), QStringList({"alice", "bob", "carol"}));
}

}  // namespace
