/*
 * Checks both steps a request goes through: CopyTrayRequest takes a bounded copy of the sender's
 * bytes, and ExecuteCopyDataRequest acts on that copy and returns a line describing the outcome.
 * What reaches the engine is read back from RecordingEngine, and what the user would see from
 * BalloonLog. The recording engine is one shared instance, so it has to be reset before a test
 * counts its commands.
 */
#include "perchlight/tray_requests.h"

#include <gtest/gtest.h>

#include "hawser/engine_records.h"
#include "perchlight/tests/recording_engine.h"
#include "platform/codepage.h"

namespace perchlight {
namespace {

using test::RecordingEngine;

// Both lists grow together, so the same index in titles and texts belongs to one balloon.
struct BalloonLog : TrayServices {
  std::vector<std::string> titles, texts;
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon) override {
    texts.push_back(text);
    titles.push_back(title);
  }
};

struct Requests : ::testing::Test {
  void SetUp() override {
    RecordingEngine::Instance().Reset();
    engine.Set(test::RecordingSendCommand2, nullptr);
  }
  std::string Run(uint32_t code, const std::string& text) {
    // The size includes the terminating zero, as the window's senders count it.
    auto copy = CopyTrayRequest(code, text.c_str(), text.size() + 1);
    EXPECT_TRUE(copy);
    return ExecuteCopyDataRequest(*copy, engine, balloons);
  }
  // Passes the bytes as they are, with no terminator added, because an engine record carries its
  // own length in its first word.
  std::string RunRecord(const std::vector<uint8_t>& rec) {
    auto copy = CopyTrayRequest(PassEngineCommand, rec.data(), rec.size());
    EXPECT_TRUE(copy);
    return ExecuteCopyDataRequest(*copy, engine, balloons);
  }
  EngineLink engine;
  BalloonLog balloons;
};

// The limit applies to the bytes that came in: kMaxRequestPayload of them are accepted, and the
// copy is one longer for the zero put behind them. That zero lets the payload be read as a C
// string even when the sender left it out.
TEST(TrayRequestCopy, BoundsAndTerminator) {
  std::string big(kMaxRequestPayload + 1, 'x');
  EXPECT_FALSE(CopyTrayRequest(9, big.data(), big.size()));
  auto ok = CopyTrayRequest(9, big.data(), kMaxRequestPayload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.size(), kMaxRequestPayload + 1);
  EXPECT_EQ(ok->payload.back(), 0);
  auto unterminated = CopyTrayRequest(2, "abc", 3);
  ASSERT_TRUE(unterminated);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(unterminated->payload.data())), "abc");
  // The first byte makes the little-endian length word 16, the size of a bare header.
  uint8_t rec[16] = {16};
  auto command = CopyTrayRequest(PassEngineCommand, rec, sizeof rec);
  ASSERT_TRUE(command);
  // A short record still gets a block of the full fixed size; its own length word says how much of
  // it counts.
  EXPECT_EQ(command->payload.size(), kEngineCommandBlock);
  EXPECT_FALSE(CopyTrayRequest(PassEngineCommand, rec, 15));
  std::vector<uint8_t> tooLong(kEngineCommandBlock + 1);
  EXPECT_FALSE(CopyTrayRequest(PassEngineCommand, tooLong.data(), tooLong.size()));
  EXPECT_FALSE(CopyTrayRequest(9, nullptr, 4));
}

// Leading digits are used and the rest ignored, so "7x" is 7. Text without a usable number gives
// 0, and so does a value too large for 32 bits, instead of wrapping to some other task.
TEST(TrayRequestCopy, TaskNumbers) {
  struct Case {
    const char* text;
    uint32_t n;
  } cases[] = {{"12", 12}, {"0", 0}, {"abc", 0}, {"", 0}, {"-5", 0}, {"99999999999", 0}, {"7x", 7}};
  for (const Case& c : cases) {
    auto copy = CopyTrayRequest(ShowTaskProgress, c.text, strlen(c.text) + 1);
    EXPECT_EQ(TaskNumberOfRequest(*copy), c.n) << c.text;
  }
}

