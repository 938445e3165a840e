#include "hawser/tracker_announce.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"

namespace hawser {
namespace {

using test::Pair;
using test::RecordingTask;
using test::WaitReady;

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(TrackerAnnounceTest, EscapingKeepsOnlyDigitsAndLetters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"z", "z"},
      {"\x2f", "%2F"},
      {std::string(1, '\0'), "%00"},
      {"-_.~", "%2D%5F%2E%7E"},
      {"\xff\x80", "%FF%80"},
      {"AZaz09", "AZaz09"},
  };
  for (const Case& c : cases) EXPECT_EQ(announce::Escape(U(c.in), c.in.size()), c.out) << c.in;
}

TEST(TrackerAnnounceTest, TheRequestText) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0x2F + i * 11);
  const std::string r =
      announce::BuildRequest(hash, "RiV0222-abcdefghijkl", 6881, 5000000000ull, "tracker.test:6969");
  EXPECT_EQ(r, "GET /announce?info_hash=" + announce::Escape(hash, 20) +
                   "&peer_id=RiV0222%2Dabcdefghijkl&port=6881&uploaded=0&downloaded=0&left=5000000000"
                   "&compact=1&no_peer_id=1&numwant=200&event=started HTTP/1.0\r\n"
                   "User-Agent: BitTorrent/3.4.2\r\nConnection: close\r\nHost: tracker.test:6969\r\n\r\n");
  EXPECT_EQ(r.substr(24, 3), "%2F");
  EXPECT_EQ(announce::UrlHost("http://tracker.test:6969/announce"), "tracker.test:6969");
  EXPECT_EQ(announce::UrlHost("HTTP://t.test?x=1"), "t.test");
  EXPECT_EQ(announce::UrlHost("udp://x/http://y/"), "") << "a scheme counts only at the start";
}

TEST(TrackerAnnounceTest, HeaderEndsAndRedirectTargets) {
  struct Case {
    std::string reply;
    size_t body;
  } ends[] = {
      {"HTTP/1.0 200 OK\r\n\r\nd5:peers0:e", 19},
      {"HTTP/1.0 200 OK\n\nd5:peers0:e", 17},
      {"HTTP/1.0 200 OK\r\rd", 17},
      {"HTTP/1.0 200 OK\r\nX: y\r\n", 0},
  };
  for (const Case& c : ends) EXPECT_EQ(announce::BodyStart(U(c.reply), c.reply.size()), c.body) << c.reply;

  struct Redirect {
    std::string reply;
    bool found;
    std::string target;
  } redirects[] = {
      {"HTTP/1.0 302 Found\r\nLocation: http://10.1.2.3:6969/announce\r\n\r\n", true, "http://10.1.2.3:6969"},
      {"HTTP/1.0 302 Found\r\nLocation: /announce\r\nLocation: http://h.test/a\r\n\r\n", true,
       "http://h.test"},
      {"HTTP/1.0 302 Found\r\nLocation: http://h.test\r\n\r\nbody/", false, ""},
      {"HTTP/1.0 302 Found\r\nLocation: http:///x\r\n\r\n", false, ""},
      {"HTTP/1.0 302 Found\r\n\r\n", false, ""},
      {"Location: http://h", false, ""},
  };
  for (const Redirect& r : redirects) {
    std::string target;
    EXPECT_EQ(announce::RedirectTarget(U(r.reply), r.reply.size(), &target), r.found) << r.reply;
    EXPECT_EQ(target, r.target) << r.reply;
  }
}

