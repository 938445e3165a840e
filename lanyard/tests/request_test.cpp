/*
 * Follows a request from its first send to its end against fakes of the link, the tunnels and the
 * system information. A send picks a road and lists the request with the manager; scans on a
 * virtual clock then resend it or time it out, and a reply, a cancel, a removal or a server loss
 * ends it. The fakes record bytes and callbacks, so a test acts, drains the wire with Take, lets
 * the dispatcher deliver and compares. The manager and the dispatcher are process-wide, so pending
 * counts include whatever the test left listed earlier.
 */
#include "lanyard/Request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "lanyard/AddressInfo.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/RequestMgr.h"
#include "lanyard/tests/layer_fakes.h"
#include "platform/sync.h"
#include "testing/virtual_clock.h"

namespace {

using namespace lanyard_test;

constexpr uint16_t kReqCode = 1306;
constexpr auto kRspCode = static_cast<COMM_CONST::_cmd_code>(1307);

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

uint32_t Ip(const char* text) { return inet_addr(text); }

// ---- records on the wire ----

TEST(SourceLocationTest, EncodesAsSpecifiedBytes) {
  // The 15 expected bytes are kind 0, name length 3, "abc", then two address blocks. Each block is
  // its length 4 followed by two numbers, and a number is a digit count and decimal text, so a
  // zero is 01 30.
  src_location_info loc;
  loc.SetName("abc");
  std::string out;
  ASSERT_TRUE(loc.Encode(out));
  EXPECT_EQ(Hex(out), "00 03 61 62 63 04 01 30 01 30 04 01 30 01 30");

  // Port 16000 travels as the little-endian reading of its network-order bytes.
  std::string wire;
  address_info(Ip("1.2.3.4"), htons(16000)).Encode(wire);
  EXPECT_EQ(wire, std::string("\x08"
                              "67305985"
                              "\x05"
                              "32830"));

  loc.kind = 1;
  // The name has 26 characters and the record keeps the first 15, cutting quietly instead of
  // failing. Decode is stricter: it refuses a name length above 15.
  loc.SetName("a-very-long-name-of-twenty");
  EXPECT_STREQ(loc.name, "a-very-long-nam");
  loc.publicAddr = address_info(Ip("10.0.0.7"), htons(30000));
  loc.serverAddr = address_info(Ip("192.168.1.20"), htons(16000));
  out.clear();
  ASSERT_TRUE(loc.Encode(out));
  src_location_info back;
  ASSERT_TRUE(back.Decode(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
  EXPECT_EQ(back.kind, 1);
  EXPECT_STREQ(back.name, "a-very-long-nam");
  EXPECT_EQ(back.publicAddr.addr, Ip("10.0.0.7"));
  EXPECT_EQ(back.publicAddr.port, htons(30000));
  EXPECT_EQ(back.serverAddr.addr, Ip("192.168.1.20"));
  EXPECT_EQ(back.serverAddr.port, htons(16000));
}

TEST(SourceLocationTest, RefusesMalformedInput) {
  // The length 15 is passed because the text starts with a zero byte, where a plain C string would
  // end. The literal is split after each escape because a hex escape swallows following hex
  // digits: "\x03abc" would be one escape.
  const std::string good(
      "\x00\x03"
      "abc"
      "\x04\x01"
      "0"
      "\x01"
      "0"
      "\x04\x01"
      "0"
      "\x01"
      "0",
      15);
  // Most cases break one rule and keep the remaining lengths consistent, so that the named check
  // has to catch it. With 21 digits, the block length 0x18 is 24 = 1 + 21 + 1 + 1, which fits;
  // just the digit count is over the limit. The short block says 2 where its numbers take 4. The
  // tail good.substr(10) is the intact server block.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"name longer than 15", std::string("\x00\x10", 2) + std::string(16, 'n') + good.substr(5)},
      {"name runs past the end", std::string("\x00\x09"
                                             "abc",
                                             5)},
      {"cut inside the server block", good.substr(0, 12)},
      {"number of 21 digits", std::string("\x00\x01"
                                          "a"
                                          "\x18\x15",
                                          5) +
                                  std::string(21, '1') +
                                  "\x01"
                                  "0" +
                                  good.substr(10)},
      {"block shorter than its numbers", std::string("\x00\x01"
                                                     "a"
                                                     "\x02\x01"
                                                     "0"
                                                     "\x01"
                                                     "0",
                                                     8) +
                                             good.substr(10)},
  };
  for (const Case& c : cases) {
    src_location_info loc;
    EXPECT_FALSE(loc.Decode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()))
        << c.what;
  }
  // Numbers are read modulo 2^32, at most 20 digits.
  const std::string big(
      "\x14"
      "99999999999999999999"
      "\x01"
      "7",
      23);
  address_info a;
  ASSERT_TRUE(a.Decode(reinterpret_cast<const unsigned char*>(big.data()), big.size()));
  // Twenty nines exceed even 64 bits, so the expected value is built digit by digit and reduced at
  // each step. It ends at 0x630FFFFF, which is 1661992959.
  uint64_t expect = 0;
  for (int i = 0; i < 20; ++i) expect = (expect * 10 + 9) & 0xFFFFFFFFu;
  EXPECT_EQ(a.addr, static_cast<uint32_t>(expect));
}

// ---- first sends ----

class RequestTest : public ::testing::Test {
 protected:
  LayerScope layer;
  RecordingOwner owner;
  // Build raises this before using it, so the first request is 7001 and afterwards the field names
  // the request built last. Tests that build several must copy it in between.
  uint32_t serial = 7000;

