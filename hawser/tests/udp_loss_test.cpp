// A share fetched block by block over a per-peer UDP link from a real channel and its serving
// table, with a relay between them that drops datagrams by script, all on the virtual clock:
// whatever is lost (a request, fragments, a missing list, a complete, its echo, the greeting
// or the bitfield), the fetch goes on and every block arrives byte-identical.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_wire.h"
#include "hawser/piece_buffer.h"
#include "hawser/seed_task.h"
#include "hawser/settings_file.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/test_folder.h"
#include "hawser/udp_channel.h"
#include "hawser/udp_serving.h"
#include "hawser/udp_socket.h"
#include "platform/byte_order.h"
#include "testing/loopback_udp.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using test::RecordingTask;

std::string Content(uint32_t size) {
  std::string s(size, '\0');
  uint32_t x = 7;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

bool Readable(plat::SOCKET s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void NonBlocking(plat::SOCKET s) {
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
}

// One datagram on its way, as the drop script sees it.
struct Passing {
  bool toSeeder;         // fetcher -> channel, else channel -> fetcher
  const uint8_t* bytes;  // the whole datagram
  uint32_t length;
  uint32_t ordinal;  // datagrams of this direction so far, from 0
  bool IsFragment(uint16_t index) const {
    return length > 8 && plat::GetBE32(bytes) == length && bytes[4] != 11 &&
           plat::GetBE16(bytes + 6) == index;
  }
  bool IsAnyFragment() const { return length > 8 && plat::GetBE32(bytes) == length && bytes[4] != 11; }
  bool IsControl() const { return length >= 6 && plat::GetBE32(bytes) == length && bytes[4] == 11; }
  bool IsMessage(uint8_t id) const {
    return length >= 5 && plat::GetBE32(bytes) + 4 == length && bytes[4] == id;
  }
  bool IsGreeting() const { return length == 63 && bytes[0] == 14; }
};
using DropRule = std::function<bool(const Passing&)>;

// Stands between the fetcher's link and the channel: each side sees only the relay's address.
class Relay {
 public:
  explicit Relay(DropRule drop) : drop_(std::move(drop)) {}
  void Join(uint16_t fetcherPort, uint16_t channelPort) {
    fetcher_ = Loopback(fetcherPort);
    channel_ = Loopback(channelPort);
  }
  const sockaddr_in& Address() const { return socket_.addr; }
  // Forwards (or drops) everything waiting; the number of datagrams that moved.
  int Pump() {
    int moved = 0;
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int n = plat::recvfrom(socket_.s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return moved;
      ++moved;
      const bool toSeeder = from.sin_port == fetcher_.sin_port;
      const Passing p{toSeeder, buf, uint32_t(n), toSeeder ? toSeeder_++ : toFetcher_++};
      if (drop_(p)) {
        ++dropped_;
        continue;
      }
      const sockaddr_in& to = toSeeder ? channel_ : fetcher_;
      plat::sendto(socket_.s, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  uint32_t Dropped() const { return dropped_; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  morvex::test::LoopbackUdp socket_;
  sockaddr_in fetcher_{}, channel_{};
  DropRule drop_;
  uint32_t toSeeder_ = 0, toFetcher_ = 0, dropped_ = 0;
};

// The seeding engine's side: the channel hands greetings and requests to the serving table.
struct ServingSink : IChannelOwner {
  CUdpServing* serving = nullptr;
  void OnDatagram(int code, uint8_t* bytes, uint32_t length, const sockaddr_in& from, CUdpChannel*) override {
    serving->OnDatagram(code, bytes, length, from.sin_addr.s_addr, from.sin_port);
  }
  void KeepLogin(CUdpChannel*) override {}
};

class UdpLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.UseAsEngineFolder();
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = "RiV0222-losstest0000";
    }
    CSettingsFile::Instance().Open(dir_.Stored("rivlo.cfg"));
  }
  void TearDown() override { CSettingsFile::Instance().Close(); }

  // Fetches a share of `size` bytes block by block, one request out at a time, as a download
  // does; within `limitSeconds` of virtual time. Empty when every block arrived intact.
  std::string Fetch(uint32_t size, const DropRule& drop, uint32_t limitSeconds) {
    const std::string content = Content(size);
    const std::string name = "clip" + std::to_string(fetches_++) + ".avi";  // a share made afresh each time
    dir_.Write(name, content);
    auto share = std::make_shared<CSeedTask>(false, dir_.Stored(name));
    if (share->Start() != 0) return "the share did not start";
    // Hashing the share paces itself with real sleeps; the fetch runs on the virtual clock.
    morvex::test::VirtualClockGuard clock;
    ServingSink sink;
    auto channel = std::make_shared<CUdpChannel>(nullptr, nullptr, &sink, 0);
    CUdpServing serving(
        [&](const uint8_t* b, uint32_t n, uint32_t a, uint16_t p) { return channel->SendTo(b, n, a, p); },
        [&](const uint8_t*) { return std::static_pointer_cast<CTaskBase>(share); });
    sink.serving = &serving;
    NonBlocking(channel->Socket());

    RecordingTask owner(0x21);
    Relay relay(drop);
    auto link = std::make_shared<CUdpSocket>(
        std::make_unique<CPeerRecord>(relay.Address().sin_addr.s_addr, relay.Address().sin_port, 1, nullptr),
        &owner);
    NonBlocking(link->Socket());
    relay.Join(link->LocalPort(), channel->LocalPort());

    CMetainfo* m = share->Metainfo();
    const uint32_t pieceLength = m->PieceLength();
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // piece, offset
    for (uint32_t p = 0; p < m->PieceCount(); ++p) {
      const uint32_t pieceSize = std::min<uint32_t>(pieceLength, size - p * pieceLength);
      for (uint32_t o = 0; o < pieceSize; o += kBlockSize) blocks.emplace_back(p, o);
    }
    std::string fetched(size, '\0');
    size_t next = 0, seenPieces = 0, seenEvents = 0;
    bool asking = false;
    uint32_t idleSeconds = 0;
    const auto ask = [&] {
      const auto [p, o] = blocks[next];
      const uint32_t length = std::min<uint32_t>(kBlockSize, size - p * pieceLength - o);
      const auto request = wire::MakeRequest(p, o, length);
      link->SetPeerState(kPeerRequestOut);
      link->Send(request.data(), uint32_t(request.size()), 0);
      asking = true;
    };

    link->OnConnected();
    const uint64_t end = clock.Now() + uint64_t(limitSeconds) * 1000;
    while (next < blocks.size() && clock.Now() < end) {
      // Everything moves until both sides are quiet; then the clock goes on to the next timer.
      for (bool busy = true; busy;) {
        link->Flush();
        busy = relay.Pump() > 0;
        channel->OnRead();
        busy = channel->SenderLoop() || busy;
        busy = relay.Pump() > 0 || busy;
        while (Readable(link->Socket())) link->OnRead();
        // What reached the fetcher: the bitfield starts the requests, each block brings the next.
        const auto events = owner.Events();
        bool haveBitfield = false;
        for (const auto& e : events)
          haveBitfield = haveBitfield || (e.what == "msg" && e.code == wire::kBitfield);
        if (!asking && haveBitfield && link->PeerState() == kPeerBothGreetings) {
          // As a download does: interested (the seeder answers unchoke), then the first request.
          const uint8_t interested[5] = {0, 0, 0, 1, wire::kInterested};
          link->Send(interested, sizeof interested);
          ask();
        }
        size_t pieces = 0;
        for (const auto& e : events) {
          if (e.what != "msg" || e.code != wire::kPiece) continue;
          if (pieces++ < seenPieces) continue;
          const auto* b = reinterpret_cast<const uint8_t*>(e.bytes.data());
          const uint32_t p = plat::GetBE32(b + 5), o = plat::GetBE32(b + 9);
          if (next >= blocks.size() || p != blocks[next].first || o != blocks[next].second) continue;  // late
          std::memcpy(&fetched[p * pieceLength + o], b + 13, e.bytes.size() - 13);
          if (++next < blocks.size()) ask();
        }
        seenPieces = pieces;
        // The download clears the link's mark on these, whatever they answer.
        for (size_t i = seenEvents; i < events.size(); ++i)
          if (events[i].what == "msg" &&
              (events[i].code == wire::kUnchoke || events[i].code == wire::kBitfield ||
               events[i].code == wire::kPiece || events[i].code == wire::kMetainfo))
            link->replyAwaited = 0;
        seenEvents = events.size();
        busy = busy || link->QueueSize() > 0;
      }
      if (owner.Count("drop")) return "the link dropped the peer";
      // The download's idle pass, every 30 s: a peer without a bitfield is greeted again.
      if (!asking && ++idleSeconds % 30 == 0) link->GreetAgain();
      clock.Advance(1000);
      link->OnTimer();
      channel->OnTimer();
    }
    channel->Close();
    link->Close();
    if (next < blocks.size())
      return std::to_string(next) + " of " + std::to_string(blocks.size()) + " blocks after " +
             std::to_string(limitSeconds) + " s, " + std::to_string(relay.Dropped()) + " dropped";
    return fetched == content ? "" : "the fetched bytes differ";
  }

  test::TestFolder dir_;
  int fetches_ = 0;
};

TEST_F(UdpLossTest, EachKindOfLossIsMadeGood) {
  struct Row {
    const char* name;
    DropRule drop;
  } rows[] = {
      {"nothing", [](const Passing&) { return false; }},
      {"the fetcher's greeting", [](const Passing& p) { return p.toSeeder && p.ordinal == 0; }},
      {"the seeder's greeting", [](const Passing& p) { return !p.toSeeder && p.ordinal == 0; }},
      {"the bitfield", [](const Passing& p) { return !p.toSeeder && p.ordinal == 1; }},
      {"the first request (the unchoke still comes)",
       [](const Passing& p) { return p.toSeeder && p.ordinal == 2; }},
      {"fragment 5 of every block, once",
       [n = 0](const Passing& p) mutable { return p.IsFragment(5) && n++ % 2 == 0; }},
      {"the last fragment, twice", [n = 0](const Passing& p) mutable { return p.IsFragment(16) && n++ < 2; }},
      {"fragment 3 and the first two missing lists",
       [n = 0, lists = 0](const Passing& p) mutable {
         return (p.IsFragment(3) && n++ == 0) || (p.toSeeder && p.IsControl() && p.length > 6 && lists++ < 2);
       }},
      {"every fragment of one block three times over",
       [n = 0](const Passing& p) mutable { return p.IsAnyFragment() && n++ < 51; }},
      {"the first complete",
       [n = 0](const Passing& p) mutable {
         return p.toSeeder && p.IsControl() && p.length == 6 && n++ == 0;
       }},
      {"the first complete's echo, three times",
       [n = 0](const Passing& p) mutable {
         return !p.toSeeder && p.IsControl() && p.length == 6 && n++ < 3;
       }},
      {"the first complete's echo",
       [n = 0](const Passing& p) mutable {
         return !p.toSeeder && p.IsControl() && p.length == 6 && n++ == 0;
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Fetch(4 * kBlockSize + 4321, r.drop, 300), "");
  }
}

TEST_F(UdpLossTest, FivePercentRandomLossStillDeliversEveryBlock) {
  // The same pseudo-random drops every run.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    uint32_t x = seed;
    const DropRule fivePercent = [x](const Passing&) mutable {
      x = x * 1103515245u + 12345u;
      return (x >> 16) % 100 < 5;
    };
    EXPECT_EQ(Fetch(17 * kBlockSize + 4321, fivePercent, 1200), "");
  }
}

}  // namespace
}  // namespace hawser
