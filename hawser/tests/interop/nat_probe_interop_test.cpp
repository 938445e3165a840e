// The NAT type probe against Debian's coturn, from behind each kind of NAT of
// testing/nat/topology.sh: the kind, the preserved-port bit and the hairpin bit it reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/stun_client.h"
#include "hawser/tests/host_names.h"
#include "hawser/tests/interop/coturn.h"
#include "testing/nat/nat_topology.h"
#include "testing/netns.h"
#include "testing/prerequisites.h"

namespace hawser {
namespace {

constexpr uint16_t kProbePort = 40000;  // the topology's STUN_PORT

struct NatCase {
  const char* variant;
  int result;  // DetectNatType's byte
};

// Runs in a fresh namespace; 0 when the probe saw what the case says, else a step's number
// (the probe's own result is printed).
int ProbeBehind(const NatCase& c) {
  morvex::test::NatTopology topo(c.variant);
  if (!topo.Built()) return 2;
  test::Coturn coturn;
  if (!coturn.Start(topo.Value("SERVER_NS"), topo.Value("SERVER_ADDR"), topo.Value("SERVER_ADDR2"))) return 3;
  if (!morvex::test::EnterNamespace(topo.Value("CLIENT_A_NS"))) return 4;
  const int result = DetectNatType(topo.Value("SERVER_ADDR"), kProbePort);
  if (result != c.result) {
    fprintf(stderr, "%s: probe gave 0x%x, expected 0x%x\n", c.variant, unsigned(result), unsigned(c.result));
    return 10;
  }
  return 0;
}

TEST(NatProbeInterop, EachKindOfNatIsRecognisedByCoturn) {
  ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
  ASSERT_EQ(morvex::test::MissingProgram("turnserver", "coturn"), "");
  const NatCase cases[] = {
      // Open hosts reach themselves at their own address: they hairpin.
      {"open", 0x00 | kNatPortPreserved},
      {"sym-firewall", 0x05 | kNatPortPreserved},
      // Routers here do not loop a packet to their public address back inside.
      {"full-cone", 0x01 | kNatNoHairpin | kNatPortPreserved},
      {"restricted", 0x02 | kNatNoHairpin | kNatPortPreserved},
      {"port-restricted", 0x03 | kNatNoHairpin | kNatPortPreserved},
      {"symmetric", 0x04 | kNatNoHairpin},
      {"blocked", 0x06 | kNatNoHairpin},
  };
  for (const NatCase& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return ProbeBehind(c); }), 0);
  }
}

// The operator's server is silent: its resolved address is kept in the settings, and the
// public server decides.
int SilentFirstServerHandsOver() {
  morvex::test::NatTopology topo("port-restricted");
  if (!topo.Built()) return 2;
  test::Coturn coturn;
  if (!coturn.Start(topo.Value("SERVER_NS"), topo.Value("SERVER_ADDR"), topo.Value("SERVER_ADDR2"))) return 3;
  if (!morvex::test::EnterNamespace(topo.Value("CLIENT_A_NS"))) return 4;
  test::HostNames names;
  names.Add(kStunHostName, "100.64.0.1");  // no route: nothing answers
  names.Add(kPublicStunHostName, topo.Value("SERVER_ADDR"));
  const int type = ProbeNatType();
  if (type != 3 || Engine().natType.load() != 3) {
    fprintf(stderr, "NAT type %d\n", type);
    return 10;
  }
  if (CSettingsFile::Instance().StunText() != "100.64.0.1") return 11;
  return 0;
}

TEST(NatProbeInterop, ASilentFirstServerHandsOverToThePublicOne) {
  ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
  EXPECT_EQ(morvex::test::RunInNetNamespace(SilentFirstServerHandsOver), 0);
}

}  // namespace
}  // namespace hawser
