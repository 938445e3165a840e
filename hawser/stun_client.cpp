/*
 * Finds out what kind of NAT or firewall lies between this host and a STUN server, by sending
 * binding requests from two neighbouring UDP ports and watching which answers come back.
 * ProbeNatType chooses the server text, DetectNatType parses it and calls RunNatTests, and the
 * kind found is packed into a result whose low three bits become Engine().natType. A run keeps its
 * state in local StunTest objects, which pair answers with requests by ID. StunAddress and the UDP
 * helpers work in host byte order. A probe blocks its caller through name lookups, waits and
 * pauses.
 */
#include "hawser/stun_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hawser/engine_random.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/stun_message.h"
#include "platform/clock.h"

namespace hawser {

namespace {

using plat::SOCKET;

constexpr int kRounds = 7;
// With no answer at all, the first round waits 0 ms and the other six 150 ms each, and every one
// of the three requests sent per round is followed by 10 ms: 6 x 150 + 21 x 10 = 1110 ms.
constexpr plat::DWORD kRoundWaitMs = 150, kSendPauseMs = 10;
constexpr int kReceiveBuffer = 2048;

// The number becomes byte 0 of the request ID, so the IDs of one run differ even if their random
// parts were equal.
enum TestNumber : uint8_t { kTestI = 1, kTestII = 2, kTestIII = 3, kTestI2 = 10, kTestHairpin = 11 };

sockaddr_in SocketAddress(uint32_t hostAddress, uint16_t hostPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(hostPort);
  a.sin_addr.s_addr = htonl(hostAddress);
  return a;
}

std::string SystemText(int code) {
  std::string text;
  FormatSystemError(code, &text);
  return text;
}

// One test of a run: the ID its requests carry (byte 0 its number, the rest unguessable, so an
// answer cannot be forged by someone who only knows the test) and whether it went out.
struct StunTest {
  // Kept for all repeats of the test, so a late answer to an earlier round still counts.
  uint8_t id[16] = {};
  bool sent = false;
  bool answered = false;

  explicit StunTest(uint8_t number) {
    id[0] = number;
    size_t have = 0;
    while (have < 15) {
      // getrandom may hand out fewer bytes than asked, so the loop goes on from what it already
      // has.
      const ssize_t n = getrandom(id + 1 + have, 15 - have, 0);
      if (n <= 0) {
        // Never expected; the engine's generator is a weaker, still varying fallback.
        for (; have < 15; ++have) id[1 + have] = uint8_t(EngineRandom32() >> 3);
        break;
      }
      have += size_t(n);
    }
  }

  // Marks the test as sent even when the send fails; the caller ignores the result, because an
  // unanswered test goes out again in the next round.
  bool Send(SOCKET s, uint32_t address, uint16_t port, uint32_t flags) {
    const std::vector<uint8_t> m = stun::BuildBindingRequest(id, flags);
    sent = true;
    return SendUdpMessage(s, m.data(), int(m.size()), address, port);
  }

  bool Matches(const stun::Message& m) const { return sent && std::memcmp(m.id, id, 16) == 0; }
};

}  // namespace

// Both outputs are written only on success. With a default of 3478, "host" and "host:34x" give
// port 3478, "host:5000" gives 5000, while "host:" and "host:80" are refused.
bool ParseHostPort(const std::string& text, uint32_t* address, uint16_t* port, uint16_t defaultPort) {
  const std::string copy = text.substr(0, 511);
  const size_t colon = copy.find(':');
  const std::string host = copy.substr(0, colon);
  long number = defaultPort;
  if (colon != std::string::npos) {
    const std::string digits = copy.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(digits.c_str(), &end, 10);
    // A number followed by anything else is not taken; nothing at all reads as 0.
    if (digits.empty())
      number = 0;
    else if (end && *end == '\0')
      number = errno == ERANGE ? 0 : n;
  }
  // Checked before the host is looked at, so a bad port costs no name lookup. An out-of-range
  // number was turned into 0 above and fails here too.
  if (number < 1024 || number > 65534) return false;
  uint32_t net = 0;
  // A leading digit means a dotted address and is never sent to the resolver, so a host name that
  // starts with a digit is refused.
  if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
    net = plat::inet_addr(host.c_str());
    if (net == plat::INADDR_NONE_VALUE) return false;
  } else if (!ResolveHostIPv4(host, &net)) {
    EngineTrace("error was %d", plat::WSAGetLastError());
    return false;
  }
  *address = ntohl(net);
  *port = uint16_t(number);
  return true;
}

