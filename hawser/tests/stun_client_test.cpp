// The NAT type probe against scripted STUN servers on loopback addresses of a namespace of its
// own, under the virtual clock: which answers count for a test, what a silent server gives, and
// how the second server takes over.
#include "hawser/stun_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hawser/engine_random.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/stun_message.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_names.h"
#include "hawser/tests/scripted_clock.h"
#include "hawser/tests/served_socket.h"
#include "hawser/tests/test_folder.h"
#include "platform/byte_order.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLocalPort = 40000;

// A request as the server saw it.
struct Request {
  uint8_t test = 0;
  uint32_t flags = 0;
  Bytes bytes;
  uint32_t fromAddress = 0;  // network order
  uint16_t fromPort = 0;     // host order
};

// What the server sends back for a request (nothing when empty).
using Script = std::function<std::vector<Bytes>(const Request&)>;

// A STUN server on one address and port that answers by its script and records the requests.
class ScriptedServer : public test::Served {
 public:
  ScriptedServer(const char* address, Script script) : script_(std::move(script)) {
    Run(test::BoundSocket(SOCK_DGRAM, address, kStunServerPort));
  }
  ~ScriptedServer() override { Stop(); }
  bool Bound() const { return Ok(); }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void Serve() override {
    uint8_t b[2048];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 28) return;
    Request r;
    r.bytes.assign(b, b + got);
    r.test = b[4];
    r.flags = plat::GetBE32(b + 24);
    r.fromAddress = from.sin_addr.s_addr;
    r.fromPort = ntohs(from.sin_port);
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(r);
    }
    for (const Bytes& answer : script_(r))
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }

  Script script_;
  std::mutex lock_;
  std::vector<Request> requests_;
};

Bytes AddressAttribute(uint16_t type, uint32_t hostAddress, uint16_t port) {
  Bytes a(12);
  plat::PutBE16(a.data(), type);
  plat::PutBE16(a.data() + 2, 8);
  a[5] = 1;
  plat::PutBE16(a.data() + 6, port);
  plat::PutBE32(a.data() + 8, hostAddress);
  return a;
}

// A Binding Response to `r` with `attributes`; its ID is the request's unless `id` says.
Bytes Answer(const Request& r, const std::vector<Bytes>& attributes, const uint8_t* id = nullptr) {
  Bytes m(20);
  plat::PutBE16(m.data(), 0x0101);
  std::copy(r.bytes.begin() + 4, r.bytes.begin() + 20, m.begin() + 4);
  if (id) std::copy(id, id + 16, m.begin() + 4);
  for (const Bytes& a : attributes) m.insert(m.end(), a.begin(), a.end());
  plat::PutBE16(m.data() + 2, uint16_t(m.size() - 20));
  return m;
}

// The mapped address a real server would report: the request's source.
Bytes Mapped(const Request& r) { return AddressAttribute(0x0001, ntohl(r.fromAddress), r.fromPort); }

int UnderTheClock(morvex::test::VirtualClockGuard& clock, const std::vector<ScriptedServer*>& servers,
                  const std::function<int()>& probe) {
  std::vector<std::function<bool()>> idle;
  for (ScriptedServer* s : servers) idle.push_back([s] { return s->Idle(); });
  return test::UnderTheClock(clock, idle, probe);
}

int RunCase(const std::function<int(morvex::test::VirtualClockGuard&)>& body) {
  return morvex::test::RunInNetNamespace([&] {
    morvex::test::VirtualClockGuard clock;
    return body(clock);
  });
}

// An answer to test I whose MAPPED-ADDRESS is of family 2 (IPv6).
Bytes Ipv6Mapped(const Request& r) {
  Bytes a = Mapped(r);
  a[5] = 2;
  return a;
}

