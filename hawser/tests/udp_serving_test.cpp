// Own peers fetching from a share with plain datagrams: what each message from an address gets
// back, the piece kept per address, and the bounds on what forged greetings can make us keep.
#include "hawser/udp_serving.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_wire.h"
#include "hawser/seed_task.h"
#include "hawser/settings_file.h"
#include "hawser/tests/test_folder.h"
#include "hawser/udp_channel.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

// Exactly 20 characters, the full width of the id field, so the 20-byte memcmp in the greeting
// test covers all of it and stops before the terminating zero.
constexpr char kOwnId[] = "RiV0222-servingtest0";

// One datagram the table passed to its send callback. The port stays in network order, which is
// why the tests compare it with htons(4000) and not with 4000.
struct Sent {
  std::vector<uint8_t> bytes;
  uint32_t address;
  uint16_t port;
  // A message starts with a four-byte length, so its id is byte 4. Anything shorter reports 0xFF
  // instead of reading past the end.
  uint8_t Id() const { return bytes.size() > 4 ? bytes[4] : 0xFF; }
};

// The bytes depend only on their position, so a run can be repeated exactly. Multiplying by a
// large odd number and keeping bits 11 to 18 makes neighbours differ: index 0 gives 0, index 1
// gives 239. A piece served from a wrong offset therefore shows up as a mismatch, which a file of
// equal bytes would hide.
std::string Content(uint32_t size) {
  std::string s(size, '\0');
  for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

// Builds the whole greeting first and resizes last, so a smaller `size` cuts bytes off the end
// only. With 62 the name and the hash are still in place and the length alone is wrong.
std::vector<uint8_t> Greeting(const uint8_t hash[20], size_t size = wire::kOwnGreetingSize) {
  std::vector<uint8_t> g(wire::kOwnGreetingSize, 0);
  g[0] = 14;
  std::memcpy(g.data() + 1, wire::kOwnName, 14);
  std::memcpy(g.data() + wire::kOwnHashOffset, hash, 20);
  std::memcpy(g.data() + wire::kOwnIdOffset, "RiV0222-remotepeer00", 20);
  g.resize(size);
  return g;
}

class UdpServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.UseAsEngineFolder();
    {
      // The lock is held just for the assignment; the inner scope releases it before the settings
      // file is opened.
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = kOwnId;
    }
    CSettingsFile::Instance().Open(dir_.Stored("rivlo.cfg"));
  }
  // The settings file is one instance shared by the process, so each test closes it before the
  // next one opens the file in its own folder.
  void TearDown() override { CSettingsFile::Instance().Close(); }

  // A share of a file of `size` bytes, not announced.
  std::shared_ptr<CSeedTask> Share(uint32_t size, const std::string& name = "clip.avi") {
    // Kept in the fixture so that served pieces can be compared with the bytes written to disk.
    content_ = Content(size);
    dir_.Write(name, content_);
    auto task = std::make_shared<CSeedTask>(false, dir_.Stored(name));
    // A share that does not start comes back as null, which is why the tests assert on the result
    // before they use it.
    if (task->Start() != 0) return nullptr;
    return task;
  }
  // Wires a table to the fixture. Its send callback copies each datagram into sent_ and reports
  // all bytes as sent. Its lookup returns the task only for a matching hash and nothing for a null
  // task. The lookup holds a shared pointer, so the task lives at least as long as the table,
  // while the send callback holds `this`, so the table must not outlive the fixture.
  CUdpServing Table(const std::shared_ptr<CTaskBase>& task) {
    return CUdpServing(
        [this](const uint8_t* b, uint32_t n, uint32_t a, uint16_t p) {
          sent_.push_back({std::vector<uint8_t>(b, b + n), a, p});
          return int(n);
        },
        [task](const uint8_t hash[20]) { return task && task->MatchesInfoHash(hash) ? task : nullptr; });
  }
  // Checks that exactly one datagram went out since the last clearing, returns it and empties the
  // list for the next step. With nothing sent the check fails and an empty vector is returned, so
  // the caller's comparison fails too and nothing is read from an empty list.
  std::vector<uint8_t> TakeOne() {
    EXPECT_EQ(sent_.size(), 1u);
    std::vector<uint8_t> out = sent_.empty() ? std::vector<uint8_t>() : sent_.back().bytes;
    sent_.clear();
    return out;
  }
  // Hands a message to the table as if it had come from kAddress. The port is taken in host order
  // and converted here, so callers can write plain numbers. The message needs at least five bytes,
  // because byte 4 is read unless it is a full greeting.
  static void Feed(CUdpServing& t, const std::vector<uint8_t>& m, uint16_t port = 4000) {
    // Chooses the code passed along with the bytes: 100 for a full-size greeting that starts with
    // 14, otherwise the id in byte 4. A greeting cut to 62 bytes misses the size test, so a letter
    // of its name is passed as the code.
    const int code = m.size() == wire::kOwnGreetingSize && m[0] == 14 ? 100 : m[4];
    t.OnDatagram(code, m.data(), uint32_t(m.size()), kAddress, htons(port));
  }

  // The address is in network order as a little-endian machine reads it: the bytes in memory are
  // 7F 00 00 01.
  static constexpr uint32_t kAddress = 0x0100007F;  // 127.0.0.1
  test::TestFolder dir_;
  std::string content_;
  std::vector<Sent> sent_;
};