  // The user data 42 is what a reply handler should get back. The request is not pending until one
  // of its send methods has run.
  CRequest* Build(bool oneWay = false) {
    return CRequest::BuildRequest(NewRequestFrame(kReqCode, ++serial), kRspCode, &owner, 42, oneWay);
  }
  size_t Pending() { return CRequestMgr::Instance().PendingCount(); }
  // The scan and the server loss hand their callbacks to the dispatcher's queue: deliver them
  // here, as the dispatcher thread would.
  static void Scan() {
    // The order matters: the scan merely queues the owner's callbacks, so counts in the owner
    // change during the delivery. A test that needs them still queued calls the manager's Scan
    // directly.
    CRequestMgr::Instance().Scan();
    CFrameDispatcher::Instance().DeliverQueued();
  }
  static void FailAll() {
    CRequestMgr::Instance().FailAll();
    CFrameDispatcher::Instance().DeliverQueued();
  }
};

// Walks through the roads a first send can take. The kind column records what sort of destination
// was asked for and not the road used: peer sends have kind 3 through a tunnel, a liaison or the
// current server. Resends and server loss depend on that distinction.
TEST_F(RequestTest, FirstSendsTakeTheirRoads) {
  layer.tunnels.open.insert("peer-open");
  layer.info.location.serverAddr = Ip("10.1.1.1");
  layer.info.location.serverPort = htons(16000);
  char name[] = "peer";
  char open[] = "peer-open";
  address_info peer(Ip("10.9.9.9"), htons(4000));
  liaison_address none;
  liaison_address via{Ip("10.2.2.2"), htons(16000)};
  address_info other(Ip("10.3.3.3"), htons(16000));
  // Equals the server address and port set in the system information above, so SendToOtherRc
  // treats it as the current server: a plain send of kind 2 without a location, not kind 4.
  address_info current(Ip("10.1.1.1"), htons(16000));

  struct Case {
    const char* what;
    bool udp;
    std::function<void(CRequest*)> send;
    Sent::Road road;
    uint32_t addr, serverAddr;
    std::string name;
    int kind;
    bool location;  // attribute 2007 added
  } cases[] = {
      {"relay via current server", true, [&](CRequest* r) { r->ForwardTo(peer.addr, peer.port, name); },
       Sent::kRelayCurrent, peer.addr, 0, "peer", 0, false},
      {"relay via liaison", true,
       [&](CRequest* r) { r->ForwardTo(peer.addr, peer.port, name, via.addr, via.port); }, Sent::kRelayVia,
       peer.addr, via.addr, "peer", 1, false},
      {"current server", true, [&](CRequest* r) { r->SendToRc(); }, Sent::kSend, 0, 0, "", 2, false},
      {"peer through open tunnel", true, [&](CRequest* r) { r->SendToPeerClient(open, peer, via); },
       Sent::kTunnel, 0, 0, "peer-open", 3, true},
      {"peer through liaison", true, [&](CRequest* r) { r->SendToPeerClient(name, peer, via); },
       Sent::kRelayVia, peer.addr, via.addr, "peer", 3, true},
      {"peer through current server", true, [&](CRequest* r) { r->SendToPeerClient(name, peer, none); },
       Sent::kRelayCurrent, peer.addr, 0, "peer", 3, true},
      {"other server over UDP", true, [&](CRequest* r) { r->SendToOtherRc(other); }, Sent::kSendTo,
       other.addr, 0, "", 4, true},
      {"other server over TCP", false, [&](CRequest* r) { r->SendToOtherRc(other); }, Sent::kRelayCurrent,
       other.addr, 0, "", 4, true},
      {"other server that is the current one", true, [&](CRequest* r) { r->SendToOtherRc(current); },
       Sent::kSend, 0, 0, "", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the send because the road depends on it: over UDP another server is reached
    // directly, over TCP the frame is relayed through the current server with the other server as
    // target.
    layer.link.udp = c.udp;
    CRequest* r = Build();
    c.send(r);
    auto sent = layer.wire.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].road, c.road);
    EXPECT_EQ(sent[0].addr, c.addr);
    EXPECT_EQ(sent[0].serverAddr, c.serverAddr);
    EXPECT_EQ(sent[0].name, c.name);
    auto frame = sent[0].Frame();
    // An assertion that stops the test, since the lines below dereference the frame.
    ASSERT_TRUE(frame) << "sent bytes are one whole frame";
    EXPECT_EQ(frame->GetFrameSerial(), serial);
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(frame->GetAttributeByType(COMM_CONST::OPTION_SRC_LOCATION_INFO, v, n), c.location);
    EXPECT_EQ(r->GetReSendInfo().sendKind, c.kind);
    EXPECT_EQ(Pending(), 1u);
    // Ends the request of this case, so that the next one again finds exactly one pending.
    EXPECT_TRUE(CRequestMgr::Instance().Remove(serial));
  }
}

