/*
 * Builds the engine's binary replies byte by byte, passes them to CVodReplyReader in pieces of a
 * chosen size and checks what comes out. Each reply starts with two big-endian words, its whole
 * length and its code, followed by the fields of that code. The reader is used in turns: Append
 * adds bytes, then Next is called until it stops returning replies, either to wait for more bytes
 * or because the stream is out of step, which lasts until Reset.
 */
#include "wavelumen/vod_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace wavelumen {
namespace {

// Forty hex digits in both cases, so one good reply shows that lower and upper case are accepted.
const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";

// The name follows a fixed head of 84 bytes and ends with a NUL. The reply's length counts that
// NUL but the name length at offset 80 does not: "a.mp4" gives 84 + 5 + 1 = 90 bytes and a name
// length of 5.
std::string MediaInfo(const std::string& name, bool pending = false, const std::string& hash = kHash) {
  std::string r(84 + name.size() + 1, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  plat::PutBE32(p, uint32_t(r.size()));
  plat::PutBE32(p + 4, kVodMediaInfo);
  p[8] = pending ? 1 : 0;
  p[15] = 1;  // seekable, tested raw
  plat::PutBE32(p + 16, 600);
  plat::PutBE32(p + 20, 640);
  plat::PutBE32(p + 24, 360);
  plat::PutBE32(p + 28, 50000);
  plat::PutBE32(p + 32, 123456);
  // Replaces as many bytes as it writes, so the reply keeps its size; a hash of 40 characters
  // fills offsets 36 to 75.
  r.replace(36, hash.size(), hash);
  plat::PutBE32(p + 80, uint32_t(name.size()));
  r.replace(84, name.size(), name);
  return r;
}

std::string Progress(bool notReady, uint32_t playable, uint32_t rate) {
  std::string r(20, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  plat::PutBE32(p, 20);
  plat::PutBE32(p + 4, kVodProgress);
  p[11] = notReady ? 1 : 0;
  plat::PutBE32(p + 12, playable);
  plat::PutBE32(p + 16, rate);
  return r;
}

std::string Seek() {
  std::string r(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  plat::PutBE32(p, 16);
  plat::PutBE32(p + 4, kVodSeek);
  return r;
}

// Appends the bytes in pieces of step, the last one shorter if need be (20 bytes by 7 go in as 7,
// 7 and 6), and takes out every finished reply after each piece. It stops at the first kOutOfStep
// and leaves the rest unsent. step must be at least 1, or the loop would not advance; last
// receives the final result of Next.
std::vector<VodReply> Feed(CVodReplyReader& reader, const std::string& bytes, std::size_t step,
                           CVodReplyReader::Result* last = nullptr) {
  std::vector<VodReply> out;
  CVodReplyReader::Result r = CVodReplyReader::kNeedMore;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    reader.Append(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    VodReply reply;
    while ((r = reader.Next(reply)) == CVodReplyReader::kReply) out.push_back(reply);
    if (r == CVodReplyReader::kOutOfStep) break;
  }
  if (last) *last = r;
  return out;
}

TEST(VodRequests, WordsAreBigEndian) {
  // The explicit size is needed because the literal holds NULs, at which the string would
  // otherwise end.
  EXPECT_EQ(VodRequest(kVodMediaInfo), std::string("\0\0\0\x08\0\0\x50\x01", 8));
  EXPECT_EQ(VodRequest(kVodProgress), std::string("\0\0\0\x08\0\0\x50\x02", 8));
  // 300 is 0x012c, so the last word is 00 00 01 2c, and the length grows from 8 to 12.
  EXPECT_EQ(VodSeekRequest(300), std::string("\0\0\0\x0c\0\0\x50\x03\0\0\x01\x2c", 12));
}

TEST(VodReplies, RepliesSplitAtEveryByteOrRunTogetherAllArrive) {
  const std::string stream =
      MediaInfo("电影.wmv") + Progress(false, 120, 50000) + Seek() + Progress(true, 0, 7);
  // A step of 1 cuts every field apart, 2 and 7 let pieces straddle the borders between replies,
  // and the full size delivers all four replies in one Append.
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(7), stream.size()}) {
    CVodReplyReader reader;
    auto replies = Feed(reader, stream, step);
    ASSERT_EQ(replies.size(), 4u) << step;
    const VodMediaInfo& m = replies[0].media;
    EXPECT_EQ(replies[0].code, kVodMediaInfo);
    EXPECT_FALSE(m.pending);
    EXPECT_TRUE(m.seekable);
    EXPECT_EQ(m.duration, 600u);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 360u);
    EXPECT_EQ(m.rate, 50000u);
    EXPECT_EQ(m.fileSize, 123456u);
    EXPECT_EQ(m.infoHash, kHash);
    EXPECT_EQ(m.name, "电影.wmv");
    EXPECT_EQ(replies[1].progress.playable, 120u);
    EXPECT_FALSE(replies[1].progress.notReady);
    EXPECT_EQ(replies[2].code, kVodSeek);
    EXPECT_TRUE(replies[3].progress.notReady);
    EXPECT_EQ(replies[3].progress.rate, 7u);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
  // A pending reply carries the rate and name; its hash is not looked at yet.
  CVodReplyReader reader;
  auto pending = Feed(reader, MediaInfo("a.mp4", true, std::string(40, '\0')), 100);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].media.pending);
  EXPECT_EQ(pending[0].media.name, "a.mp4");
  EXPECT_EQ(pending[0].media.infoHash, "");
}