bool ParseStunServerText(const std::string& text, StunAddress* out) {
  if (ParseHostPort(text, &out->address, &out->port, kStunServerPort)) return true;
  // 65535 lies above the highest port ParseHostPort accepts, so it marks the result as unusable.
  // The address keeps its old value.
  out->port = 65535;
  return false;
}

// Port 0 lets the system choose a port and address 0 binds to every interface. The caller owns the
// returned socket and must close it; on failure nothing stays open.
SOCKET OpenUdpPort(uint16_t port, uint32_t localAddress) {
  const SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == plat::INVALID_SOCKET) {
    EngineTrace("Could not create a UDP socket:%d", plat::WSAGetLastError());
    return plat::INVALID_SOCKET;
  }
  const sockaddr_in a = SocketAddress(localAddress, port);
  if (plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = plat::WSAGetLastError();
    // An address that is not ours is passed over without a trace: RunNatTests binds to the mapped
    // address on purpose, and behind a NAT that bind is expected to fail.
    if (e == plat::WSAEADDRINUSE)
      EngineTrace("Port %u for receiving UDP is in use", unsigned(port));
    else if (e == plat::WSAEADDRNOTAVAIL)
      ;
    else if (e == 0)
      EngineTrace("Could not bind socket");
    else
      EngineTrace("Could not bind UDP receive portError=%d %s", e, SystemText(e).c_str());
    plat::closesocket(s);
    return plat::INVALID_SOCKET;
  }
  return s;
}

// Waits for a datagram if none is there, so RunNatTests calls it only after select has reported
// the socket readable. The outputs are written only on success.
bool ReceiveUdpMessage(SOCKET s, uint8_t* buffer, int* length, uint32_t* fromAddress, uint16_t* fromPort) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const int size = *length;
  const int n = plat::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n == plat::SOCKET_ERROR) {
    const int e = plat::WSAGetLastError();
    if (e == plat::WSAENOTSOCK)
      EngineTrace("Error fd not a socket");
    else if (e == plat::WSAECONNRESET)
      EngineTrace("Error connection reset - host not reachable");
    else
      EngineTrace("Socket Error=%d", e);
    return false;
  }
  if (n <= 0) {
    EngineTrace(n == 0 ? "socket closed? zero len" : "socket closed? negative len");
    return false;
  }
  // With the 2048-byte buffer the longest datagram taken is 2046 bytes.
  if (n + 1 >= size) return false;  // may have been cut
  *length = n;
  *fromAddress = ntohl(from.sin_addr.s_addr);
  *fromPort = ntohs(from.sin_port);
  return true;
}

// True only when the whole datagram was handed to the system, which says nothing about its
// arrival. Refused or unreachable peers fail without a trace, as they are ordinary results of
// probing.
bool SendUdpMessage(SOCKET s, const uint8_t* bytes, int length, uint32_t address, uint16_t port) {
  const sockaddr_in to = SocketAddress(address, port);
  const int n = plat::sendto(s, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n == plat::SOCKET_ERROR) {
    const int e = plat::WSAGetLastError();
    if (e == plat::WSAEAFNOSUPPORT)
      EngineTrace("err EAFNOSUPPORT in send");
    else if (e != plat::WSAECONNREFUSED && e != plat::WSAEHOSTDOWN && e != plat::WSAEHOSTUNREACH)
      EngineTrace("err %d %s in send", e, SystemText(e).c_str());
    return false;
  }
  if (n == 0) EngineTrace("no data sent in send");
  return n == length;
}

