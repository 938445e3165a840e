#pragma once
// The probes behind the player host: the probe of a local kind reads the file; a kind without a
// probe passes every file and leaves the numbers to its player.
#include <string>

#include "wavelumen/player_host.h"

namespace wavelumen {

class CLocalProbes final : public MediaProbes {
 public:
  ProbeResult Probe(PlayerKind kind, const std::string& path) override;
};

}  // namespace wavelumen
