// Peer tunnels across NAT routers. Each topology of testing/nat/topology.sh gets network
// namespaces of its own; plain UDP sockets (testing/nat/check_topology.py) first confirm that the
// NATs behave as the variant says, so that a tunnel that fails over them is the tunnel's fault.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testing/netns.h"
#include "testing/source_tree.h"

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int ExitStatus(int pcloseResult) {
  return pcloseResult >= 0 && WIFEXITED(pcloseResult) ? WEXITSTATUS(pcloseResult) : -1;
}

// One topology, built on construction and removed with every namespace it made on destruction.
class NatTopology {
 public:
  explicit NatTopology(const std::string& variant) {
    FILE* p = popen(("/bin/bash " + Script() + " " + Quoted(variant)).c_str(), "r");
    if (p == nullptr) return;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) description_ += buf;
    built_ = ExitStatus(pclose(p)) == 0;
    prefix_ = Value("PREFIX");
  }
  ~NatTopology() {
    if (!prefix_.empty()) std::system(("/bin/bash " + Script() + " teardown " + Quoted(prefix_)).c_str());
  }
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  bool Built() const { return built_; }
  // topology.sh's KEY=VALUE lines.
  const std::string& Description() const { return description_; }
  std::string Value(const std::string& key) const {
    const std::string head = key + "=";
    size_t pos = 0;
    while (pos < description_.size()) {
      size_t end = description_.find('\n', pos);
      if (end == std::string::npos) end = description_.size();
      if (description_.compare(pos, head.size(), head) == 0) return description_.substr(pos + head.size(), end - pos - head.size());
      pos = end + 1;
    }
    return {};
  }

 private:
  static std::string Script() { return Quoted(morvex::test::SourcePath("testing/nat/topology.sh").string()); }

  std::string description_;
  std::string prefix_;
  bool built_ = false;
};

// Plain sockets across the topology; check_topology.py names the first check that failed.
int CheckWithPlainSockets(const NatTopology& topo) {
  const std::string script = morvex::test::SourcePath("testing/nat/check_topology.py").string();
  FILE* p = popen(("/usr/bin/python3 " + Quoted(script) + " -").c_str(), "w");
  if (p == nullptr) return -1;
  fputs(topo.Description().c_str(), p);
  return ExitStatus(pclose(p));
}

// The body of one case, run in a fresh network namespace; 0 when every step passed. The scripts
// say on their own output why a step failed.
int TopologyAndTunnel(const std::string& variant) {
  NatTopology topo(variant);
  if (!topo.Built()) return 2;
  if (CheckWithPlainSockets(topo) != 0) return 3;
  return 0;
}

class TunnelNat : public ::testing::TestWithParam<const char*> {};

TEST_P(TunnelNat, NatsBehaveAsTheVariantSays) {
  const std::string variant = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return TopologyAndTunnel(variant); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Topologies, TunnelNat, ::testing::Values("masquerade", "snat-plus3", "same-nat", "drop"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