StunNatKind RunNatTests(const StunAddress& server, bool* portPreserved, bool* hairpin, uint16_t localPort,
                        StunAddress* iface) {
  *portPreserved = false;
  *hairpin = false;
  if (localPort == 0) localPort = EngineRandomPort();
  const SOCKET s1 = OpenUdpPort(localPort, iface->address);
  // The second socket sends to nothing but the server's main address and port. Test I2 contacts
  // the alternate address from s1, which could open a NAT's filter there and let answers to tests
  // II and III through.
  const SOCKET s2 =
      s1 == plat::INVALID_SOCKET ? plat::INVALID_SOCKET : OpenUdpPort(localPort + 1, iface->address);
  if (s2 == plat::INVALID_SOCKET) {
    if (s1 != plat::INVALID_SOCKET) plat::closesocket(s1);
    EngineTrace("Some problem opening port/interface to send on");
    return StunFailure;
  }

  StunTest t1(kTestI), t2(kTestII), t3(kTestIII), t10(kTestI2), t11(kTestHairpin);
  // Stays true when test I2 gets no answer, so a symmetric NAT is reported only after two
  // different mappings were seen.
  bool mappedSame = true;
  StunAddress testI;
  StunAddress testI2Destination{server.port, 0};
  int round = 0;
  bool failed = false;
  while (round < kRounds) {
    // select overwrites the set with the sockets that are ready, so it is filled again on each
    // pass.
    plat::FdSet readable;
    plat::FdSetAdd(s1, &readable);
    plat::FdSetAdd(s2, &readable);
    // Round 0 only polls, so the first requests leave at once.
    timeval wait{0, round == 0 ? 0 : long(kRoundWaitMs) * 1000};
    const int ready = plat::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == plat::SOCKET_ERROR) {
      const int e = plat::WSAGetLastError();
      EngineTrace("Error %d %s in select", e, SystemText(e).c_str());
      failed = true;
      break;
    }
    // Rounds count silences, not datagrams: a pass that receives something neither sends nor uses
    // up a round.
    if (ready == 0) {
      ++round;
      auto pause = [] { plat::Sleep(kSendPauseMs); };
      if (!t1.answered) {
        t1.Send(s1, server.address, server.port, 0);
        pause();
      }
      if (t1.answered && !t10.answered && testI2Destination.address && testI2Destination.port) {
        t10.Send(s1, testI2Destination.address, testI2Destination.port, 0);
        pause();
      }
      if (!t2.answered) {
        t2.Send(s2, server.address, server.port, stun::kChangeAddress);
        pause();
      }
      if (!t3.answered) {
        t3.Send(s2, server.address, server.port, stun::kChangePort);
        pause();
      }
      // The request goes to our own public mapping. If the NAT loops it back, s1 receives its own
      // request, and the ID match below records the hairpin.
      if (t1.answered && !t11.answered && testI.address && testI.port) {
        t11.Send(s1, testI.address, testI.port, 0);
        pause();
      }
      continue;
    }
    // Takes one datagram from each ready socket; others still queued make the next select return
    // at once.
    for (SOCKET s : {s1, s2}) {
      if (!plat::FdIsSet(s, &readable)) continue;
      uint8_t buffer[kReceiveBuffer];
      int length = sizeof buffer;
      uint32_t fromAddress = 0;
      uint16_t fromPort = 0;
      if (!ReceiveUdpMessage(s, buffer, &length, &fromAddress, &fromPort)) continue;
      stun::Message m;
      // Only a whole answer to a request of this run counts, so neither a stray datagram nor
      // a malformed one can decide a test.
      std::vector<std::string> why;
      if (!stun::ParseMessage(buffer, size_t(length), &m, &why)) {
        for (const std::string& line : why) EngineTrace("%s", line.c_str());
        continue;
      }
      if (t1.Matches(m)) {
        if (!t1.answered && m.mapped.present) {
          testI = {m.mapped.port, m.mapped.address};
          *portPreserved = m.mapped.port == localPort;
          if (m.changed.present) testI2Destination.address = m.changed.address;
          *iface = testI;
          // Tests I2 and the hairpin can start only now, so the count begins again. Had the answer
          // come in round 6, the next silence would send them once and end the loop without
          // listening.
          round = 0;
          t1.answered = true;
        }
      } else if (t2.Matches(m)) {
        t2.answered = true;
      } else if (t3.Matches(m)) {
        t3.answered = true;
      } else if (t10.Matches(m)) {
        if (!t10.answered && m.mapped.present) {
          mappedSame = m.mapped.address == testI.address && m.mapped.port == testI.port;
          t10.answered = true;
        }
      } else if (t11.Matches(m)) {
        *hairpin = true;
        t11.answered = true;
      }
    }
  }
  plat::closesocket(s1);
  plat::closesocket(s2);
  if (failed) return StunFailure;

  // Owning the mapped address means no translation lies between us and the server.
  bool behindNat = true;
  if (t1.answered) {
    // Port 0 because only the address matters: the bind succeeds when a local interface has it.
    const SOCKET own = OpenUdpPort(0, testI.address);
    if (own != plat::INVALID_SOCKET) {
      behindNat = false;
      plat::closesocket(own);
    }
  }
  if (!t1.answered) return StunBlocked;
  if (behindNat) {
    // An answer to test II came from an address s2 never sent to, so the NAT lets in anyone who
    // knows the mapping.
    if (t2.answered) return StunFullCone;
    // An answer to test III came from the known address but another port, so the filter looks at
    // the address only.
    if (mappedSame) return t3.answered ? StunAddressRestricted : StunPortRestricted;
    return StunSymmetricNat;
  }
  return t2.answered ? StunOpen : StunSymmetricFirewall;
}

