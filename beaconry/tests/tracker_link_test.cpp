// The tracker client against the operator emulator in a network namespace of its own, logged in
// through the node client, the test's GUI thread standing in for the main window.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "beaconry/Beaconry.h"
#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using rosterly_test::LoginRecord;
using rosterly_test::NodeRig;

// The longest name a login takes.
constexpr const char* kLongName = "fifteen-chars-x";

// alice reads with the readers the tests register.
constexpr const char* kAccounts = R"({
  "alice": {"password": "apw", "id": 1001, "friends": []},
  "fifteen-chars-x": {"password": "lpw", "id": 1077, "friends": []}
})";

// The comma closes the number in the search text: a search for 140 does not count a 1402 frame.
int Frames(NodeRig& rig, int code) { return rig.em.CountFrames({"\"code\": " + std::to_string(code) + ","}); }

// The accounts file and the arguments naming it must be in place before Start, which launches the
// emulator. The login runs on the GUI thread; an empty result from OnGui counts as a failed login.
bool StartAndLogin(NodeRig& rig, const char* name, const char* password) {
  rig.sandbox.WriteFile("tracker_accounts.json", kAccounts);
  rig.emulatorArgs = {"--accounts", (rig.sandbox.Root() / "tracker_accounts.json").string()};
  if (!rig.Start() || !rig.WaitContacted()) return false;
  user_base_info info = LoginRecord(name, password);
  auto r = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  return r && *r == CNodeClient::kLoggedInResult;
}

// The loop variable is unsigned so that a byte from 0x80 up cannot become a negative index. 0xAB
// gives digits 10 and 11, "ab".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Encodes with the client's own address_info, so the text can be searched for in the emulator's
// listing. Each wire byte becomes two digits, which is why the expected length below halves the
// size.
std::string AddressHex(uint32_t addr, uint16_t port) {
  std::string wire;
  address_info(addr, port).Encode(wire);
  return Hex(wire);
}

// Starts the rig itself instead of using StartAndLogin, because the first RegReaderInfo call has
// to fall between contact with the server and the login.
int Reports() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  rig.sandbox.WriteFile("tracker_accounts.json", kAccounts);
  rig.emulatorArgs = {"--accounts", (rig.sandbox.Root() / "tracker_accounts.json").string()};
  CHECK_OR(rig.Start() && rig.WaitContacted(), 2);
  // Not logged in: nothing goes out.
  auto before = rig.OnGui([] { return RegReaderInfo("adapter", 11, 22, 33, 4); });
  CHECK_OR(before && *before == 0, 3);

  user_base_info info = LoginRecord(kLongName, "lpw");
  auto login = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  CHECK_OR(login && *login == CNodeClient::kLoggedInResult, 4);
  // The last two numbers test the narrowing: -33 as an unsigned 32-bit number is 4294967296 - 33 =
  // 4294967263, and 0x1FF keeps its low byte, 255.
  auto sent = rig.OnGui([] { return RegReaderInfo("adapter", 11, 22, -33, 0x1FF); });
  CHECK_OR(sent && *sent == 1, 5);
  std::string readers;
  CHECK_OR(rig.Until([&] {
    readers = rig.em.Command("tracker-readers");
    return readers.find("\"22\"") != std::string::npos;
  }),
           6);
  // One frame in total also shows that the call before the login sent nothing, not even late.
  CHECK_OR(Frames(rig, 1402) == 1, 7);
  unsigned long mapAddr = 0;
  unsigned short mapPort = 0;
  rig.proxy->GetMapAddr(mapAddr, mapPort);
  unsigned short mediaPort = 0;
  rig.proxy->GetMediaAddr(0, mediaPort);
  const std::string map = AddressHex(static_cast<uint32_t>(mapAddr), mapPort);
  const std::string media = AddressHex(0, mediaPort);
  // The fixed 20 bytes of the length are four 32-bit numbers (16), a length byte each for the map
  // address, the name and the media address (3), and value4 (1). The name adds its 15 characters,
  // uncut as it is just at the limit.
  const std::string expected[] = {
      "\"values\": [11, 22, 4294967263]",
      "\"user_id\": 1077",
      "\"name\": \"fifteen-chars-x\"",
      "\"value4\": 255",
      "\"map\": \"" + map + "\"",
      "\"media\": \"" + media + "\"",
      "\"length\": " + std::to_string(20 + 15 + map.size() / 2 + media.size() / 2),
  };
  int code = 10;
  for (const std::string& field : expected) {
    if (readers.find(field) == std::string::npos)
      std::fprintf(stderr, "missing %s in %s\n", field.c_str(), readers.c_str());
    CHECK_OR(readers.find(field) != std::string::npos, code++);
  }
  // The expected map text was built from the proxy's answer, so a zero address on both sides would
  // have matched; this rules that out.
  CHECK_OR(mapAddr != 0, 30);
  return 0;
}

