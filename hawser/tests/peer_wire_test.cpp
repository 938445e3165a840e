/*
 * Checks how bytes from a peer are cut into messages, first on the pure functions and then through
 * a live connection on a socket pair. The frame tests ask for a verdict on a byte string: whole,
 * incomplete, ignored, keep-alive or bad. The reader tests feed a connection in chosen portions
 * and compare what its owning task was handed, greeting included. The verdict depends on whether
 * the peer is of the own client family, since the two families give some ids different uses. The
 * last two tests build the connection by hand, because they need one without an owner.
 */
#include "hawser/peer_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"

namespace hawser {
namespace {

using test::Pair;
using test::RecordingTask;
using test::WaitReady;

// A message: the big-endian length of id and payload, the id, the payload.
std::string Message(uint8_t id, const std::string& payload = "") {
  // The length leaves out its own four bytes: Message(4, "abcd") is nine bytes long and starts
  // with a length of 5.
  const std::vector<uint8_t> m = wire::MakeMessage(id, {}, reinterpret_cast<const uint8_t*>(payload.data()),
                                                   static_cast<uint32_t>(payload.size()));
  return std::string(m.begin(), m.end());
}
// A bare length field lets a case announce any size without supplying the bytes for it.
std::string Length(uint32_t n) {
  std::string m(4, '\0');
  wire::WriteBig32(reinterpret_cast<uint8_t*>(m.data()), n);
  return m;
}
const std::string kKeepAlive(4, '\0');
// 1 + 19 + 8 + 20 + 20 = 68 bytes, against 63 for the own greeting with its name of 14. The first
// byte is built apart from the name because a hex escape takes in following hex digits, and the B
// of the name is one. The twenty 'h' bytes are 0x68, the value the recording tasks are made with.
const std::string kStandardGreeting = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') +
                                      std::string(20, 'h') + "-XX0100-answering000";
const std::string kOwnGreeting = std::string(1, '\x0e') + "Rivlo protocol" + std::string(8, '\0') +
                                 std::string(20, 'h') + "RiV0222-answering000";

// NextFrame gets a real place for the total even when the caller does not want it.
wire::Frame Judge(const std::string& bytes, bool ownClient, uint32_t* total = nullptr) {
  uint32_t t = 0;
  wire::Frame f =
      wire::NextFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ownClient, &t);
  if (total) *total = t;
  return f;
}

TEST(PeerWireFrameTest, EachIdHasItsLengths) {
  using wire::Frame;
  const std::string block(16384, 'b');
  // Some ids depend on the sender: 9, 10 and 14 are messages from an own peer but are ignored from
  // a standard one. A piece carries eight bytes ahead of its data, so its payload may run from 9
  // to 8 + 16384 bytes. A bad length is reported as soon as the id is in, whereas a plausible one
  // with bytes still to come is incomplete.
  struct Case {
    const char* name;
    std::string bytes;
    bool ownClient;
    Frame frame;
  } cases[] = {
      {"choke", Message(0), false, Frame::kMessage},
      {"choke with a payload", Message(0, "x"), false, Frame::kBad},
      {"not interested", Message(3), false, Frame::kMessage},
      {"have", Message(4, "abcd"), false, Frame::kMessage},
      {"have, short", Message(4, "abc"), false, Frame::kBad},
      {"bitfield", Message(5, "\xff"), false, Frame::kMessage},
      {"empty bitfield", Message(5), false, Frame::kBad},
      {"request", Message(6, std::string(12, 'r')), false, Frame::kMessage},
      {"request, long", Message(6, std::string(13, 'r')), false, Frame::kBad},
      {"cancel", Message(8, std::string(12, 'r')), false, Frame::kMessage},
      {"piece, one byte", Message(7, std::string(9, 'p')), false, Frame::kMessage},
      {"piece, whole block", Message(7, std::string(8, 'p') + block), false, Frame::kMessage},
      {"piece, block too long", Message(7, std::string(8, 'p') + block + "b"), false, Frame::kBad},
      {"piece without data", Message(7, std::string(8, 'p')), false, Frame::kBad},
      {"metainfo request, own peer", Message(9, std::string(20, 'h')), true, Frame::kMessage},
      {"metainfo request, bad length", Message(9, std::string(2, 'h')), true, Frame::kBad},
      {"port of a standard peer", Message(9, "\x1a\xe1"), false, Frame::kIgnored},
      {"metainfo, own peer", Message(10, "d1:ai0ee"), true, Frame::kMessage},
      {"metainfo from a standard peer", Message(10, "d1:ai0ee"), false, Frame::kIgnored},
      {"refusal, own peer", Message(14), true, Frame::kMessage},
      {"refusal with payload", Message(14, "x"), true, Frame::kBad},
      {"have all of a standard peer", Message(14), false, Frame::kIgnored},
      {"send greeting, own peer", Message(12), true, Frame::kMessage},
      {"id 11 over TCP", Message(11, "xyz"), true, Frame::kIgnored},
      {"id 13", Message(13, "abcd"), true, Frame::kIgnored},
      {"extension message", Message(20, "d1:mdee"), false, Frame::kIgnored},
      {"keep-alive", kKeepAlive, false, Frame::kKeepAlive},
      {"only a length", Length(5), false, Frame::kIncomplete},
      {"have, half there", Message(4, "abcd").substr(0, 6), false, Frame::kIncomplete},
      // Judged before the rest is in: nobody waits for 16 KiB that can only be refused.
      {"long choke, half there", Length(1000) + '\0', false, Frame::kBad},
      {"largest message", Length(wire::kLargestMessage) + '\x0a', true, Frame::kIncomplete},
      {"above the largest", Length(wire::kLargestMessage + 1) + '\x0a', true, Frame::kBad},
      // n + 4 would wrap to 3 in 32 bits.
      {"wrapping length", Length(0xFFFFFFFF) + '\x07', false, Frame::kBad},
  };
  for (const Case& c : cases) EXPECT_EQ(Judge(c.bytes, c.ownClient), c.frame) << c.name;
  uint32_t total = 0;
  const std::vector<uint8_t> request = wire::MakeRequest(1, 16384, 100);
  // The trailing "more" shows that bytes of a following message do not disturb the verdict or the
  // total, which covers the first frame alone: 4 + 13 = 17.
  EXPECT_EQ(Judge(std::string(request.begin(), request.end()) + "more", false, &total),
            wire::Frame::kMessage);
  EXPECT_EQ(total, 17u);
  // The size is given because the literal holds zero bytes that would otherwise end the string.
  // The offset 16384 appears as 00 00 40 00 and the length 100 as 64.
  EXPECT_EQ(std::string(request.begin(), request.end()),
            std::string("\0\0\0\x0d\x06\0\0\0\x01\0\0\x40\0\0\0\0\x64", 17));
}

TEST(PeerWireFrameTest, AGreetingIsKnownByItsNameAsItArrives) {
  using wire::Greeting;
  // A greeting is refused at the first character that departs from the name, without waiting for
  // its full size: "BitTorrent-" fails at its eleventh character. A matching name stays incomplete
  // until the last byte, so 67 of 68 bytes are not enough. An ordinary message starts with the
  // zero top byte of its length, which is neither 14 nor 19.
  struct Case {
    const char* name;
    std::string bytes;
    Greeting greeting;
  } cases[] = {
      {"own", kOwnGreeting, Greeting::kOwn},
      {"own, 40 bytes", kOwnGreeting.substr(0, 40), Greeting::kIncomplete},
      {"standard", kStandardGreeting, Greeting::kStandard},
      {"standard, first byte", kStandardGreeting.substr(0, 1), Greeting::kIncomplete},
      {"standard, 67 bytes", kStandardGreeting.substr(0, 67), Greeting::kIncomplete},
      {"other name of 19, early",
       std::string("\x13"
                   "BitTorrent-"),
       Greeting::kNone},
      {"other name of 14", std::string(1, '\x0e') + "Other protocol" + kOwnGreeting.substr(15),
       Greeting::kNone},
      {"a message", Message(1), Greeting::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire::RecogniseGreeting(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.greeting)
        << c.name;
}

// An outgoing connection to a standard peer whose greeting went out.
struct StandardPeer : Pair<CPeerConnection> {
  // EXPECT is used because the fatal gtest assertions cannot stand in a constructor. The id
  // selects which greeting goes out, and one test passes an own id here.
  explicit StandardPeer(RecordingTask* owner, const char* id = nullptr) : Pair<CPeerConnection>(owner, id) {
    EXPECT_EQ(conn->SendGreeting(), 0);
  }
};

TEST(PeerWireReaderTest, MessagesAreHandedOnWholeAndInOrder) {
  const std::string request = Message(6, std::string(12, 'r'));
  const std::string piece = Message(7, std::string(8, 'p') + std::string(16384, 'b'));
  // 4 + 1 + 8 + 16384 bytes in all; the length field checked next is four less.
  ASSERT_EQ(piece.size(), 16397u);
  ASSERT_EQ(wire::ReadBig32(reinterpret_cast<const uint8_t*>(piece.data())), 16393u);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    // Each inner list names only what that read adds. The loop below gathers them and compares
    // with the whole log, so a message handed on too early, twice or out of order fails at the
    // read where it happens.
    std::vector<std::vector<std::string>> handedAfterRead;  // messages after each read
  } cases[] = {
      {"greeting and messages in one read",
       {kStandardGreeting + Message(1) + request},
       {{Message(1), request}}},
      {"keep-alive alone", {kStandardGreeting, kKeepAlive}, {{}, {}}},
      {"keep-alive then request", {kStandardGreeting, kKeepAlive + request}, {{}, {request}}},
      {"piece only when whole",
       {kStandardGreeting, piece.substr(0, 16396), piece.substr(16396)},
       {{}, {}, {piece}}},
      {"length field split", {kStandardGreeting + request.substr(0, 2), request.substr(2)}, {{}, {request}}},
      {"ignored ids are dropped",
       {kStandardGreeting + Message(9, "\x1a\xe1") + Message(14) + Message(2)},
       {{Message(2)}}},
  };
  for (const Case& c : cases) {
    // A new task and connection for each case keep events and half-read bytes from running into
    // the next one.
    RecordingTask owner(0x68);
    StandardPeer p(&owner);
    std::vector<std::string> handed;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(p.Feed(c.reads[i]), 0) << c.name << " read " << i;
      for (const std::string& m : c.handedAfterRead[i]) handed.push_back(m);
      std::vector<std::string> got;
      for (const auto& e : owner.Events())
        if (e.what == "msg" && e.code != kMsgGreeting) got.push_back(e.bytes);
      EXPECT_EQ(got, handed) << c.name << " read " << i;
    }
    for (const auto& e : owner.Events())
      if (e.what == "msg" && e.code != kMsgGreeting) {
        // The id is byte 4, just behind the length field, which shows that messages are handed on
        // with their length still in front.
        EXPECT_EQ(e.code, static_cast<uint8_t>(e.bytes[4])) << c.name << ": the id is the code";
      }
  }
}

TEST(PeerWireReaderTest, ABadLengthEndsTheConnection) {
  // In 32 bits 0xFFFFFFFD + 4 wraps to 1, which would pass for a tiny message. The oversized piece
  // is cut to 100 bytes because its length alone must end the connection.
  const std::vector<std::string> bad = {
      Length(0xFFFFFFFD) + '\x07',  // 4 bytes short of 2^32
      Length(wire::kLargestMessage + 1) + '\x0a',
      Message(4, "abc"),
      Message(7, std::string(8, 'p') + std::string(16385, 'b')).substr(0, 100),
      Message(1, "x"),
  };
  for (const std::string& b : bad) {
    RecordingTask owner(0x68);
    StandardPeer p(&owner);
    // A good message first, so that the count below shows the bad one added nothing to a working
    // connection.
    ASSERT_EQ(p.Feed(kStandardGreeting + Message(1)), 0);
    EXPECT_EQ(p.Feed(b), -1);
    EXPECT_EQ(owner.Count("msg"), 2u) << "greeting and unchoke only";
  }
}

TEST(PeerWireReaderTest, OwnIdsCountOnlyFromOwnPeers) {
  RecordingTask owner(0x68);
  StandardPeer p(&owner, "RiV0222-otherclient0");
  // 63 bytes are the own greeting; a standard one would have queued 68.
  EXPECT_EQ(p.conn->QueuedBytes(), 63u);
  const std::string metainfoRequest = Message(9, std::string(20, 'h'));
  ASSERT_EQ(p.Feed(kOwnGreeting + metainfoRequest + Message(14)), 0);
  EXPECT_EQ(owner.Joined(9), metainfoRequest);
  EXPECT_EQ(owner.Joined(14), Message(14));
}

TEST(PeerWireReaderTest, AStoppedOwnerGetsNothingButTheStreamMovesOn) {
  RecordingTask owner(0x68);
  StandardPeer p(&owner);
  ASSERT_EQ(p.Feed(kStandardGreeting), 0);
  // Messages read while the owner is stopped are consumed and lost, not kept for later. After the
  // restart the log holds the greeting and the choke, and nothing of the two messages sent in
  // between.
  owner.SetRunState(kRunStopped);
  EXPECT_EQ(p.Feed(Message(1) + Message(2)), 0);
  owner.SetRunState(kRunRunning);
  EXPECT_EQ(p.Feed(Message(0)), 0);
  EXPECT_EQ(owner.Count("msg"), 2u);
  EXPECT_EQ(owner.Joined(0), Message(0));
}

TEST(PeerWireReaderTest, APeerThatFloodsBeforeBeingReadIsDropped) {
  // No owner: nothing is taken out, so the buffer reaches its bound.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CTaskMgr mgr;
  auto conn = std::make_shared<CPeerConnection>(fds[0], sockaddr_in{}, &mgr);
  u_long on = 1;
  // OnRead is called directly here, and a non-blocking socket lets it return once the data runs
  // out.
  plat::ioctlsocket(fds[0], plat::FIONBIO_CMD, &on);
  // Set by hand, since no greeting is sent in this test.
  conn->SetPeerState(kPeerOneGreeting);
  // The flood consists of well-formed messages, so the failure comes from the amount held and not
  // from a bad frame.
  const std::string chunk = Message(2);
  std::string lots;
  while (lots.size() < 64 * 1024) lots += chunk;
  int r = 0;
  size_t written = 0;
  // Up to ten rounds of about 64 KiB, ending at the first refusal. Reading after each write makes
  // room for the next one, as the writing end is a blocking socket.
  for (int i = 0; i < 10 && r == 0; ++i) {
    written += static_cast<size_t>(::write(fds[1], lots.data(), lots.size()));
    if (WaitReady(fds[0], POLLIN, 1000)) r = conn->OnRead();
  }
  EXPECT_EQ(r, -1);
  EXPECT_LE(written, 10 * lots.size());
  conn->CloseQuietly();
  ::close(fds[1]);
}

TEST(PeerWireReaderTest, MessagesWaitForTheTaskThatAdoptsTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CTaskMgr mgr;
  RecordingTask owner(0x68);
  // Accepted, its greeting routed, no task has taken it yet.
  auto conn = std::make_shared<CPeerConnection>(fds[0], sockaddr_in{}, &mgr);
  u_long on = 1;
  plat::ioctlsocket(fds[0], plat::FIONBIO_CMD, &on);
  conn->SetPeerState(kPeerOneGreeting);
  const std::string bitfield = Message(5, "\xf0");
  ASSERT_EQ(::write(fds[1], bitfield.data(), bitfield.size()), ssize_t(bitfield.size()));
  ASSERT_TRUE(WaitReady(fds[0], POLLIN));
  // With no owner the bitfield must stay buffered, and the read still counts as a success.
  EXPECT_EQ(conn->OnRead(), 0) << "a message is not a second greeting";
  EXPECT_EQ(owner.Count("msg"), 0u);
  conn->SetOwner(&owner);
  // A second message gives OnRead something to read after the adoption; that call must deliver the
  // waiting bitfield as well as the new message.
  const std::string interested = Message(2);
  ASSERT_EQ(::write(fds[1], interested.data(), interested.size()), ssize_t(interested.size()));
  ASSERT_TRUE(WaitReady(fds[0], POLLIN));
  EXPECT_EQ(conn->OnRead(), 0);
  EXPECT_EQ(owner.Joined(5), bitfield);
  EXPECT_EQ(owner.Joined(2), interested);
  conn->CloseQuietly();
  ::close(fds[1]);
}

}  // namespace
}  // namespace hawser