int DetectNatType(const std::string& serverText, uint16_t localPort) {
  EngineTrace("STUN client version 0.94");
  StunAddress server;
  if (!ParseStunServerText(serverText, &server) || server.address == 0) {
    // Not a server to test against: as good as none, so a second server may decide.
    EngineTrace("no usable STUN server in \"%s\"", serverText.c_str());
    return StunBlocked - 1;
  }
  bool preserved = false, hairpin = false;
  StunAddress iface;
  const StunNatKind kind = RunNatTests(server, &preserved, &hairpin, localPort, &iface);
  std::string text;
  switch (kind) {
    case StunOpen:
      text = "Open";
      break;
    case StunFullCone:
      text = "Full Cone Nat";
      break;
    case StunAddressRestricted:
      text = "Address Restricted Nat";
      break;
    case StunPortRestricted:
      text = "Port Restricted Nat";
      break;
    case StunSymmetricNat:
      text = "Symmetric Nat";
      break;
    case StunSymmetricFirewall:
      text = "Symmetric Firewall";
      break;
    case StunBlocked:
      text = "Blocked or could not reach STUN server";
      break;
    case StunFailure:
      text = "Some error detetecting NAT type";
      break;
  }
  if (kind >= StunFullCone && kind <= StunSymmetricNat)
    text += preserved ? ", preserves ports" : ", random port";
  if (kind >= StunFullCone && kind <= StunSymmetricFirewall)
    text += hairpin ? ", will hairpin" : ", no hairpin";
  // The kind is stored less one to fit three bits. Port restricted (4), no hairpin, port
  // preserved: 3 | 0x08 | 0x10 = 0x1B.
  const int result = kind == StunFailure
                         ? -1
                         : (kind - 1) | (hairpin ? 0 : kNatNoHairpin) | (preserved ? kNatPortPreserved : 0);
  EngineTrace("Primary: %s\t", text.c_str());
  EngineTrace("Return value is 0x%x", unsigned(result));
  return result;
}

// A fresh lookup replaces the saved server text and is written to the settings; when the lookup
// fails, the saved text serves instead.
int ProbeNatType() {
  CSettingsFile& file = CSettingsFile::Instance();
  std::string text = file.StunText();
  uint32_t net = 0;
  if (ResolveHostIPv4(kStunHostName, &net)) {
    text = plat::Ipv4ToText(net);
    file.SetStunText(text);
    file.RequestWrite();
    file.Write();
  }
  const int first = text.empty() ? StunBlocked - 1 : DetectNatType(text, 0);
  // Drops the hairpin and port bits: 0x1B becomes 3.
  int type = first & 7;
  // This value covers a silent server, an unusable text and an empty one alike; in each case the
  // public server decides.
  if (type == StunBlocked - 1) {
    const int second = DetectNatType(kPublicStunHostName, 0);
    type = second == -1 ? -1 : second & 7;
  }
  Engine().natType = type;
  return type;
}

// A probe that is already set stays in place, so calling this again changes nothing.
void InstallNatProbe() {
  StartupParts& parts = Startup();
  if (!parts.probeNatType) parts.probeNatType = [] { return ProbeNatType(); };
}

}  // namespace hawser
