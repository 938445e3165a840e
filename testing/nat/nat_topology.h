#pragma once
// The NAT topologies of testing/nat/topology.sh from a test: one is built on construction and
// removed, with every namespace it made, on destruction.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/source_tree.h"

namespace morvex::test {

class NatTopology {
 public:
  explicit NatTopology(const std::string& variant) : NatTopology(std::vector<std::string>{variant}) {}
  // The variant and its own words ("pair", then the two kinds).
  explicit NatTopology(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/bin/bash", Script()};
    argv.insert(argv.end(), words.begin(), words.end());
    const morvex::test::CommandResult made = RunCommand(argv);
    description_ = made.output;
    built_ = made.exitCode == 0;
    prefix_ = Value("PREFIX");
  }
  ~NatTopology() {
    if (!prefix_.empty()) RunCommand({"/bin/bash", Script(), "teardown", prefix_});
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
      if (description_.compare(pos, head.size(), head) == 0)
        return description_.substr(pos + head.size(), end - pos - head.size());
      pos = end + 1;
    }
    return {};
  }

 private:
  static std::string Script() { return SourcePath("testing/nat/topology.sh").string(); }

  std::string description_;
  std::string prefix_;
  bool built_ = false;
};

// Moves this process into a namespace of the topology.
inline bool EnterNamespace(const std::string& ns) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

}  // namespace morvex::test