struct Query {
  int key;
  int mode;
  int size;
};

// The steps share the emulator's reader table and the client's cache, so their order matters. C is
// listed only under key 9 and D only under key 10, and neither key is queried before the step that
// watches its name enter the cache.
int Queries() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(StartAndLogin(rig, "alice", "apw"), 2);
  // Key 7 holds only alice, the reader logged in here. Under key 8 she stands between A and B, so
  // leaving her out must still give "A;B" with a single separator.
  for (const char* line : {"tracker-reader 7 alice 10.0.0.9 4009", "tracker-reader 8 A 10.0.0.1 4000",
                           "tracker-reader 8 alice 10.0.0.9 4009", "tracker-reader 8 B 10.0.0.2 4001",
                           "tracker-reader 9 C 10.0.0.3 4002", "tracker-reader 10 D 10.0.0.4 4003"}) {
    CHECK_OR(rig.em.Command(line) == "ok\n", 3);
  }
  // The buffer is filled with '#' so that bytes the call left alone can be seen. n goes in as the
  // capacity and comes back as the length, and names takes that many bytes, or "?" if n lies
  // outside the buffer. -100 means the GUI call gave no result, which no expected value equals.
  auto query = [&](int key, int mode, int size, std::string& names) {
    char out[64];
    memset(out, '#', sizeof out);
    int n = size;
    auto r = rig.OnGui([&] { return QueryTrackerInfo(key, 0, mode, 0, 0, out, &n); });
    names = n >= 0 && n <= static_cast<int>(sizeof out) ? std::string(out, static_cast<size_t>(n)) : "?";
    return r ? *r : -100;
  };
  struct Case {
    const char* what;
    int key;
    int size;
    int result;
    const char* names;
  };
  // "A;B" takes 3 bytes and no room for a terminator, so a size of 3 is enough and 2 is not. On -1
  // both the size and the buffer stay as they were, hence as many '#' as the size passed in. With
  // only the own name the query succeeds with length 0.
  const Case cases[] = {
      {"only the own name", 7, 10, 1, ""},
      {"too small by one", 8, 2, -1, "##"},
      {"exactly enough", 8, 3, 1, "A;B"},
      {"no readers, no list", 50, 10, -1, "##########"},
      {"the key that ends every query", -1, 10, -1, "##########"},
  };
  // Each case has its own block of ten: a wrong result in the first gives 11, wrong names in the
  // fifth give 52.
  int code = 10;
  for (const Case& c : cases) {
    std::fprintf(stderr, "case: %s\n", c.what);
    std::string names;
    CHECK_OR(query(c.key, 0, c.size, names) == c.result, code + 1);
    CHECK_OR(names == c.names, code + 2);
    code += 10;
  }
  // Duplicates, over-long names and cut records in the reply change nothing.
  CHECK_OR(rig.em.Command("tracker-extra dup") == "ok\n", 70);
  CHECK_OR(rig.em.Command("tracker-extra long") == "ok\n", 71);
  CHECK_OR(rig.em.Command("tracker-extra truncated") == "ok\n", 72);
  std::string names;
  CHECK_OR(query(8, 0, 40, names) == 1 && names == "A;B", 73);
  CHECK_OR(rig.em.Command("tracker-extra none") == "ok\n", 74);

  // Bad buffers are refused before anything is sent.
  const int sentBefore = Frames(rig, 1403);
  int negative = -1;
  char out[8];
  auto nullOut = rig.OnGui([&] {
    int size = 8;
    return QueryTrackerInfo(8, 0, 0, 0, 0, nullptr, &size);
  });
  auto nullSize = rig.OnGui([&] { return QueryTrackerInfo(8, 0, 0, 0, 0, out, nullptr); });
  auto negSize = rig.OnGui([&] { return QueryTrackerInfo(8, 0, 0, 0, 0, out, &negative); });
  CHECK_OR(nullOut && *nullOut == -1 && nullSize && *nullSize == -1 && negSize && *negSize == -1, 80);
  CHECK_OR(Frames(rig, 1403) == sentBefore, 81);

  // No answer: -2 after the wait; the late answer still fills the cache.
  unsigned long ip = 0;
  unsigned short port = 0;
  CHECK_OR(rig.em.Command("tracker-withhold 1404 on") == "ok\n", 90);
  const uint64_t start = clock.Now();
  CHECK_OR(query(9, 0, 10, names) == -2, 91);
  // The wait is measured on the virtual clock, the one the query's time limit is checked against
  // here.
  CHECK_OR(clock.Now() - start >= 30000, 92);
  // Shows that C was not cached before, so finding it after the release can only come from the
  // late reply.
  CHECK_OR(QueryTrackerLiaisonAddr("C", &ip, &port, nullptr, nullptr) == 0, 93);
  // Withholding has to end before the next steps, which need their 1404 replies. The "ok 1" below
  // confirms that one reply had been held back.
  CHECK_OR(rig.em.Command("tracker-withhold 1404 off") == "ok\n", 94);
  CHECK_OR(rig.em.Command("tracker-release") == "ok 1\n", 95);
  CHECK_OR(rig.Until([&] { return QueryTrackerLiaisonAddr("C", &ip, &port, nullptr, nullptr) == 1; }), 96);

  // Blocking, from another thread while the GUI thread handles the reply.
  char blockedOut[16] = {};
  int blockedSize = sizeof blockedOut;
  // 0 stands for still running; the results seen in this test are 1, -1 and -2. The buffer and its
  // size are read only after the join.
  std::atomic<int> blocked{0};
  std::thread worker([&] { blocked = QueryTrackerInfo(8, 0, 1, 0, 0, blockedOut, &blockedSize); });
  CHECK_OR(rig.Until([&] { return blocked.load() != 0; }), 100);
  worker.join();
  CHECK_OR(blocked == 1 && std::string(blockedOut, static_cast<size_t>(blockedSize)) == "A;B", 101);

  // Without waiting: 1 at once, nothing written, the cache filled later.
  CHECK_OR(query(10, 2, 5, names) == 1 && names == "#####", 110);
  CHECK_OR(rig.Until([&] { return QueryTrackerLiaisonAddr("D", &ip, &port, nullptr, nullptr) == 1; }), 111);
  return 0;
}