TEST_F(RequestTest, PeerRequestsCarryTheSendersLocation) {
  layer.info.own = "alice";
  // The values are the kind, the public address and port, then the server address and port. They
  // must come back from attribute 2007 together with the own name "alice".
  layer.info.location = {1, Ip("1.2.3.4"), htons(30000), Ip("5.6.7.8"), htons(16000)};
  address_info peer(Ip("10.9.9.9"), htons(4000));
  liaison_address none;
  Build()->SendToPeerClient("bob", peer, none);
  auto sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto frame = sent[0].Frame();
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(frame->GetAttributeByType(COMM_CONST::OPTION_SRC_LOCATION_INFO, v, n));
  src_location_info loc;
  ASSERT_TRUE(loc.Decode(v, n));
  EXPECT_EQ(loc.kind, 1);
  EXPECT_STREQ(loc.name, "alice");
  EXPECT_EQ(loc.publicAddr.addr, Ip("1.2.3.4"));
  EXPECT_EQ(loc.serverAddr.port, htons(16000));

  // A one-way request carries none, is sent once and is gone at once.
  Build(true)->SendToPeerClient("bob", peer, none);
  sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Frame()->GetAttributeByType(COMM_CONST::OPTION_SRC_LOCATION_INFO, v, n));
  EXPECT_EQ(Pending(), 1u);  // only the first one
}

// ---- resends and time-outs ----

class ResendTest : public RequestTest {
 protected:
  morvex::test::VirtualClockGuard clock;
  // Runs the manager's one-second scan for `seconds` seconds; returns the second of each send.
  std::vector<int> RunSeconds(int seconds, int& timeoutAt) {
    std::vector<int> sendsAt;
    timeoutAt = -1;
    for (int s = 1; s <= seconds; ++s) {
      clock.Advance(1000);
      Scan();
      for (size_t i = layer.wire.Take().size(); i > 0; --i) sendsAt.push_back(s);
      if (timeoutAt < 0 && !owner.timeouts.empty()) timeoutAt = s;
    }
    return sendsAt;
  }
};