TEST(TrackerAnnounceTest, CompactPeersByABoundedWalk) {
  const std::string two =
      std::string("\x0a\x00\x00\x01\x1a\xe1", 6) + std::string("\x0a\x00\x00\x02\x1a\xe2", 6);
  struct Case {
    const char* name;
    std::string body;
    int count;
  } cases[] = {
      {"two peers", "d8:intervali1800e5:peers12:" + two + "e", 2},
      {"a partial entry", "d5:peers13:" + two + "x" + "e", 2},
      {"peers6 first", "d6:peers618:" + std::string(18, 'x') + "5:peers12:" + two + "e", 2},
      {"'peers' inside another value", "d7:comment12:x:peers12:ab5:peers6:" + two.substr(0, 6) + "e", 1},
      {"cut by the reply limit", "d5:peers600:" + two + std::string(3, 'y'), 2},
      {"dictionary form", "d5:peersld2:ip8:10.0.0.14:porti6881eeee", -1},
      {"no list", "d8:intervali1800ee", -1},
      {"failure", "d14:failure reason4:nopee", -1},
      {"not a dictionary", "5:peers12:" + two, -1},
      {"declared length past 64 bits", "d5:peers99999999999999999999999:" + two, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint16_t>> got;
    EXPECT_EQ(announce::CompactPeers(U(c.body), c.body.size(),
                                     [&](uint32_t a, uint16_t p) { got.emplace_back(a, p); }),
              c.count)
        << c.name;
    if (c.count >= 1) {
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got[0].first, inet_addr("10.0.0.1")) << c.name;
      EXPECT_EQ(got[0].second, htons(6881)) << c.name;
    }
  }
}

// The reply reader over loopback: the tracker writes `reads`, then closes.
TEST(TrackerAnnounceTest, TheReplyIsGatheredUntilTheTrackerCloses) {
  const std::string body = "d5:peers6:" + std::string("\x0a\x00\x00\x01\x1a\xe1", 6) + "e";
  const std::string big = "HTTP/1.0 200 OK\r\n\r\nd5:peers3000:" + std::string(3000, 'p') + "e";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int code;  // 0: nothing handed on
    std::string handed;
  } cases[] = {
      {"split reply",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nd5:pe", body.substr(5)},
       102,
       body},
      {"bare line feeds", {"HTTP/1.0 200 OK\n\n" + body}, 102, body},
      {"oversized", {big}, 102, big.substr(19, 2400 - 19)},
      {"redirect",
       {"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:6969/announce\r\n\r\n"},
       101,
       "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:6969/announce\r\n\r\n"},
      {"200 in the text only", {"HTTP/1.0 404 Not Found\r\n\r\n200 "}, 0, ""},
      {"302 in the body only", {"HTTP/1.0 500 Oops\r\n\r\nsee 302 "}, 0, ""},
      {"empty body", {"HTTP/1.0 200 OK\r\n\r\n"}, 0, ""},
      {"no header end", {"HTTP/1.0 200 OK\r\n"}, 0, ""},
  };
  for (const Case& c : cases) {
    RecordingTask owner(0x68);
    Pair<CAnnounceConnection> p(&owner);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      ASSERT_TRUE(p.server.Write(p.peer, c.reads[i])) << c.name;
      if (i + 1 == c.reads.size() && c.reads[i].size() < 2400) ::shutdown(p.peer, SHUT_WR);
      ASSERT_TRUE(WaitReady(p.conn->Socket(), POLLIN)) << c.name;
      int r = p.conn->OnRead();
      if (i + 1 < c.reads.size()) {
        EXPECT_EQ(r, 0) << c.name << ": waits for the rest";
      }
    }
    EXPECT_EQ(owner.Joined(101) + owner.Joined(102), c.handed) << c.name;
    if (c.code) {
      EXPECT_EQ(owner.Joined(c.code), c.handed) << c.name;
    }
    if (!c.code) {
      EXPECT_FALSE(p.conn->IsOpen()) << c.name;
    }
  }
}

TEST(TrackerAnnounceTest, TheConnectionAsksOnceConnected) {
  RecordingTask owner(0x2F);
  Pair<CAnnounceConnection> p(&owner, "BT00001-000000000000");
  std::string id;
  {
    std::lock_guard<std::mutex> l(Engine().textLock);
    id = Engine().peerId;
  }
  p.conn->OnConnected();
  const std::string expected =
      announce::BuildRequest(owner.InfoHash().hash, id, Engine().listenPort.load(), 0, "");
  ASSERT_EQ(p.conn->FlushSend(false), int(expected.size()));
  std::string got(expected.size(), '\0');
  ASSERT_TRUE(WaitReady(p.peer, POLLIN));
  ASSERT_EQ(::read(p.peer, got.data(), got.size()), ssize_t(got.size()));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.substr(0, 27), "GET /announce?info_hash=%2F");

  // Without an owner there is nobody to ask for.
  CAnnounceConnection orphan(test::LoopbackPeer(p.server.Port()), nullptr);
  orphan.OnConnected();
  EXPECT_FALSE(orphan.IsOpen());
}

}  // namespace
}  // namespace hawser