// The text before the bar is the hash and the text after it the name. The 540 bytes are a 16-byte
// header, two 260-byte fields at 16 and 276, and the flag at 536, which alone tells the two
// request codes apart here.
TEST_F(Requests, PlayRequestsSendPlayMedia) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    uint32_t code;
    uint32_t flag;
  } cases[] = {{PlayLink, 1}, {PlayPageMedia, 0}};
  for (const Case& c : cases) {
    RecordingEngine::Instance().Reset();
    std::string line = Run(c.code, hash + "|clip a.mp4");
    auto sent = RecordingEngine::Instance().Sent();
    ASSERT_EQ(sent.size(), 1u) << line;
    const auto& r = sent[0].record;
    ASSERT_EQ(r.size(), 540u);
    EXPECT_EQ(sent[0].Category(), 2u);
    EXPECT_EQ(sent[0].Command(), 5u);
    EXPECT_EQ(hawser::GetText(r.data() + 16, 260), hash);
    EXPECT_EQ(hawser::GetText(r.data() + 276, 260), "clip a.mp4");
    EXPECT_EQ(hawser::GetLE32(r.data() + 536), c.flag);
    EXPECT_NE(line.find("name \"clip a.mp4\" flag " + std::to_string(c.flag)), std::string::npos) << line;
  }
  EXPECT_TRUE(balloons.titles.empty());
  RecordingEngine::Instance().Reset();
  // Set after Reset and before Run, so this play request is answered with 1, which brings up the
  // busy balloon.
  RecordingEngine::Instance().playResult = 1;
  Run(PlayLink, hash + "|busy.mp4");
  ASSERT_EQ(balloons.titles.size(), 1u);
  EXPECT_EQ(balloons.titles[0], plat::Utf8ToGbkLossy("文件正在下载中，不能播放。"));
  EXPECT_EQ(balloons.texts[0], "busy.mp4");
  RecordingEngine::Instance().Reset();
  Run(PlayLink, "no bar");
  EXPECT_TRUE(RecordingEngine::Instance().Sent().empty());
}

TEST_F(Requests, EngineCommandsPassWithTheirReplySize) {
  auto make = [](uint32_t length, uint32_t cat, uint32_t cmd, uint32_t word16 = 0) {
    std::vector<uint8_t> r(length, 0);
    hawser::PutLE32(r.data(), length);
    hawser::PutLE32(r.data() + 4, cat);
    hawser::PutLE32(r.data() + 8, cmd);
    // A 16-byte record has no word at 16, so writing it there would run past the vector.
    if (length >= 20) hawser::PutLE32(r.data() + 16, word16);
    return r;
  };
  // The request holds no 77, so the number in the line comes from the engine's answer.
  EXPECT_NE(RunRecord(make(837, 2, 2)).find("task 77"), std::string::npos);
  RunRecord(make(57, 3, 5));
  RunRecord(make(20, 3, 2, 0));
  RunRecord(make(20, 4, 5, 3));
  RunRecord(make(16, 1, 1));
  auto sent = RecordingEngine::Instance().Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].record.size(), 837u);
  // The record arrives with its own 20 bytes, not the padded block it was copied into.
  EXPECT_EQ(sent[3].record, make(20, 4, 5, 3));
  EXPECT_EQ(ReplySizeFor(3, 5, nullptr, 57), 641u);
  // For category 3, command 2 the reply size depends on the record's word at 16: zero gets 24
  // bytes, a number such as 4 gets 641. The other pairs here are sized without looking at the
  // record, hence the null pointers.
  std::vector<uint8_t> list = make(20, 3, 2, 0), one = make(20, 3, 2, 4);
  EXPECT_EQ(ReplySizeFor(3, 2, list.data(), 20), 24u);
  EXPECT_EQ(ReplySizeFor(3, 2, one.data(), 20), 641u);
  EXPECT_EQ(ReplySizeFor(3, 3, nullptr, 16), 24u);
  EXPECT_EQ(ReplySizeFor(2, 1, nullptr, 536), 16u);
  EXPECT_EQ(ReplySizeFor(1, 1, nullptr, 16), 20u);
  EXPECT_EQ(ReplySizeFor(4, 5, nullptr, 20), 12u);
  // A record whose length word is larger than what came is refused.
  auto lying = make(16, 4, 5);
  // Copying still succeeds, as RunRecord expects; the refusal comes when the request is executed.
  hawser::PutLE32(lying.data(), 5000);
  RecordingEngine::Instance().Reset();
  EXPECT_NE(RunRecord(lying).find("refused"), std::string::npos);
  EXPECT_TRUE(RecordingEngine::Instance().Sent().empty());
}

// These requests end in a balloon or just a log line. The closing check covers the whole test, as
// nothing resets the engine in between.
TEST_F(Requests, NoticesAndTheRest) {
  Run(NoticeShared, "folder");
  Run(NoticeUnshared, "folder");
  EXPECT_EQ(balloons.titles, (std::vector<std::string>{plat::Utf8ToGbkLossy("共享文件(夹)"),
                                                       plat::Utf8ToGbkLossy("取消文件夹共享")}));
  EXPECT_NE(Run(ProbeMemory, "").find("ProbeMemory"), std::string::npos);
  EXPECT_NE(Run(DownloadUrl, "a|b|c|d").find("nothing chosen"), std::string::npos);
  EXPECT_NE(Run(99, "x").find("unknown"), std::string::npos);
  EXPECT_TRUE(RecordingEngine::Instance().Sent().empty());
}

}  // namespace
}  // namespace perchlight
