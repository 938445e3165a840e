/*
 * Picks the container probe for a player kind, runs it on the file and copies its findings into a
 * ProbeResult.
 */
#include "wavelumen/local_probes.h"

#include <algorithm>
#include <memory>

#include "wavelumen/media_probes.h"

namespace wavelumen {

ProbeResult CLocalProbes::Probe(PlayerKind kind, const std::string& path) {
  std::unique_ptr<CMediaProbe> probe;
  switch (kind) {
    case 5:
      probe = std::make_unique<CAsfProbe>();
      break;
    case 6:
      probe = std::make_unique<CRealMediaProbe>();
      break;
    case 7:
    case 11:
      probe = std::make_unique<CMp3Probe>();
      break;
    case 8:
      probe = std::make_unique<CQuickTimeProbe>();
      break;
    case 9:
      probe = std::make_unique<CAviProbe>();
      break;
    case 12:
      probe = std::make_unique<CSwfProbe>();
      break;
    default:
      return {};
  }
  ProbeResult result;
  // The numbers below are copied even when this is false; a probe may have set some before it
  // refused the file.
  result.ok = probe->Probe(path) == 1;
  // Clamped, not cut: an ASF header can state more seconds than 32 bits hold.
  result.duration = uint32_t(std::min<uint64_t>(probe->duration, UINT32_MAX));
  result.width = probe->width;
  result.height = probe->height;
  result.audioOnly = probe->audioOnly;
  result.seekable = probe->seekable;
  return result;
}

}  // namespace wavelumen