// The first greeting brings two datagrams in a fixed order, our greeting and then the bitfield,
// and creates the entry that the later interest relies on.
TEST_F(UdpServingTest, AGreetingIsAnsweredWithOurGreetingAndTheBitfield) {
  auto task = Share(300000);
  ASSERT_TRUE(task);
  CUdpServing t = Table(task);
  Feed(t, Greeting(task->InfoHash().hash));
  ASSERT_EQ(sent_.size(), 2u);
  const auto& g = sent_[0].bytes;
  ASSERT_EQ(g.size(), wire::kOwnGreetingSize);
  EXPECT_EQ(g[0], 14);
  EXPECT_EQ(std::memcmp(g.data() + wire::kOwnHashOffset, task->InfoHash().hash, 20), 0);
  EXPECT_EQ(std::memcmp(g.data() + wire::kOwnIdOffset, kOwnId, 20), 0);
  // One bit per piece, rounded up to whole bytes. 300000 bytes in 16 KiB pieces make 19 pieces, so
  // (19 + 7) / 8 = 3 bytes, and the length field reads 4 because it counts the id as well.
  const uint32_t bitfieldBytes = (task->Metainfo()->PieceCount() + 7) / 8;
  EXPECT_EQ(wire::ReadBig32(sent_[1].bytes.data()), bitfieldBytes + 1);
  EXPECT_EQ(sent_[1].Id(), wire::kBitfield);
  EXPECT_EQ(sent_[1].address, kAddress);
  EXPECT_EQ(sent_[1].port, htons(4000));
  EXPECT_TRUE(t.HasEntry(kAddress, htons(4000)));
  // The two greeting replies must go first, since TakeOne accepts exactly one datagram.
  sent_.clear();
  Feed(t, wire::MakeMessage(wire::kInterested));
  EXPECT_EQ(TakeOne(), wire::MakeMessage(wire::kUnchoke));
}

// Each row gets a new table, so an entry found at the end can only come from that row. Most rows
// expect a refusal; the short greeting expects silence.
TEST_F(UdpServingTest, StrangersAndUnknownContentAreRefusedAndLeaveNoEntry) {
  auto task = Share(300000);
  ASSERT_TRUE(task);
  uint8_t otherHash[20] = {1, 2, 3};
  const auto refusal = wire::MakeMessage(wire::kRefusal);
  struct Row {
    const char* what;
    std::function<void(CUdpServing&)> act;
    std::vector<uint8_t> reply;  // empty: nothing at all
  } rows[] = {
      {"a request before any greeting", [](CUdpServing& t) { Feed(t, wire::MakeRequest(0, 0, 16384)); },
       refusal},
      {"a metainfo request before any greeting",
       [&](CUdpServing& t) {
         Feed(t, wire::MakeMessage(wire::kMetainfoRequest, {}, task->InfoHash().hash, 20));
       },
       refusal},
      {"a greeting for content nobody here has", [&](CUdpServing& t) { Feed(t, Greeting(otherHash)); },
       refusal},
      {"a greeting one byte short",
       [&](CUdpServing& t) { Feed(t, Greeting(task->InfoHash().hash, 62)); },
       {}},
      {"a greeting for a stopped share",
       [&](CUdpServing& t) {
         // The task is shared by all rows, so the row that stops it also sets it running again.
         task->SetRunState(kRunStopped);
         Feed(t, Greeting(task->InfoHash().hash));
         task->SetRunState(kRunRunning);
       },
       refusal},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    sent_.clear();
    CUdpServing t = Table(task);
    row.act(t);
    if (row.reply.empty())
      EXPECT_TRUE(sent_.empty());
    else
      EXPECT_EQ(TakeOne(), row.reply);
    EXPECT_EQ(t.EntryCount(), 0u);
  }
}

