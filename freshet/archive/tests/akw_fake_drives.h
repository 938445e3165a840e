#pragma once
// A drive the tests describe: removable or not, its label, whether it is ready or writable.
#include <string>

#include "freshet/archive/akw_disk.h"

namespace akwtest {

class FakeDrives : public akw::IDriveQuery {
 public:
  std::string Root = "/media/floppy";
  akw::TDriveType Type = akw::dtRemovable;
  std::string Label = "PKBACK# 002";
  int NotReadyTimes = 0;  // DiskSpace fails this many times
  bool WriteProtected = false;
  bool RootNotWritable = false;  // no permission to write, which is not write protection
  bool VolumeReadable = true;
  int Floppy = -1;
  int Calls = 0;

  std::string DriveRoot(const std::string&) override { return Root; }
  bool DiskSpace(const std::string&, uint64_t& f, uint64_t& t) override {
    ++Calls;
    if (NotReadyTimes > 0) {
      --NotReadyTimes;
      return false;
    }
    f = 1000, t = 1474560;
    return true;
  }
  akw::TWriteProbe ProbeWrite(const std::string&) override {
    if (WriteProtected) return akw::TWriteProbe::WriteProtected;
    return RootNotWritable ? akw::TWriteProbe::NotWritable : akw::TWriteProbe::Writable;
  }
  bool VolumeInformation(const std::string&, akw::TVolumeInfo& vi, std::string& why) override {
    if (!VolumeReadable) {
      why = "The device is not ready.";
      return false;
    }
    vi.Label = Label;
    vi.Serial = 0x1234ABCD;
    vi.FileSystem = "FAT";
    return true;
  }
  akw::TDriveType DriveType(const std::string&) override { return Type; }
  int FloppyKind(const std::string&) override { return Floppy; }
};

}  // namespace akwtest