// A resend round comes every 3 s and puts the frame on the wire twice, but the owner is told once
// per round: 10 sends, 5 notices. The sixth interval, at 18 s, brings the time-out in place of a
// round. Running on to 30 s shows that nothing follows it.
TEST_F(ResendTest, OverUdpEveryThreeSecondsTwiceThenTimesOut) {
  layer.link.udp = true;
  Build()->SendToRc();
  ASSERT_EQ(layer.wire.Take().size(), 1u);
  int timeoutAt = 0;
  auto sendsAt = RunSeconds(30, timeoutAt);
  EXPECT_EQ(sendsAt, (std::vector<int>{3, 3, 6, 6, 9, 9, 12, 12, 15, 15}));
  EXPECT_EQ(owner.resends, 5);
  EXPECT_EQ(timeoutAt, 18);
  EXPECT_EQ(owner.timeouts, std::vector<uint32_t>{serial});
  EXPECT_EQ(Pending(), 0u);
}

// The rounds and the time-out at 18 s are those of the current server, but each round sends one
// copy. The target has to differ from the current server's address set here, or the request would
// be sent as kind 2 and doubled.
TEST_F(ResendTest, AnotherServerIsResentOnceEachTime) {
  layer.info.location.serverAddr = Ip("10.1.1.1");
  address_info other(Ip("10.3.3.3"), htons(16000));
  Build()->SendToOtherRc(other);
  auto first = layer.wire.Take();
  ASSERT_EQ(first.size(), 1u);
  int timeoutAt = 0;
  auto sendsAt = RunSeconds(20, timeoutAt);
  EXPECT_EQ(sendsAt, (std::vector<int>{3, 6, 9, 12, 15}));
  EXPECT_EQ(timeoutAt, 18);
}

// The road is chosen anew at each resend, from the liaison recorded at the first send and the
// tunnels open at that moment. Moving the clock 3000 ms with a single scan gives one round, which
// is two copies for a peer.
TEST_F(ResendTest, PeerResendPrefersLiaisonThenTunnelThenServer) {
  address_info peer(Ip("10.9.9.9"), htons(4000));
  liaison_address via{Ip("10.2.2.2"), htons(16000)};
  liaison_address none;
  layer.tunnels.open.insert("tun");
  // Sent through the tunnel first: no liaison is recorded, resends use the tunnel while open.
  Build()->SendToPeerClient("tun", peer, via);
  layer.wire.Take();
  clock.Advance(3000);
  Scan();
  auto sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].road, Sent::kTunnel);
  layer.tunnels.open.clear();
  clock.Advance(3000);
  Scan();
  sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 2u);
  // The liaison was passed to the first send but not recorded, as the tunnel carried it. With the
  // tunnel closed, the resend therefore falls back to the current server.
  EXPECT_EQ(sent[0].road, Sent::kRelayCurrent);
  // Drops the first request, whose own rounds would otherwise add to the two sends expected below.
  CRequestMgr::Instance().Clear();

  // With a liaison recorded, resends go through it even when a tunnel opened meanwhile.
  Build()->SendToPeerClient("tun", peer, via);
  // Opened after the first send, which found no tunnel and so recorded the liaison. Opening it
  // earlier would repeat the first half of the test.
  layer.tunnels.open.insert("tun");
  layer.wire.Take();
  clock.Advance(3000);
  Scan();
  sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].road, Sent::kRelayVia);
  EXPECT_EQ(sent[1].serverAddr, via.addr);
  (void)none;
}

// Over TCP, 120 s of scans neither send nor report anything, far beyond the 18 s limit of UDP. The
// request stays pending and a late reply still reaches its owner.
TEST_F(ResendTest, OverTcpNeverResentNorTimedOut) {
  layer.link.udp = false;
  Build()->SendToRc();
  layer.wire.Take();
  int timeoutAt = 0;
  auto sendsAt = RunSeconds(120, timeoutAt);
  EXPECT_TRUE(sendsAt.empty());
  EXPECT_EQ(owner.resends, 0);
  EXPECT_EQ(timeoutAt, -1);
  ASSERT_EQ(Pending(), 1u);
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, serial)));
  EXPECT_EQ(owner.ReplyCount(), 1u);
}

