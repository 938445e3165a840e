/*
 * Checks how CCandidateLists sorts peer addresses into its lists A, B and C, and when it
 * refreshes, discards or evicts them. Compact and PeerList build the two binary forms the lists
 * parse, and the results are read back through sizes, lookups and TakeFromB. Taking removes the
 * records, so later steps of a test depend on what earlier ones took. ConnectedPeers supplies
 * callbacks that tell which peers are already in use; an empty one means none.
 */
#include "hawser/candidate_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace hawser {
namespace {

const uint8_t* Id(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

std::vector<uint8_t> Compact(std::initializer_list<std::pair<uint32_t, uint16_t>> peers) {
  std::vector<uint8_t> out;
  for (auto [a, p] : peers) {
    uint32_t na = htonl(a);
    uint16_t np = htons(p);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&na), reinterpret_cast<uint8_t*>(&na) + 4);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&np), reinterpret_cast<uint8_t*>(&np) + 2);
  }
  return out;
}

struct Entry {
  const char* id;
  uint8_t nat;
  uint32_t pub;
  uint16_t pubPort;
  uint32_t priv;
  uint16_t privPort;
};
// 33 bytes an entry: id at 0, NAT type at 20, public address at 21 and its port at 25, private
// address at 27 and its port at 31. An id needs at least 20 characters, since that many are
// copied.
std::vector<uint8_t> PeerList(std::initializer_list<Entry> entries) {
  std::vector<uint8_t> out;
  for (const Entry& e : entries) {
    uint8_t b[33];
    std::memcpy(b, e.id, 20);
    b[20] = e.nat;
    uint32_t a = htonl(e.pub), pa = htonl(e.priv);
    uint16_t p = htons(e.pubPort), pp = htons(e.privPort);
    std::memcpy(b + 21, &a, 4);
    std::memcpy(b + 25, &p, 2);
    std::memcpy(b + 27, &pa, 4);
    std::memcpy(b + 31, &pp, 2);
    out.insert(out.end(), b, b + 33);
  }
  return out;
}

const uint32_t kOwnPublic = htonl(0xC6336401), kOwnLocal = htonl(0xC0A80002);

TEST(CandidateListsTest, CompactPeersGoToListAOnceAndKnownOnesAreSkipped) {
  CCandidateLists lists;
  ConnectedPeers connected;
  connected.byAddress = [](uint32_t a, uint16_t p) { return a == htonl(0x0A000009) && p == htons(9); };
  // One entry of the five counts: the second repeats the first, the third is connected according
  // to byAddress, the fourth has no address and the fifth no port.
  auto bytes = Compact({{0x0A000001, 6881}, {0x0A000001, 6881}, {0x0A000009, 9}, {0, 6881}, {0x0A000002, 0}});
  bytes.push_back(0x0A);  // a cut entry is not read
  EXPECT_EQ(lists.AddCompactPeers(bytes.data(), bytes.size(), connected), 1u);
  EXPECT_EQ(lists.Size(CCandidateLists::kListA), 1u);
  EXPECT_EQ(lists.Size(CCandidateLists::kListB), 0u);
  auto taken = lists.TakeFromB(10);
  EXPECT_TRUE(taken.empty()) << "list A is never dialled";
  EXPECT_TRUE(lists.KnownByAddress(htonl(0x0A000001), htons(6881)));
  EXPECT_TRUE(lists.KnownById(Id(kStandardPeerId)));
}

TEST(CandidateListsTest, RendezvousEntriesAreSortedByAddressNatTypeAndId) {
  struct Case {
    Entry entry;
    int list;  // -1: discarded
    bool front;
  } cases[] = {
      {{"RiV0221-aaaaaaaaaaaa", 2, 0x0B000001, 100, 0xC0A80101, 200}, CCandidateLists::kListB, false},
      {{"RiV0222-bbbbbbbbbbbb", 1, 0x0B000002, 100, 0xC0A80101, 200}, CCandidateLists::kListB, true},
      {{"RiV0220-cccccccccccc", 1, 0x0B000003, 100, 0xC0A80101, 200}, -1, false},
      {{"RiV0000-dddddddddddd", 0, 0x0B000004, 100, 0xC0A80101, 200}, -1, false},
      {{"-XX0100-eeeeeeeeeeee", 3, 0x0B000005, 100, 0xC0A80101, 200}, -1, false},
      {{"RiV0221-ffffffffffff", 0, 0x0B000006, 100, 0xC0A80101, 200}, CCandidateLists::kListA, false},
      // Behind our own public address: the private address, in list C, whatever the id.
      {{"RiV0221-gggggggggggg", 2, 0xC6336401, 100, 0xC0A80007, 200}, CCandidateLists::kListC, false},
      // That is ourselves.
      {{"RiV0221-hhhhhhhhhhhh", 2, 0xC6336401, 100, 0xC0A80002, 200}, -1, false},
      // A peer that names no address can be reached nowhere.
      {{"RiV0221-iiiiiiiiiiii", 2, 0, 100, 0xC0A80101, 200}, -1, false},
      {{"RiV0221-jjjjjjjjjjjj", 0, 0x0B000007, 100, 0xC0A80101, 0}, -1, false},
  };
  for (const Case& c : cases) {
    CCandidateLists lists;
    // A record already in list B makes its two ends distinguishable: the new one is taken first
    // only if it went in at the front.
    lists.Add(CCandidateLists::kListB,
              std::make_unique<CPeerRecord>(htonl(0x0C000001), htons(1), 2, Id("RiV0221-zzzzzzzzzzzz")));
    auto bytes = PeerList({c.entry});
    lists.AddRendezvousPeers(bytes.data(), bytes.size(), kOwnPublic, kOwnLocal, {});
    SCOPED_TRACE(c.entry.id);
    for (int l = 0; l < 3; ++l) {
      // List B starts at one because of that record. A discarded entry has list -1, which equals
      // no `l`, so all sizes must stay at their base.
      size_t base = l == CCandidateLists::kListB ? 1 : 0;
      EXPECT_EQ(lists.Size(static_cast<CCandidateLists::Which>(l)), base + (l == c.list ? 1 : 0))
          << "list " << l;
    }
    if (c.list < 0) continue;
    EXPECT_TRUE(lists.KnownById(Id(c.entry.id)));
    if (c.list == CCandidateLists::kListB) {
      auto first = lists.TakeFromB(1);
      EXPECT_EQ(first[0]->HasPeerId(Id(c.entry.id)), c.front);
      if (c.front) {
        EXPECT_EQ(first[0]->NatType(), 1);
      }
    }
    if (c.list == CCandidateLists::kListC) {
      EXPECT_TRUE(lists.KnownByAddress(htonl(c.entry.priv), htons(c.entry.privPort)));
    }
    if (c.list == CCandidateLists::kListA) {
      EXPECT_TRUE(lists.KnownByAddress(htonl(c.entry.pub), htons(c.entry.privPort)));
    }
  }
}