TEST(NatProbeScripted, WhichAnswersCountForTheTests) {
  struct Case {
    const char* name;
    Script script;
    int result;
    std::vector<std::string> logged = {};  // lines of the engine's log, in this order
  } cases[] = {
      {"test I and II answered: open, hairpin to our own address",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1 || r.test == 2) return {Answer(r, {Mapped(r)})};
         return {};
       },
       0x00 | kNatPortPreserved},
      {"only test I: a firewall",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1) return {Answer(r, {Mapped(r)})};
         return {};
       },
       0x05 | kNatPortPreserved},
      {"a later second answer to test I changes nothing",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test != 1) return {};
         return {Answer(r, {Mapped(r)}), Answer(r, {AddressAttribute(0x0001, 0x0A000001, 5)})};
       },
       0x05 | kNatPortPreserved},
      {"an answer without MAPPED-ADDRESS does not count",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1) return {Answer(r, {AddressAttribute(0x0004, 0x7F000002, 3478)})};
         return {};
       },
       0x06 | kNatNoHairpin},
      {"an answer that matches only in byte 0 does not count",
       [](const Request& r) -> std::vector<Bytes> {
         uint8_t id[16] = {};
         id[0] = r.test;
         if (r.test == 1) return {Answer(r, {Mapped(r)}, id)};
         return {};
       },
       0x06 | kNatNoHairpin},
      {"a message with a required unknown attribute does not count",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1) return {Answer(r, {Mapped(r), {0x00, 0x30, 0x00, 0x00}})};
         return {};
       },
       0x06 | kNatNoHairpin,
       {"Unknown attribute: 48"}},
      {"an IPv6 mapped address does not count, and the log says why",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1) return {Answer(r, {Ipv6Mapped(r)})};
         return {};
       },
       0x06 | kNatNoHairpin,
       {"ipv6 not supported", "problem parsing MappedAddress"}},
      {"a datagram cut short",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test != 1) return {};
         Bytes cut = Answer(r, {Mapped(r)});
         cut.pop_back();
         return {cut};
       },
       0x06 | kNatNoHairpin,
       {"Message header length doesn't match message size: 12 - 31"}},
      {"an optional unknown attribute is skipped",
       [](const Request& r) -> std::vector<Bytes> {
         if (r.test == 1) return {Answer(r, {Mapped(r), {0x80, 0x01, 0x00, 0x00}})};
         return {};
       },
       0x05 | kNatPortPreserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvex::test::TempFolder folder("stun");
    const std::string log = folder.Path("hawser.log").string();
    EXPECT_EQ(RunCase([&](morvex::test::VirtualClockGuard& clock) {
                SetEngineLogFile(test::Gbk(log));
                ScriptedServer server("127.0.0.2", c.script);
                if (!server.Bound()) return 1000;
                return UnderTheClock(clock, {&server}, [] { return DetectNatType("127.0.0.2", kLocalPort); });
              }),
              c.result);
    // Each refused answer (one per round until the probe gives up) leaves its lines.
    const std::string written = morvex::test::ReadWholeFile(log);
    size_t at = 0;
    for (const std::string& line : c.logged) {
      at = written.find(" " + line + "\n", at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << written;
    }
  }
}

TEST(NatProbeScripted, TheChangedAddressAndTheMappedOneGetTheirTests) {
  // CHANGED-ADDRESS names 127.0.0.3: test I(2) goes there on the server's port; its answer
  // differs from test I's, so the NAT is symmetric (the probe cannot bind 10.9.9.9).
  EXPECT_EQ(RunCase([](morvex::test::VirtualClockGuard& clock) {
              ScriptedServer first("127.0.0.2", [](const Request& r) -> std::vector<Bytes> {
                if (r.test != 1) return {};
                return {Answer(r, {AddressAttribute(0x0001, 0x0A090909, kLocalPort),
                                   AddressAttribute(0x0005, 0x7F000003, 3479)})};
              });
              ScriptedServer changed("127.0.0.3", [](const Request& r) -> std::vector<Bytes> {
                if (r.test != 10) return {};
                return {Answer(r, {AddressAttribute(0x0001, 0x0A090909, kLocalPort + 7)})};
              });
              const int result = UnderTheClock(clock, {&first, &changed},
                                               [] { return DetectNatType("127.0.0.2", kLocalPort); });
              if (result != (0x04 | kNatNoHairpin | kNatPortPreserved)) return 100 + result;
              // Test I(2) went to the changed address on the server's port.
              const auto tests = changed.Requests();
              if (tests.empty() || tests[0].test != 10 || tests[0].flags != 0) return 2;
              for (const Request& r : first.Requests())
                if ((r.test == 2 && r.flags != 0x04) || (r.test == 3 && r.flags != 0x02) ||
                    (r.test == 1 && r.flags != 0) || r.bytes.size() != 28)
                  return 3;
              return 0;
            }),
            0);
}