// One query fills the cache with A; the look-ups after it are called directly, not through the GUI
// thread.
int LiaisonAddresses() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(StartAndLogin(rig, "alice", "apw"), 2);
  CHECK_OR(rig.em.Command("tracker-reader 8 A 10.0.0.1 4000") == "ok\n", 3);
  char out[16];
  int size = sizeof out;
  auto r = rig.OnGui([&] { return QueryTrackerInfo(8, 0, 0, 0, 0, out, &size); });
  CHECK_OR(r && *r == 1, 4);

  // Every output starts at 1, so a write by any of the three refused look-ups would show.
  unsigned long ip = 1, ip2 = 1;
  unsigned short port = 1, port2 = 1;
  CHECK_OR(QueryTrackerLiaisonAddr("A", &ip, nullptr, &ip2, &port2) == 0, 10);
  CHECK_OR(QueryTrackerLiaisonAddr(nullptr, &ip, &port, &ip2, &port2) == 0, 11);
  CHECK_OR(QueryTrackerLiaisonAddr("nobody", &ip, &port, &ip2, &port2) == 0, 12);
  CHECK_OR(ip == 1 && port == 1 && ip2 == 1 && port2 == 1, 13);
  // Liaison: the server that listed the reader; own: the reader's map address.
  CHECK_OR(QueryTrackerLiaisonAddr("A", &ip, &port, &ip2, &port2) == 1, 20);
  // Addresses and ports come back in network byte order, hence inet_addr and htons on the expected
  // side.
  CHECK_OR(ip == inet_addr("127.0.0.1") && port == htons(16000), 21);
  CHECK_OR(ip2 == inet_addr("10.0.0.1") && port2 == htons(4000), 22);
  // Cleared so that values left from the previous look-up cannot pass for new ones. The second
  // pair is optional: with its address null the call still succeeds and fills the first pair,
  // whereas a null in the first pair made it return 0 above.
  ip = 0;
  port = 0;
  CHECK_OR(QueryTrackerLiaisonAddr("A", &ip, &port, nullptr, &port2) == 1, 30);
  CHECK_OR(ip == inet_addr("127.0.0.1") && port == htons(16000), 31);
  return 0;
}

// Each scenario gets a RunInNetNamespace call of its own, and a result other than 0 is the number
// of the failed check.
TEST(TrackerLink, ReportsOnlyWhenLoggedInFieldByField) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(Reports), 0);
}
TEST(TrackerLink, QueriesJoinTheCachedNamesInEveryMode) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(Queries), 0);
}
TEST(TrackerLink, LiaisonAddressesFromTheCache) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LiaisonAddresses), 0);
}

}  // namespace
