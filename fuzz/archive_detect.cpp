// Archive type detection, the end-record search and the executable string-resource reader
// on arbitrary bytes, as an archive file would give them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "freshet/archive/akw_base.h"
#include "freshet/archive/akw_mask.h"
#include "freshet/archive/akw_pe.h"

namespace {

// A removable drive labelled as a spanned-set disk: detection never touches the real disks.
class FuzzDrives : public akw::IDriveQuery {
 public:
  std::string DriveRoot(const std::string&) override { return "/fuzz"; }
  bool DiskSpace(const std::string&, uint64_t& f, uint64_t& t) override {
    f = t = 1 << 20;
    return true;
  }
  akw::TWriteProbe ProbeWrite(const std::string&) override { return akw::TWriteProbe::Writable; }
  bool VolumeInformation(const std::string&, akw::TVolumeInfo& vi, std::string&) override {
    vi.Label = "PKBACK# 001";
    return true;
  }
  akw::TDriveType DriveType(const std::string&) override { return akw::dtRemovable; }
  int FloppyKind(const std::string&) override { return -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto drives = std::make_shared<FuzzDrives>();
  akw::TZipCommon c;
  c.DiskManager.Drives = drives;
  akw::TMemoryStream s(data, size);
  const akw::TArcType t = c.DetectArcType(s, "fuzz.jar");
  if (akw::IsRecognised(t) && c.ArchiveStart < 0) __builtin_trap();
  akw::TMemoryStream s2(data, size);
  const int64_t start = c.LocateZipDirectory(s2);
  if (start > int64_t(size)) __builtin_trap();
  akw::TMemoryStream s3(data, size);
  akw::ReadExeStrings(s3, 0, 40, 5);
  // Stored names are untrusted too: select one by a few masks.
  if (size > 0 && size < 512) {
    std::string name(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> spec = {"*.*", "dir\\*.txt", "a?c*"};
    akw::IsSelected(name, spec, size & 1, {"*.tmp"}, nullptr);
    c.BuildOutputName(name);
  }
  return 0;
}