// A bad range inside an existing piece is met with silence, while a piece number beyond the last
// one earns a refusal. The greeting comes first because without an entry each request would be
// refused whatever its range.
TEST_F(UdpServingTest, RequestsInsideAPieceAreServedAndEverythingElseIsNot) {
  auto task = Share(300000);  // 16 KiB pieces; the last one holds 300000 - 18 * 16384 = 5088 bytes
  ASSERT_TRUE(task);
  CMetainfo* m = task->Metainfo();
  ASSERT_EQ(m->PieceLength(), 16384u);
  const uint32_t last = m->PieceCount() - 1, lastSize = 300000 - last * 16384;
  CUdpServing t = Table(task);
  Feed(t, Greeting(task->InfoHash().hash));
  // The row with offset 0xFFFFFFFF and length 2 matters because their sum is 1 in 32-bit
  // arithmetic. A check that simply compared offset + length with the piece size would accept it.
  struct Row {
    uint32_t index, offset, length;
    int reply;  // -1 nothing, else the id
  } rows[] = {
      {0, 0, 16384, wire::kPiece},
      {3, 100, 5000, wire::kPiece},
      {last, 0, lastSize, wire::kPiece},
      {last, lastSize - 1, 1, wire::kPiece},
      {last, 0, lastSize + 1, -1},        // past the end of the content
      {last, lastSize, 1, -1},            // starts past the end
      {0, 16384, 1, -1},                  // past the end of a whole piece
      {0, 0, 0, -1},                      // nothing asked
      {0, 0, 16385, -1},                  // more than a block
      {0, 0xFFFFFFFFu, 2, -1},            // an offset that wraps
      {last + 1, 0, 16, wire::kRefusal},  // no such piece
      {0xFFFFFFFFu, 0, 16, wire::kRefusal},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.index << " " << r.offset << " " << r.length);
    sent_.clear();
    Feed(t, wire::MakeRequest(r.index, r.offset, r.length));
    if (r.reply < 0) {
      EXPECT_TRUE(sent_.empty());
      continue;
    }
    const auto reply = TakeOne();
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[4], r.reply);
    // A refusal carries no piece header, so the checks below are for served pieces alone.
    if (r.reply != wire::kPiece) continue;
    // The header takes 13 bytes: length 4, id 1, index 4, offset 4. The length field leaves itself
    // out, so a full block is a datagram of 16397 bytes whose field reads 16393.
    ASSERT_EQ(reply.size(), 13u + r.length);
    EXPECT_EQ(wire::ReadBig32(reply.data()), 9 + r.length);
    EXPECT_EQ(wire::ReadBig32(reply.data() + 5), r.index);
    EXPECT_EQ(wire::ReadBig32(reply.data() + 9), r.offset);
    // The piece's place in the file is index * 16384 + offset: the row {3, 100, 5000} must match
    // the content from byte 49252 on.
    EXPECT_EQ(std::string(reply.begin() + 13, reply.end()),
              content_.substr(r.index * 16384 + r.offset, r.length));
  }
}