TEST(VodReplies, MalformedRepliesPutTheStreamOutOfStep) {
  // Changes only the length word, so the claimed length and the bytes that follow can be set
  // against each other.
  auto withLength = [](std::string r, uint32_t length) {
    plat::PutBE32(reinterpret_cast<uint8_t*>(r.data()), length);
    return r;
  };
  std::string noNul = MediaInfo("x.wmv");
  noNul.back() = 'z';
  std::string unknownCode = Progress(false, 1, 1);
  plat::PutBE32(reinterpret_cast<uint8_t*>(unknownCode.data()) + 4, 0x7777);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t good;  // replies read before the fault
  };
  // Each case has at least as many bytes as its length claims, so a refusal cannot be confused
  // with waiting for more. The wrongly sized progress and seek replies carry matching extra bytes
  // (20 + 4 = 24, 16 + 2 = 18), which leaves the size fixed for their code as the only thing
  // wrong.
  const std::vector<Case> cases = {
      {"length below 8", withLength(Progress(false, 1, 1), 4), 0},
      {"length above 1024", withLength(std::string(2000, '\0'), 1025), 0},
      {"progress not 20 bytes", withLength(Progress(false, 1, 1) + "abcd", 24), 0},
      {"seek not 16 bytes", withLength(Seek() + "ab", 18), 0},
      {"media info too short for a name", withLength(MediaInfo("").substr(0, 80), 80), 0},
      {"name without its NUL", noNul, 0},
      {"bad hash", MediaInfo("x.wmv", false, std::string(39, 'a') + "g"), 0},
      {"fault after a good reply", Progress(false, 5, 5) + withLength(Seek(), 3), 1},
  };
  for (const Case& c : cases) {
    CVodReplyReader reader;
    CVodReplyReader::Result last;
    auto replies = Feed(reader, c.bytes, 3, &last);
    EXPECT_EQ(replies.size(), c.good) << c.what;
    EXPECT_EQ(last, CVodReplyReader::kOutOfStep) << c.what;
    // Once out of step nothing more is read until a new connection resets it.
    reader.Append(reinterpret_cast<const uint8_t*>(Seek().data()), 16);
    VodReply r;
    EXPECT_EQ(reader.Next(r), CVodReplyReader::kOutOfStep) << c.what;
    // Reset has to drop the buffered bytes as well as the state: if the faulty reply were still
    // there, Next would meet it before the new seek reply.
    reader.Reset();
    reader.Append(reinterpret_cast<const uint8_t*>(Seek().data()), 16);
    EXPECT_EQ(reader.Next(r), CVodReplyReader::kReply) << c.what;
  }
  // An unknown code of a sound length is read past.
  CVodReplyReader reader;
  // The length alone tells where the next reply starts, so the seek after the unknown code is
  // still found; the unknown reply is handed out with its code.
  auto replies = Feed(reader, unknownCode + Seek(), 5);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].code, 0x7777u);
  // The name stops at its first NUL, within the reply.
  std::string early = MediaInfo("ab");
  // The name starts at offset 84, so this overwrites the "b" while the name length still says 2.
  early[85] = '\0';
  CVodReplyReader r2;
  auto named = Feed(r2, early, 200);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].media.name, "a");
}

}  // namespace
}  // namespace wavelumen