TEST(CandidateListsTest, KnownPeersAreRefreshedNotAddedAgain) {
  CCandidateLists lists;
  auto first = PeerList({{"RiV0221-aaaaaaaaaaaa", 2, 0x0B000001, 100, 0, 0}});
  EXPECT_EQ(lists.AddRendezvousPeers(first.data(), first.size(), kOwnPublic, kOwnLocal, {}), 1u);
  auto moved = PeerList({{"RiV0221-aaaaaaaaaaaa", 2, 0x0B000009, 300, 0, 0}});
  EXPECT_EQ(lists.AddRendezvousPeers(moved.data(), moved.size(), kOwnPublic, kOwnLocal, {}), 0u);
  // Asking for five and getting one shows that no second record was made. It also empties the
  // lists, so below only byId can keep the peer from being added.
  auto b = lists.TakeFromB(5);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->Address(), htonl(0x0B000009));
  EXPECT_EQ(b[0]->Port(), htons(300));

  // A peer already connected is not queued again.
  ConnectedPeers connected;
  connected.byId = [](const uint8_t id[20]) { return std::memcmp(id, "RiV0221-aaaaaaaaaaaa", 20) == 0; };
  EXPECT_EQ(lists.AddRendezvousPeers(moved.data(), moved.size(), kOwnPublic, kOwnLocal, connected), 0u);
  EXPECT_EQ(lists.Count(), 0u);

  // Found through list A or C by address, a list B entry at that address is not dialled too.
  lists.Add(CCandidateLists::kListB,
            std::make_unique<CPeerRecord>(htonl(0x0B000001), htons(100), 2, nullptr));
  lists.Add(CCandidateLists::kListA,
            std::make_unique<CPeerRecord>(htonl(0x0B000001), htons(100), 0, nullptr));
  EXPECT_TRUE(lists.KnownByAddress(htonl(0x0B000001), htons(100)));
  EXPECT_EQ(lists.Size(CCandidateLists::kListB), 0u);
}

TEST(CandidateListsTest, EachListKeepsItsNewestThousand) {
  CCandidateLists lists;
  // Front and back insertions alike: the oldest record leaves first.
  for (uint32_t i = 0; i < CCandidateLists::kListLimit + 5; ++i)
    lists.Add(CCandidateLists::kListB, std::make_unique<CPeerRecord>(htonl(i + 1), htons(1), 2, nullptr),
              i % 2 == 0);
  EXPECT_EQ(lists.Size(CCandidateLists::kListB), CCandidateLists::kListLimit);
  auto all = lists.TakeFromB(2 * CCandidateLists::kListLimit);
  ASSERT_EQ(all.size(), CCandidateLists::kListLimit);
  // Record i has address i + 1, so the five oldest are 1 to 5. With even i inserted at the front
  // they lie in the middle (5, 3, 1, 2, 4), and trimming either end would drop newer ones instead.
  for (auto& r : all) EXPECT_GT(ntohl(r->Address()), 5u);

  std::vector<uint8_t> many;
  // More peers than the limit in a single call: the first one read must be gone afterwards and the
  // last one kept.
  for (uint32_t i = 0; i < 1500; ++i) {
    auto one = Compact({{0x0A000000 + i + 1, 6881}});
    many.insert(many.end(), one.begin(), one.end());
  }
  lists.AddCompactPeers(many.data(), many.size(), {});
  EXPECT_EQ(lists.Size(CCandidateLists::kListA), CCandidateLists::kListLimit);
  EXPECT_FALSE(lists.KnownByAddress(htonl(0x0A000001), htons(6881)));
  EXPECT_TRUE(lists.KnownByAddress(htonl(0x0A000000 + 1500), htons(6881)));
  lists.Clear();
  EXPECT_EQ(lists.Count(), 0u);
}

}  // namespace
}  // namespace hawser