TEST_F(UdpServingTest, OnePieceIsReadOncePerAddressAndAPausedShareChokes) {
  auto task = Share(300000);
  ASSERT_TRUE(task);
  CUdpServing t = Table(task);
  Feed(t, Greeting(task->InfoHash().hash));
  // The two requests cover both halves of piece 2. The second is answered from the copy kept by
  // the first, so one read serves both and the kept bytes equal one whole piece, not one block.
  Feed(t, wire::MakeRequest(2, 0, 8192));
  Feed(t, wire::MakeRequest(2, 8192, 8192));
  EXPECT_EQ(t.PieceReads(), 1u);
  EXPECT_EQ(t.CachedBytes(), 16384u);
  Feed(t, wire::MakeRequest(3, 0, 8192));
  EXPECT_EQ(t.PieceReads(), 2u);
  EXPECT_EQ(t.CachedBytes(), 16384u);  // the new piece replaced the old one
  sent_.clear();
  // Piece 3 is still kept for this address, yet the paused share sends a choke and no data: the
  // run state is checked even when no read would be needed.
  task->SetRunState(kRunPaused);
  Feed(t, wire::MakeRequest(3, 0, 8192));
  EXPECT_EQ(TakeOne(), wire::MakeMessage(wire::kChoke));
  task->SetRunState(kRunRunning);
  // Removing the task must drop the entries and give back the bytes of their kept pieces, or the
  // byte count would creep towards its limit.
  t.RemoveTask(task->TaskNumber());
  EXPECT_EQ(t.EntryCount(), 0u);
  EXPECT_EQ(t.CachedBytes(), 0u);
}

// The sender has greeted already, so the silence after the wrong hash is due to the hash itself; a
// sender without an entry would have got a refusal.
TEST_F(UdpServingTest, TheMetainfoGoesOnlyToWhoeverNamesItsHash) {
  auto task = Share(300000);
  ASSERT_TRUE(task);
  CUdpServing t = Table(task);
  Feed(t, Greeting(task->InfoHash().hash));
  sent_.clear();
  uint8_t wrong[20] = {9};
  Feed(t, wire::MakeMessage(wire::kMetainfoRequest, {}, wrong, 20));
  EXPECT_TRUE(sent_.empty());
  Feed(t, wire::MakeMessage(wire::kMetainfoRequest, {}, task->InfoHash().hash, 20));
  const auto reply = TakeOne();
  // The reply body must equal the stored copy byte for byte, after five bytes of length and id.
  // Metainfo encoded anew could differ and would no longer fit the hash that the peer asked for.
  const std::string copy = morvex::test::ReadWholeFile(plat::OsPath(task->Metainfo()->CopyPath()));
  ASSERT_EQ(reply.size(), copy.size() + 5);
  EXPECT_EQ(reply[4], wire::kMetainfo);
  EXPECT_EQ(std::string(reply.begin() + 5, reply.end()), copy);
}

TEST_F(UdpServingTest, APeerSilentForFourMinutesMustGreetAgain) {
  auto task = Share(300000);
  ASSERT_TRUE(task);
  // Installed before the table is made, so the times of the greetings come from the virtual clock
  // that the test moves.
  morvex::test::VirtualClockGuard clock;
  CUdpServing t = Table(task);
  Feed(t, Greeting(task->InfoHash().hash), 4000);
  Feed(t, Greeting(task->InfoHash().hash), 4001);
  clock.Advance(200000);
  Feed(t, wire::MakeMessage(wire::kInterested), 4001);  // heard from: stays
  // Port 4000 has now been silent for 240001 ms, one past the four minutes, and port 4001 for only
  // 40001 ms.
  clock.Advance(40001);
  sent_.clear();
  // Before the sweep comes by, the silent one is refused all the same.
  Feed(t, wire::MakeRequest(0, 0, 16384), 4000);
  EXPECT_EQ(TakeOne(), wire::MakeMessage(wire::kRefusal));
  // The refused request did not count as a sign of life: the sweep still removes port 4000.
  t.ExpireIdle();
  EXPECT_FALSE(t.HasEntry(kAddress, htons(4000)));
  EXPECT_TRUE(t.HasEntry(kAddress, htons(4001)));
  // An expired channel link forgets only an address that was silent too.
  t.ForgetIfIdle(kAddress, htons(4001));
  EXPECT_TRUE(t.HasEntry(kAddress, htons(4001)));
  clock.Advance(240001);
  t.ForgetIfIdle(kAddress, htons(4001));
  EXPECT_EQ(t.EntryCount(), 0u);
}