// Both requests fall due in the same scan, so two notices are queued before the first callback
// runs. That callback removes both, and the notice already queued for the second must then be
// dropped: one resend is reported, not two. Removing from inside a callback has to work without
// upsetting the delivery.
TEST_F(ResendTest, OwnerMayRemoveItsRequestWhileBeingToldOfTheResend) {
  CRequest* r = Build();
  r->SendToRc();
  Build()->SendToRc();
  const uint32_t second = serial;
  const uint32_t first = second - 1;
  owner.onResend = [&](const CCommFrame* f) {
    // Ends this one and the next one from inside the callback.
    CRequestMgr::Instance().Remove(f->GetFrameSerial());
    if (f->GetFrameSerial() == first) CRequestMgr::Instance().Remove(second);
  };
  clock.Advance(3000);
  Scan();
  EXPECT_EQ(owner.resends, 1);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(ResendTest, RemovingOneOwnersRequestsLeavesTheOthersAndSilencesWhatIsQueued) {
  layer.link.udp = true;
  RecordingOwner other;
  Build()->SendToRc();
  const uint32_t mine1 = serial;
  Build()->SendToRc();
  const uint32_t mine2 = serial;
  CRequest::BuildRequest(NewRequestFrame(kReqCode, ++serial), kRspCode, &other, 0, false)->SendToRc();
  const uint32_t theirs = serial;
  // Each resend is queued for its owner; the removed owner hears of none.
  clock.Advance(3000);
  // Scans without delivering, so that the three notices are still queued when the owner is
  // removed. Removal has to silence those as well as unlist the requests, because an owner may be
  // destroyed right after it.
  CRequestMgr::Instance().Scan();
  EXPECT_EQ(RemoveHandlerRequests(&owner), 2);
  CFrameDispatcher::Instance().DeliverQueued();
  EXPECT_EQ(owner.resends, 0);
  EXPECT_EQ(other.resends, 1);
  EXPECT_EQ(Pending(), 1u);
  EXPECT_FALSE(CRequestMgr::Instance().Match(Reply(kRspCode, mine1)));
  EXPECT_FALSE(CRequestMgr::Instance().Match(Reply(kRspCode, mine2)));
  // Ends the remaining request while its owner, a local of this test, still exists.
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, theirs)));
  EXPECT_EQ(owner.ReplyCount(), 0u);
  EXPECT_EQ(other.ReplyCount(), 1u);
  EXPECT_EQ(RemoveHandlerRequests(nullptr), 0);
}

// ---- replies ----

TEST_F(RequestTest, ReplyMatchesByCodeAndSerialNumber) {
  RSPTYPE result = 0;
  CRequest* r = Build();
  r->m_nStackFlag = &result;
  // The event and the result pointer are set up before the send, since a reply may be handled as
  // soon as the frame is out.
  plat::HANDLE event = r->CreateWaitEvent();
  r->SendToRc();
  owner.result = 17;

  CRequestMgr& mgr = CRequestMgr::Instance();
  // Near misses first: code and serial number must both agree. A mismatch may neither call the
  // owner nor set the event, which the wait of 0 ms polls.
  EXPECT_FALSE(mgr.Match(Reply(kRspCode, serial + 1))) << "other serial";
  EXPECT_FALSE(mgr.Match(Reply(kReqCode, serial))) << "other code";
  EXPECT_FALSE(mgr.Match(Reply(kRspCode + 1, serial))) << "other code";
  EXPECT_EQ(owner.ReplyCount(), 0u);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);

  EXPECT_TRUE(mgr.Match(Reply(kRspCode, serial, 3)));
  ASSERT_EQ(owner.ReplyCount(), 1u);
  EXPECT_EQ(owner.replies[0].requestSerial, serial);
  EXPECT_EQ(owner.replies[0].status, 3u);
  EXPECT_EQ(owner.replies[0].userData, 42u);
  // The handler's return value, 17, is stored through m_nStackFlag, so a waiter woken by the event
  // finds its result there.
  EXPECT_EQ(result, 17);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_FALSE(mgr.Match(Reply(kRspCode, serial))) << "a second reply finds nothing";
}

// Writes its answer through the user data, as the account and advert handlers do.
class WritingOwner : public RecordingOwner {
 public:
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override {
    // Zero user data means there is nowhere to write. Withdrawal relies on this check, since the
    // handler still runs afterwards with zero.
    if (userData != 0) *reinterpret_cast<int*>(userData) = 99;
    return RecordingOwner::HandleRsp(request, reply, userData);
  }
};

