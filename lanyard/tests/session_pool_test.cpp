/*
 * Drives the multi-server query session pool by hand: tests advance a virtual clock, call its
 * timer tick, read the frames it sent from a recorded wire and feed answers back. Lists of servers
 * go straight into the pool, while query replies pass through the request manager, which pairs
 * them with pending requests by serial number and code. Reading the wire empties it, so each check
 * sees what was sent since the last read. A broadcast session queries all servers at once, and a
 * stepwise one sends its next request when asked to, after the previous answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lanyard/AddressInfo.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/RequestMgr.h"
#include "lanyard/tests/layer_fakes.h"
#include "scrivener/TraceManager.h"
#include "testing/virtual_clock.h"

namespace {

using namespace lanyard_test;

// Answer() forms the reply code as request code plus one, so these two values must stay adjacent:
// 1402 is answered by 1403.
constexpr uint16_t kQuery = 1402;
constexpr auto kQueryRsp = static_cast<COMM_CONST::_cmd_code>(1403);

// Gives the address in network byte order, the form in which the pool lists its servers and the
// wire records its targets.
uint32_t Ip(const char* text) { return inet_addr(text); }

// Builds the value of one server entry in an init answer. The port is swapped to network order
// first, as address_info is given it everywhere here.
std::string Wire2006(const char* ip, uint16_t port = 16000) {
  std::string out;
  address_info(Ip(ip), htons(port)).Encode(out);
  return out;
}

// Attribute values of one type, in frame order.
std::vector<std::string> Values(const CCommFrame& f, uint16_t type) {
  std::vector<std::string> out;
  // The cursor keeps the place in the frame between calls, so repeated attributes of one type are
  // found one after another. An attribute that is absent gives an empty vector, which several
  // tests rely on.
  CCommFrame::Cursor c;
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  while (f.NextAttributeByType(type, c, v, n)) out.emplace_back(reinterpret_cast<const char*>(v), n);
  return out;
}

// A 16-bit query value as it travels: low byte first.
std::string LowFirst(uint16_t v) {
  // 300 is 0x012C and travels as 2C 01. The braces matter: they make a string of these two
  // characters, where parentheses would select the constructor taking a count and a fill
  // character.
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Fixture with a ready-made current server, a recorded wire and a pool that has not yet asked for
// its servers. Tests that need the server list call Ready() first; those about early sessions
// leave it out or call it later.
class SessionPoolTest : public morvex::test::VirtualClockTest {
 protected:
  SessionPoolTest() {
    scope.info.location.serverAddr = Ip("10.0.0.1");
    scope.info.location.serverPort = htons(16000);
    CLayerServices::SetReplyHook(&pool);
  }

  // One second of the server agent's timer.
  void Tick() {
    // The clock moves before the pool runs, so the first tick of a test already sees 1000 ms gone
    // by.
    clock_.Advance(1000);
    pool.Tick();
  }

  // The init exchange answered with these servers.
  void Ready(const std::vector<const char*>& servers) {
    Tick();
    // No status attribute is added: an answer without one counts as a success, unlike one with a
    // nonzero status.
    CCommFrame rsp(COMM_CONST::QUERY_SESSION_RSP, 1);
    for (const char* s : servers) {
      const std::string w = Wire2006(s);
      rsp.AddAttribute(CMultiQuerySessionPool::kAttrServer, w.data(), static_cast<uint32_t>(w.size()));
    }
    pool.HandInitSessionRsp(rsp);
    // A failed ASSERT here leaves this helper but not the calling test, which would go on with a
    // pool that is not ready.
    ASSERT_EQ(pool.State(), CMultiQuerySessionPool::kReady);
    // Drops the init request sent by the tick, along with the first query of any session started
    // earlier, so the next Queries() shows just what the test does afterwards.
    scope.wire.Take();
  }

  // The name attribute is a payload that must turn up once in each server's copy of the query, and
  // userData must come back to the owner with each reply.
  CRequest* Query(unsigned long userData = 7) {
    auto* f = new CCommFrame(kQuery, static_cast<uint32_t>(GetSerialNumber()));
    f->AddAttribute(COMM_CONST::E164NAME, "paper", 5);
    return CRequest::BuildRequest(f, kQueryRsp, &owner, userData, false);
  }

  // The server's answer to a sent query; true when it completed a pending request.
  bool Answer(const Sent& sent, bool noMore, uint16_t code = 0) {
    // The reply repeats the request's serial number, which is what pairs the two. A nonzero code
    // replaces the usual reply code, to build an answer that must not match.
    auto req = sent.Frame();
    CCommFrame rsp(code != 0 ? code : static_cast<uint16_t>(req->GetCmdCode() + 1), req->GetFrameSerial());
    rsp.AddU32Attribute(COMM_CONST::RET_STATUS, 0);
    // The end mark is left out, not sent as 0, when more results are to follow.
    if (noMore) rsp.AddU8Attribute(CMultiQuerySessionPool::kAttrNoMore, 1);
    return CRequestMgr::Instance().Match(rsp);
  }

  // Empties the wire and discards frames that are not queries, such as init requests. A second
  // call without new traffic returns nothing, so take the result once per step.
  std::vector<Sent> Queries() {
    std::vector<Sent> out;
    for (Sent& s : scope.wire.Take()) {
      if (s.Frame() && s.Frame()->GetCmdCode() == kQuery) out.push_back(std::move(s));
    }
    return out;
  }

  // Declared in this order so that the pool goes first and the owner outlives the requests.
  RecordingOwner owner;
  LayerScope scope;
  CMultiQuerySessionPool pool;
};

// ---- the init exchange ----

TEST_F(SessionPoolTest, InitRequestIsAskedAgainUntilAnAnswerListsServers) {
  std::vector<uint64_t> sentAt;
  auto collect = [&] {
    for (const Sent& s : scope.wire.Take()) {
      auto f = s.Frame();
      ASSERT_TRUE(f);
      ASSERT_EQ(s.road, Sent::kSend);
      ASSERT_EQ(f->GetCmdCode(), COMM_CONST::QUERY_SESSION_REQ);
      uint8_t kind = 0;
      EXPECT_TRUE(f->GetU8Attribute(CMultiQuerySessionPool::kAttrSessionKind, kind));
      EXPECT_EQ(kind, 2);
      sentAt.push_back(clock_.Now());
    }
  };
  // With a gap of 22 seconds the 70 ticks send at 1, 23, 45 and 67 seconds, enough to compare
  // several gaps.
  for (int i = 0; i < 70; ++i) {
    Tick();
    collect();
  }
  ASSERT_GE(sentAt.size(), 3u);
  // The first request leaves on the first tick: 69 more ticks of 1000 ms have passed since.
  EXPECT_EQ(sentAt[0], clock_.Now() - 69000);
  // Time moves in whole seconds here, so the bounds allow a gap of 21 or 22 ticks and nothing
  // else.
  for (size_t i = 1; i < sentAt.size(); ++i) {
    EXPECT_GE(sentAt[i] - sentAt[i - 1], 21000u);
    EXPECT_LE(sentAt[i] - sentAt[i - 1], 22000u);
  }
  EXPECT_EQ(pool.State(), CMultiQuerySessionPool::kInitSent);

  // A refusal is no answer: the pool keeps asking.
  CCommFrame refused(COMM_CONST::QUERY_SESSION_RSP, 1);
  // The refusal lists a server as well, to show that a nonzero status makes the pool ignore the
  // list and not just stay unready.
  refused.AddU32Attribute(COMM_CONST::RET_STATUS, 1);
  const std::string w = Wire2006("10.0.0.2");
  refused.AddAttribute(CMultiQuerySessionPool::kAttrServer, w.data(), static_cast<uint32_t>(w.size()));
  pool.HandInitSessionRsp(refused);
  EXPECT_NE(pool.State(), CMultiQuerySessionPool::kReady);
  EXPECT_TRUE(pool.SupportingServers().empty());
  sentAt.clear();
  // 23 ticks cover one wait of at most 22 seconds but are too short for two, hence exactly one
  // request.
  for (int i = 0; i < 23; ++i) {
    Tick();
    collect();
  }
  EXPECT_EQ(sentAt.size(), 1u);

  CCommFrame good(COMM_CONST::QUERY_SESSION_RSP, 1);
  good.AddU32Attribute(COMM_CONST::RET_STATUS, 0);
  good.AddAttribute(CMultiQuerySessionPool::kAttrServer, w.data(), static_cast<uint32_t>(w.size()));
  pool.HandInitSessionRsp(good);
  EXPECT_EQ(pool.State(), CMultiQuerySessionPool::kReady);
  sentAt.clear();
  // 100 ticks would hold at least four waits, so silence shows that a ready pool has stopped
  // asking.
  for (int i = 0; i < 100; ++i) {
    Tick();
    collect();
  }
  EXPECT_TRUE(sentAt.empty());
}

TEST_F(SessionPoolTest, SupportingServersAreLearnedOnceInOrder) {
  Ready({"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"});
  CCommFrame later(COMM_CONST::QUERY_SESSION_RSP, 2);
  for (const char* s : {"10.0.0.3", "10.0.0.4", "10.0.0.2"}) {
    const std::string w = Wire2006(s);
    later.AddAttribute(CMultiQuerySessionPool::kAttrServer, w.data(), static_cast<uint32_t>(w.size()));
  }
  pool.HandInitSessionRsp(later);
  EXPECT_EQ(pool.SupportingServers(),
            (std::vector<uint32_t>{Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3"), Ip("10.0.0.4")}));
}

TEST_F(SessionPoolTest, HostileServerListsAreReadOnlyAsFarAsTheyHold) {
  const std::string good = Wire2006("10.0.0.9");
  // Entries are raw attribute values: a length byte and decimal digits for the address, then the
  // same for the port. The literals are split after the length byte because a hex escape would
  // otherwise swallow the digits behind it.
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::vector<uint32_t> kept;
  } cases[] = {
      {"address length past the value",
       {std::string("\x09"
                    "1234",
                    5),
        good},
       {Ip("10.0.0.9")}},
      {"port missing",
       {std::string("\x01"
                    "1",
                    2),
        good},
       {Ip("10.0.0.9")}},
      {"number of 21 digits",
       {std::string("\x15") + std::string(21, '1') +
            "\x01"
            "0",
        good},
       {Ip("10.0.0.9")}},
      {"bytes after the port", {good + "zz"}, {}},
      {"empty entry", {std::string(), good}, {Ip("10.0.0.9")}},
      {"address 0 and the broadcast address",
       {Wire2006("0.0.0.0"), Wire2006("255.255.255.255"), good},
       {Ip("10.0.0.9")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Servers add up over successive answers, so each case needs a pool of its own.
    CMultiQuerySessionPool fresh;
    CCommFrame rsp(COMM_CONST::QUERY_SESSION_RSP, 1);
    for (const std::string& e : c.entries) {
      rsp.AddAttribute(CMultiQuerySessionPool::kAttrServer, e.data(), static_cast<uint32_t>(e.size()));
    }
    fresh.HandInitSessionRsp(rsp);
    EXPECT_EQ(fresh.SupportingServers(), c.kept);
    // Even the case that keeps no server ends ready: what counts is that the answer was not a
    // refusal.
    EXPECT_EQ(fresh.State(), CMultiQuerySessionPool::kReady);
  }

  // An entry whose length field reaches past the frame ends the list where the frame ends.
  {
    CCommFrame rsp(COMM_CONST::QUERY_SESSION_RSP, 1);
    rsp.AddAttribute(CMultiQuerySessionPool::kAttrServer, good.data(), static_cast<uint32_t>(good.size()));
    const std::string other = Wire2006("10.0.0.10");
    rsp.AddAttribute(CMultiQuerySessionPool::kAttrServer, other.data(), static_cast<uint32_t>(other.size()));
    uint32_t n = 0;
    std::vector<unsigned char> bytes(rsp.GetFrameBuffer(n), rsp.GetFrameBuffer(n) + n);
    // Second entry's length field: 1000 bytes.
    const size_t second = 10 + 6 + good.size();
    // An attribute starts with a two-byte type, then a four-byte length with the high byte first,
    // so 1000 is written as 00 00 03 E8. The offset of the second entry skips the 10-byte frame
    // header and the first entry with its 6-byte attribute header.
    bytes[second + 2] = 0;
    bytes[second + 3] = 0;
    bytes[second + 4] = 0x03;
    bytes[second + 5] = 0xE8;
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes.data(), bytes.size()));
    ASSERT_TRUE(f);
    CMultiQuerySessionPool fresh;
    fresh.HandInitSessionRsp(*f);
    EXPECT_EQ(fresh.SupportingServers(), std::vector<uint32_t>{Ip("10.0.0.9")});
  }

  // A list longer than any server's is cut, not followed.
  {
    CCommFrame rsp(COMM_CONST::QUERY_SESSION_RSP, 1);
    for (uint32_t i = 1; i <= 1000; ++i) {
      std::string w;
      address_info(htonl(0x0A000000u | i), htons(16000)).Encode(w);
      rsp.AddAttribute(CMultiQuerySessionPool::kAttrServer, w.data(), static_cast<uint32_t>(w.size()));
    }
    CMultiQuerySessionPool fresh;
    fresh.HandInitSessionRsp(rsp);
    EXPECT_EQ(fresh.SupportingServers().size(), CMultiQuerySessionPool::kMaxSupportingServers);
  }
}

// ---- sessions sent at once to every server ----

TEST_F(SessionPoolTest, BroadcastReachesTheCurrentAndEverySupportingServerOnceWithFramesOfTheirOwn) {
  Ready({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  const int id = pool.StartAsyncSession(Query(42));
  ASSERT_GT(id, 0);
  std::vector<Sent> sent = Queries();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].road, Sent::kSend);
  std::set<uint32_t> serials;
  std::set<uint32_t> targets;
  for (const Sent& s : sent) {
    auto f = s.Frame();
    serials.insert(f->GetFrameSerial());
    EXPECT_EQ(Values(*f, COMM_CONST::E164NAME), std::vector<std::string>{"paper"});
    EXPECT_TRUE(Values(*f, CMultiQuerySessionPool::kAttrPosition).empty());
    if (s.road == Sent::kSendTo) {
      targets.insert(s.addr);
      EXPECT_EQ(s.port, htons(16000));
      // The sender's location goes to the other servers only, once per frame.
      EXPECT_EQ(Values(*f, COMM_CONST::OPTION_SRC_LOCATION_INFO).size(), 1u);
    } else {
      EXPECT_TRUE(Values(*f, COMM_CONST::OPTION_SRC_LOCATION_INFO).empty());
    }
  }
  // Each copy needs its own serial number, or the request manager could not tell which server's
  // request a reply completes.
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(targets, (std::set<uint32_t>{Ip("10.0.0.2"), Ip("10.0.0.3")}));
  EXPECT_EQ(pool.PendingSerials(id).size(), 3u);

  for (const Sent& s : sent) EXPECT_TRUE(Answer(s, true));
  ASSERT_EQ(owner.ReplyCount(), 3u);
  for (const auto& r : owner.replies) EXPECT_EQ(r.userData, 42u);
  EXPECT_TRUE(pool.PendingSerials(id).empty());
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 0u);
  // There is no next block in a broadcast session, so asking for one is an error (-1), not a
  // normal end (0). The session itself stays until EndSession.
  EXPECT_EQ(pool.QueryNext(id), -1);
  pool.EndSession(id);
  EXPECT_EQ(pool.SessionCount(), 0u);
}

TEST_F(SessionPoolTest, OverTcpTheOtherServersAreReachedThroughTheCurrentOne) {
  scope.link.udp = false;
  // The list leaves out the current server, yet it gets its query: a broadcast does not depend on
  // the server naming itself.
  Ready({"10.0.0.2", "10.0.0.3"});
  pool.StartAsyncSession(Query());
  std::vector<Sent> sent = Queries();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].road, Sent::kSend);
  std::set<uint32_t> targets;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].road, Sent::kRelayCurrent);
    EXPECT_EQ(sent[i].port, htons(16000));
    targets.insert(sent[i].addr);
  }
  EXPECT_EQ(targets, (std::set<uint32_t>{Ip("10.0.0.2"), Ip("10.0.0.3")}));
}

TEST_F(SessionPoolTest, SessionStartedEarlyIsSentAfterTheInitRequestAndWaitedOnesAreRefused) {
  CRequest* waited = Query();
  RSPTYPE result = 0;
  // A non-null m_nStackFlag marks a request whose sender waits for the result. The pool refuses it
  // and leaves it with the caller, so the test clears the flag and sends it itself.
  waited->m_nStackFlag = &result;
  EXPECT_EQ(pool.StartAsyncSession(waited), -1);
  EXPECT_EQ(pool.SessionCount(), 0u);
  waited->m_nStackFlag = nullptr;
  waited->SendToRc();
  scope.wire.Take();

  const int id = pool.StartAsyncSession(Query());
  EXPECT_TRUE(scope.wire.Take().empty());
  // A frame that guesses the serial number of the request not sent yet answers nothing.
  ASSERT_EQ(pool.PendingSerials(id).size(), 1u);
  // The serial number is already assigned, but the request manager does not yet hold the request
  // as pending, so nothing matches.
  EXPECT_FALSE(CRequestMgr::Instance().Match(Reply(kQueryRsp, pool.PendingSerials(id)[0])));
  Tick();
  std::vector<Sent> sent = scope.wire.Take();
  // One init request and one query: with no answer yet, the pool knows of no server besides the
  // current one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Frame()->GetCmdCode(), COMM_CONST::QUERY_SESSION_REQ);
  EXPECT_EQ(sent[1].Frame()->GetCmdCode(), kQuery);
  EXPECT_EQ(pool.PendingSerials(id).size(), 1u);
  pool.EndSession(id);
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 1u);  // the refused one, sent by the test
}

// ---- stepwise sessions ----

TEST_F(SessionPoolTest, StepwiseSessionAsksEachServerForFreshPositionsUntilEveryOneIsDone) {
  Ready({"10.0.0.1", "10.0.0.2"});
  // The two bytes of 300 differ, so a position or count sent in the wrong byte order would be
  // noticed.
  const int id = pool.StartSyncSession(Query(), 300);
  ASSERT_GT(id, 0);

  struct Step {
    uint32_t to;  // 0: the current server, as itself
    uint16_t position;
    bool noMore;
  } steps[] = {
      {0, 0, false},
      {0, 300, true},
      {Ip("10.0.0.2"), 0, false},
      {Ip("10.0.0.2"), 300, false},
      {Ip("10.0.0.2"), 600, true},
  };
  std::set<uint32_t> serials;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Starting the session has already sent the first request; each QueryNext then sends one more.
    // After an end mark the next request goes to the next server and its position starts again at
    // 0.
    if (i > 0) {
      ASSERT_EQ(pool.QueryNext(id), 1);
    }
    std::vector<Sent> sent = Queries();
    ASSERT_EQ(sent.size(), 1u);
    if (steps[i].to == 0) {
      EXPECT_EQ(sent[0].road, Sent::kSend);
    } else {
      EXPECT_EQ(sent[0].road, Sent::kSendTo);
      EXPECT_EQ(sent[0].addr, steps[i].to);
    }
    auto f = sent[0].Frame();
    // One position and one count in each frame, with this step's values.
    EXPECT_EQ(Values(*f, CMultiQuerySessionPool::kAttrPosition),
              std::vector<std::string>{LowFirst(steps[i].position)});
    EXPECT_EQ(Values(*f, CMultiQuerySessionPool::kAttrCount), std::vector<std::string>{LowFirst(300)});
    EXPECT_EQ(Values(*f, COMM_CONST::E164NAME), std::vector<std::string>{"paper"});
    serials.insert(f->GetFrameSerial());
    // While a request is unanswered the session is not finished, even on the last step, because
    // only the reply can carry the end mark.
    EXPECT_FALSE(pool.IsFinished(id));
    EXPECT_TRUE(Answer(sent[0], steps[i].noMore));
  }
  EXPECT_EQ(serials.size(), std::size(steps));
  EXPECT_EQ(owner.ReplyCount(), std::size(steps));
  EXPECT_TRUE(pool.IsFinished(id));
  EXPECT_EQ(pool.QueryNext(id), 0);
  EXPECT_TRUE(Queries().empty());
  pool.EndSession(id);
  EXPECT_EQ(pool.SessionCount(), 0u);
}

TEST_F(SessionPoolTest, StepwiseQueryNextRefusesWhatItCannotAsk) {
  EXPECT_EQ(pool.QueryNext(12345), -1);

  // Not sent yet: the pool is not ready.
  const int early = pool.StartSyncSession(Query(), 5);
  EXPECT_EQ(pool.QueryNext(early), -1);
  Ready({"10.0.0.2"});

  // A zero step would never move on: the default block size is asked for instead.
  const int zero = pool.StartSyncSession(Query(), 0);
  std::vector<Sent> sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Values(*sent[0].Frame(), CMultiQuerySessionPool::kAttrCount),
            std::vector<std::string>{LowFirst(CMultiQuerySessionPool::kDefaultStep)});

  // A reply with the right serial number but another code is not this session's answer.
  EXPECT_FALSE(Answer(sent[0], false, kQuery + 3));
  EXPECT_EQ(pool.PendingSerials(zero).size(), 1u);
  EXPECT_TRUE(Answer(sent[0], false));
  ASSERT_EQ(pool.QueryNext(zero), 1);
  sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Values(*sent[0].Frame(), CMultiQuerySessionPool::kAttrPosition),
            std::vector<std::string>{LowFirst(CMultiQuerySessionPool::kDefaultStep)});

  // A position past 16 bits cannot be asked for: that server is done.
  const int wide = pool.StartSyncSession(Query(), 40000);
  sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Answer(sent[0], false));
  ASSERT_EQ(pool.QueryNext(wide), 1);
  sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Values(*sent[0].Frame(), CMultiQuerySessionPool::kAttrPosition),
            std::vector<std::string>{LowFirst(40000)});
  EXPECT_TRUE(Answer(sent[0], false));
  EXPECT_TRUE(pool.IsFinished(wide));
  EXPECT_EQ(pool.QueryNext(wide), 0);
}

TEST_F(SessionPoolTest, ReplyWhoseAttributeRunsPastTheFrameIsReadOnlyUpToIt) {
  Ready({"10.0.0.1", "10.0.0.2"});
  const int id = pool.StartSyncSession(Query(), 5);
  std::vector<Sent> sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  // A result whose length field claims 1000 bytes, then the end-of-results mark.
  auto req = sent[0].Frame();
  CCommFrame rsp(kQueryRsp, req->GetFrameSerial());
  rsp.AddU32Attribute(COMM_CONST::RET_STATUS, 0);
  rsp.AddAttribute(COMM_CONST::E164NAME, "r1", 2);
  rsp.AddU8Attribute(CMultiQuerySessionPool::kAttrNoMore, 1);
  uint32_t n = 0;
  const unsigned char* raw = rsp.GetFrameBuffer(n);
  std::vector<unsigned char> bytes(raw, raw + n);
  // Skips the 10-byte frame header and the status attribute, which takes 6 bytes of header and 4
  // of value. The true length is 2, so its two high bytes are already zero and just the low two
  // need changing.
  const size_t result = 10 + 10;
  bytes[result + 4] = 0x03;
  bytes[result + 5] = 0xE8;
  std::unique_ptr<CCommFrame> hostile(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  ASSERT_TRUE(hostile);
  // The status stands before the broken attribute, and the reply still completes its request.
  EXPECT_TRUE(CRequestMgr::Instance().Match(*hostile));
  // The mark behind the broken attribute is not seen: the same server is asked for more.
  EXPECT_FALSE(pool.IsFinished(id));
  ASSERT_EQ(pool.QueryNext(id), 1);
  sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].road, Sent::kSend);
  EXPECT_EQ(Values(*sent[0].Frame(), CMultiQuerySessionPool::kAttrPosition),
            std::vector<std::string>{LowFirst(5)});
}

// ---- ending sessions ----

TEST_F(SessionPoolTest, EndedSessionWithdrawsItsRequestsAndLateRepliesReachNoOwner) {
  Ready({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  const int id = pool.StartAsyncSession(Query());
  std::vector<Sent> sent = Queries();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(Answer(sent[0], true));
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 2u);

  // Ending takes the two unanswered requests out of the request manager, so their late replies
  // match nothing and the owner is told of no timeout.
  pool.EndSession(id);
  EXPECT_EQ(pool.SessionCount(), 0u);
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 0u);
  EXPECT_FALSE(Answer(sent[1], true));
  EXPECT_FALSE(Answer(sent[2], false));
  EXPECT_EQ(owner.ReplyCount(), 1u);
  EXPECT_TRUE(owner.timeouts.empty());
  // Ending a session that is already gone does nothing.
  pool.EndSession(id);

  // Ended before it was ever sent: the request goes with it and nothing leaves later.
  CMultiQuerySessionPool idle;
  CLayerServices::SetReplyHook(&idle);
  const int unsent = idle.StartSyncSession(Query(), 3);
  idle.EndSession(unsent);
  clock_.Advance(1000);
  idle.Tick();
  EXPECT_TRUE(Queries().empty());
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 0u);
}

TEST_F(SessionPoolTest, OwnersMayAskForTheNextBlockAndEndTheSessionFromTheirReplyHandler) {
  Ready({"10.0.0.1", "10.0.0.2"});
  // The handler captures id by reference and runs inside Answer(), by which time StartSyncSession
  // has returned and filled it in.
  int id = 0;
  std::vector<int> results;
  owner.onReply = [&] {
    const int r = pool.QueryNext(id);
    results.push_back(r);
    if (r == 0) pool.EndSession(id);
  };
  id = pool.StartSyncSession(Query(), 2);
  // The bound keeps the test from looping forever if the session does not end.
  for (int i = 0; i < 10 && pool.SessionCount() > 0; ++i) {
    std::vector<Sent> sent = Queries();
    ASSERT_EQ(sent.size(), 1u);
    // Odd rounds carry the end mark: rounds 0 and 1 use up the first server, 2 and 3 the second.
    // QueryNext thus returns 1 three times and then 0, on which the handler ends the session while
    // its reply is still being delivered.
    EXPECT_TRUE(Answer(sent[0], i % 2 == 1));
  }
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(pool.SessionCount(), 0u);
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 0u);
}

}  // namespace