TEST(NatProbeScripted, SilentServersGiveBlockedAfterBothWereAsked) {
  EXPECT_EQ(RunCase([](morvex::test::VirtualClockGuard& clock) {
              auto silent = [](const Request&) { return std::vector<Bytes>{}; };
              ScriptedServer operatorServer("127.0.0.2", silent), publicServer("127.0.0.3", silent);
              test::HostNames names;
              names.Add(kStunHostName, "127.0.0.2");
              names.Add(kPublicStunHostName, "127.0.0.3");
              const int type =
                  UnderTheClock(clock, {&operatorServer, &publicServer}, [] { return ProbeNatType(); });
              if (type != 6 || Engine().natType.load() != 6) return 100 + type;
              // Seven rounds: tests I, II and III each time, nothing else without an answer.
              for (ScriptedServer* s : {&operatorServer, &publicServer}) {
                int counts[4] = {};
                for (const Request& r : s->Requests()) counts[r.test < 4 ? r.test : 0]++;
                if (counts[0] || counts[1] != 7 || counts[2] != 7 || counts[3] != 7) return 2;
              }
              return 0;
            }),
            0);
  // Alone, a silent server reads as blocked without hairpin.
  EXPECT_EQ(RunCase([](morvex::test::VirtualClockGuard& clock) {
              ScriptedServer s("127.0.0.2", [](const Request&) { return std::vector<Bytes>{}; });
              return UnderTheClock(clock, {&s}, [] { return DetectNatType("127.0.0.2:3478", 0); });
            }),
            0x0E);
}

// The probe's local port comes from the engine's generator: a draw that names a port already
// taken makes its run fail.
constexpr uint16_t kTakenPort = 24616;
uint32_t DrawForTakenPort() { return kTakenPort & 0x3FFF; }

TEST(NatProbeScripted, RunsThatCannotOpenTheirSocketsEndTheProbe) {
  struct Case {
    const char* name;
    bool operatorNamed;
    int natType;
    size_t publicRequests;
  } cases[] = {
      // The first server's run fails: 7, and the second server is not asked.
      {"first run fails", true, 7, 0},
      // No first server at all, then the second run fails: -1.
      {"second run fails", false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCase([&](morvex::test::VirtualClockGuard&) {
                ScriptedServer publicServer(
                    "127.0.0.3", [](const Request& r) { return std::vector<Bytes>{Answer(r, {Mapped(r)})}; });
                test::HostNames names;
                if (c.operatorNamed) names.Add(kStunHostName, "127.0.0.2");
                names.Add(kPublicStunHostName, "127.0.0.3");
                CSettingsFile::Instance().SetStunText("");
                const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(kTakenPort);
                if (bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
                SetEngineRandomDraw(DrawForTakenPort);
                const int type = ProbeNatType();
                SetEngineRandomDraw(nullptr);
                close(taken);
                if (type != c.natType || Engine().natType.load() != c.natType) return 100 + type;
                return publicServer.Requests().size() == c.publicRequests ? 0 : 2;
              }),
              0);
  }
}

TEST(NatProbeScripted, ServerTextsThatNameNoServerLeaveItToTheSecond) {
  test::HostNames names;
  names.Add("stun.example.test", "192.0.2.7");
  struct Case {
    const char* text;
    bool ok;
    uint32_t address = 0;  // where a taken text leads
    uint16_t port = 0;
  } cases[] = {
      {"192.0.2.1", true, 0xC0000201, 3478},
      {"192.0.2.1:1024", true, 0xC0000201, 1024},
      {"192.0.2.1:65534", true, 0xC0000201, 65534},
      {"192.0.2.1:3479x", true, 0xC0000201, 3478},  // a port followed by a letter is not taken
      {"stun.example.test:5000", true, 0xC0000207, 5000},
      {"192.0.2.1:80", false},
      {"192.0.2.1:65535", false},
      {"192.0.2.1:", false},
      {"192.0.2.1:99999999999999999999", false},
      {"nowhere.example.test", false},
      {"1.2.3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StunAddress a;
    ASSERT_EQ(ParseStunServerText(c.text, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.address, c.address);
      EXPECT_EQ(a.port, c.port);
    } else {
      EXPECT_EQ(a.address, 0u) << "left untouched";
      EXPECT_EQ(a.port, 65535);
      // No test is run, and the result sends the probe on to the second server.
      EXPECT_EQ(DetectNatType(c.text, 0), 6);
    }
  }
}

}  // namespace
}  // namespace hawser