TEST_F(RequestTest, WaiterThatGaveUpIsNotWrittenByALateReply) {
  morvex::test::VirtualClockGuard clock;
  WritingOwner writer;
  // What the waiter keeps in its frame: the result and the answer the handler writes.
  struct Waiter {
    RSPTYPE result = 0;
    int answer = 0;
  };
  // On the heap so that it can be released in the middle of the test, as a returning function's
  // frame would be. Any later write to the result or the answer would then hit freed memory.
  auto waiting = std::make_unique<Waiter>();
  CRequest* r = CRequest::BuildRequest(NewRequestFrame(kReqCode, ++serial), kRspCode, &writer,
                                       reinterpret_cast<unsigned long>(&waiting->answer), false);
  r->m_nStackFlag = &waiting->result;
  plat::HANDLE event = r->CreateWaitEvent();
  r->SendToRc();
  std::atomic<bool> over{false};
  int withdrawn = -1;
  std::thread waiter([&] {
    // Gives up after 30 s, withdraws, and its frame is gone.
    if (plat::WaitForSingleObject(event, 30000) == plat::WAIT_TIMEOUT) {
      // The waiter is found by the address of its result. Withdrawing has to come before the
      // release below, as a reply handled in between would still write through the old pointers.
      withdrawn = WithdrawRequestWaiter(&waiting->result, &event);
      waiting.reset();
    }
    over = true;
  });
  // Moves the virtual clock in steps of 1 s, up to 60 s, until the waiter's 30 s wait has run out.
  // The test makes no scan meanwhile, so the request does not time out and is still pending for
  // the late reply.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return over.load(); }, 1000, 60000));
  // The join also makes it valid to read withdrawn and waiting here, which the thread wrote
  // without a lock.
  waiter.join();
  EXPECT_EQ(withdrawn, 1);
  EXPECT_EQ(waiting, nullptr);
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, serial)));
  ASSERT_EQ(writer.ReplyCount(), 1u) << "the owner still handles the reply";
  EXPECT_EQ(writer.replies[0].userData, 0u) << "without the user data";
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);
  EXPECT_EQ(WithdrawRequestWaiter(nullptr, &event), 0);
}

TEST_F(RequestTest, CancelByCodeAndSerialNumberNeedsNoRequestPointer) {
  Build()->SendToRc();
  const uint32_t s = serial;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  // Empties the queue first, so that the count of 0 below speaks for the two refused cancels
  // alone.
  d.DeliverQueued();
  EXPECT_FALSE(CancelRequest(kRspCode, s + 1)) << "another serial number";
  EXPECT_FALSE(CancelRequest(static_cast<COMM_CONST::_cmd_code>(kReqCode), s)) << "another code";
  EXPECT_EQ(d.QueuedCount(), 0u) << "nothing is posted for a request that is not pending";
  EXPECT_TRUE(CancelRequest(kRspCode, s));
  // A cancel reaches the owner as a queued reply with status 5 and not as a direct call, hence
  // nothing is recorded before this delivery.
  EXPECT_EQ(d.DeliverQueued(), 1u);
  ASSERT_EQ(owner.ReplyCount(), 1u);
  EXPECT_EQ(owner.replies[0].requestSerial, s);
  EXPECT_EQ(owner.replies[0].status, 5u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_FALSE(CancelRequest(kRspCode, s)) << "it has ended";
}

// The kind decides, not the road: with no tunnel and no liaison the peer request also went through
// the current server, yet it survives and can be answered. The request sent with ForwardTo is
// failed along with the one to the server.
TEST_F(RequestTest, ServerLossFailsAllButPeerRequests) {
  address_info peer(Ip("10.9.9.9"), htons(4000));
  liaison_address none;
  char name[] = "p";
  Build()->SendToRc();
  const uint32_t toServer = serial;
  Build()->SendToPeerClient("p", peer, none);
  const uint32_t toPeer = serial;
  Build()->ForwardTo(peer.addr, peer.port, name);
  const uint32_t relayed = serial;
  FailAll();
  EXPECT_EQ(owner.timeouts, (std::vector<uint32_t>{toServer, relayed}));
  EXPECT_EQ(Pending(), 1u);
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, toPeer)));
}

// Both copies are pending at once, so a shared serial number would make their replies
// indistinguishable. They are answered in reverse order to show that each reply finds its own
// request.
TEST_F(RequestTest, RebuiltRequestHasAFrameAndSerialOfItsOwn) {
  CRequest* r = Build();
  const uint32_t original = serial;
  CRequest* again = BuildARequstFrom(r);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetReqFrmID(r), original);
  EXPECT_NE(GetReqFrmID(again), original);
  EXPECT_NE(GetRequestInnerFrame(again), GetRequestInnerFrame(r));
  r->SendToRc();
  again->SendToRc();
  EXPECT_EQ(Pending(), 2u);
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, GetReqFrmID(again))));
  EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, original)));
  EXPECT_EQ(GetReqFrmID(nullptr), 0u);
  EXPECT_EQ(BuildARequstFrom(nullptr), nullptr);
}