// Two limits are tried apart from each other: the number of entries on one table, and the bytes of
// kept pieces on another.
TEST_F(UdpServingTest, ForgedGreetingsCannotGrowTheTableOrItsPiecesWithoutBound) {
  auto task = Share(4 << 20);  // 64 KiB pieces, 64 of them
  ASSERT_TRUE(task);
  ASSERT_EQ(task->Metainfo()->PieceLength(), 65536u);
  const auto greeting = Greeting(task->InfoHash().hash);
  CUdpServing many = Table(task);
  // Each greeting comes from a port of its own, so each one asks for a new entry. The last 100 go
  // beyond the limit and must leave the count exactly at it.
  for (uint16_t p = 0; p < CUdpServing::kMaxEntries + 100; ++p) Feed(many, greeting, uint16_t(10000 + p));
  EXPECT_EQ(many.EntryCount(), CUdpServing::kMaxEntries);
  // 600 addresses each holding a 64 KiB piece would keep 37.5 MiB.
  CUdpServing t = Table(task);
  for (uint16_t p = 0; p < 600; ++p) Feed(t, greeting, uint16_t(20000 + p));
  // A second pass, after all 600 have greeted. The remainder keeps the piece number between 0 and
  // 63. Pieces are kept per address, so 600 reads happen although only 64 different pieces are
  // asked for.
  for (uint16_t p = 0; p < 600; ++p) Feed(t, wire::MakeRequest(p % 64, 0, 1024), uint16_t(20000 + p));
  EXPECT_EQ(t.PieceReads(), 600u);
  // The two bounds belong together: the total stays within the limit, and making room gives up no
  // more than needed, so it ends less than or exactly one piece below the limit.
  EXPECT_LE(t.CachedBytes(), CUdpServing::kCacheLimit);
  EXPECT_GE(t.CachedBytes(), CUdpServing::kCacheLimit - 65536);
}

// The channel drops a peer link that went quiet and tells its owner, outside its own lock, which
// address it forgot.
TEST(UdpChannelExpiry, AQuietPeerLinkIsReportedToTheOwner) {
  // Declared before the channel, so it is destroyed after it; the channel is given a plain pointer
  // to this object.
  struct Sink : IChannelOwner {
    void OnDatagram(int, uint8_t*, uint32_t, const sockaddr_in&, CUdpChannel*) override {}
    void KeepLogin(CUdpChannel*) override {}
    void OnPeerLinkExpired(const sockaddr_in& a) override {
      // The link lock is free again: asking the channel does not deadlock.
      count = channel->PeerLinkCount();
      expired.push_back(a);
    }
    // Filled in after construction, because the channel needs its owner first and the owner then
    // needs the channel.
    CUdpChannel* channel = nullptr;
    // Starts at a value the channel would not report here, so the final check for 0 proves that
    // the callback ran and asked.
    size_t count = 99;
    std::vector<sockaddr_in> expired;
  } sink;
  morvex::test::VirtualClockGuard clock;
  auto channel = std::make_shared<CUdpChannel>(nullptr, nullptr, &sink, 0);
  sink.channel = channel.get();
  std::vector<uint8_t> piece(2000, 7);
  // The length field leaves out its own four bytes, so the 2000-byte message announces 1996.
  plat::PutBE32(piece.data(), uint32_t(piece.size() - 4));
  const uint32_t address = inet_addr("127.0.0.1");
  ASSERT_EQ(channel->SendTo(piece.data(), uint32_t(piece.size()), address, htons(9)), 0);
  // Runs the sending passes until one reports no more work, so nothing is left to send when the
  // clock moves.
  while (channel->PumpPass()) {
  }
  // Silence of exactly the link's lifetime is not enough: the timer leaves the link in place and
  // reports nothing.
  clock.Advance(CUdpChannel::kPeerLinkLifeMs);
  channel->OnTimer();
  EXPECT_TRUE(sink.expired.empty());
  EXPECT_EQ(channel->PeerLinkCount(), 1u);
  clock.Advance(CUdpChannel::kRtoMs * 2 + 1);
  channel->OnTimer();
  ASSERT_EQ(sink.expired.size(), 1u);
  EXPECT_EQ(sink.expired[0].sin_addr.s_addr, address);
  EXPECT_EQ(sink.expired[0].sin_port, htons(9));
  // The count taken inside the callback is 0, so the link is already gone from the channel when
  // its owner hears of it.
  EXPECT_EQ(sink.count, 0u);
}

}  // namespace
}  // namespace hawser