TEST_F(RequestTest, ReplyHandledOnAnotherThreadCannotOvertakeTheFirstSend) {
  // A link so fast that the reply is being matched while the send is still returning.
  struct FastLink : FakeLink {
    using FakeLink::FakeLink;
    int Send(const unsigned char* b, uint32_t n) override {
      std::unique_ptr<CCommFrame> sentFrame(CCommFrame::FromBytes(b, n));
      // The serial number is copied out before the thread starts, so the thread needs neither the
      // bytes nor the frame. Bytes that do not parse give 0, which matches nothing here.
      const uint32_t s = sentFrame ? sentFrame->GetFrameSerial() : 0;
      replier = std::thread([this, s] {
        matched = CRequestMgr::Instance().Match(Reply(kRspCode, s));
        plat::SetEvent(done);
      });
      // Give the reply every chance to arrive before the request is listed.
      plat::WaitForSingleObject(done, 200);
      return static_cast<int>(n);
    }
    plat::HANDLE done = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread replier;
    std::atomic<bool> matched{false};
  };
  FastLink fast(layer.wire);
  CLayerServices::SetServerLink(&fast);
  Build()->SendToRc();
  // Joined before matched and the owner are read, and because destroying a thread that is still
  // joinable ends the process.
  fast.replier.join();
  EXPECT_TRUE(fast.matched);
  EXPECT_EQ(owner.ReplyCount(), 1u);
  EXPECT_EQ(Pending(), 0u);
  // Puts the fixture's link back, since the fast one is a local and is destroyed at the end of
  // this test.
  CLayerServices::SetServerLink(&layer.link);
}

// ---- replies to peers ----

TEST_F(RequestTest, ResponseGoesBackTheWayTheRequestCame) {
  CCommFrame reply(1308, 9);
  src_location_info loc;
  loc.SetName("carol");
  loc.publicAddr = address_info(Ip("1.1.1.1"), htons(5000));
  loc.serverAddr = address_info(Ip("2.2.2.2"), htons(16000));
  std::string encoded;
  ASSERT_TRUE(loc.Encode(encoded));

  CCommFrame located(1307, 9);
  located.AddAttribute(COMM_CONST::OPTION_SRC_LOCATION_INFO, encoded.data(),
                       static_cast<uint32_t>(encoded.size()));
  // The location record supplies the whole way back: the frame is relayed through the server named
  // in it to the public address and the name.
  EXPECT_TRUE(CResponse(located, reply).Send());
  auto sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].road, Sent::kRelayVia);
  EXPECT_EQ(sent[0].addr, Ip("1.1.1.1"));
  EXPECT_EQ(sent[0].serverAddr, Ip("2.2.2.2"));
  EXPECT_EQ(sent[0].name, "carol");

  // An open tunnel to the named peer wins over the recorded addresses, though the request is
  // unchanged.
  layer.tunnels.open.insert("carol");
  EXPECT_TRUE(CResponse(located, reply).Send());
  sent = layer.wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].road, Sent::kTunnel);

  // A name alone reaches only an open tunnel.
  CCommFrame named(1307, 9);
  named.AddAttribute(COMM_CONST::E164NAME, "dave", 4);
  EXPECT_FALSE(CResponse(named, reply).Send());
  layer.tunnels.open.insert("dave");
  EXPECT_TRUE(CResponse(named, reply).Send());

  CCommFrame anonymous(1307, 9);
  EXPECT_FALSE(CResponse(anonymous, reply).Send());
  // A location record that does not decode counts as absent.
  CCommFrame broken(1307, 9);
  // The record claims a name of 0x20 = 32 bytes, above the limit of 15, and two follow. The length
  // 4 is explicit because the data starts with a zero byte. With no name attribute beside it,
  // there is nowhere to send.
  broken.AddAttribute(COMM_CONST::OPTION_SRC_LOCATION_INFO, "\x00\x20zz", 4);
  EXPECT_FALSE(CResponse(broken, reply).Send());
}

}  // namespace
