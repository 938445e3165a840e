// Drive examination, spanned disks and split volumes.
#include "freshet/archive/akw_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "freshet/archive/akw_base.h"
#include "freshet/archive/tests/akw_fake_drives.h"
#include "freshet/archive/tests/akw_test_util.h"

using namespace akw;
using akwtest::Fixture;
namespace fs = std::filesystem;

namespace {

struct Reported {
  std::vector<int> codes;
  std::vector<std::string> ext;
  void Hook(TZipCommon& c) {
    c.OnError = [this](TZipCommon*, const std::string&, const std::string& x, const std::string&, int code) {
      codes.push_back(code);
      ext.push_back(x);
    };
  }
};

struct DriveFixture {
  TZipCommon c;
  std::shared_ptr<akwtest::FakeDrives> drives = std::make_shared<akwtest::FakeDrives>();
  Reported rep;
  DriveFixture() {
    c.DiskManager.Drives = drives;
    rep.Hook(c);
  }
  bool Examine() { return c.DiskManager.ExamineDrive("\\media\\floppy\\set.zip"); }
};

TEST(Drive, ExaminationRecordsTheVolume) {
  struct Case {
    TDriveType type;
    int floppy;
    const char* name;
  } cases[] = {{dtRemovable, -1, "Unknown"}, {dtRemovable, 2, "5¼ Floppy"}, {dtRemovable, 4, "3½ Floppy"},
               {dtFixed, -1, "Fixed"},       {dtRemote, -1, "Network"},     {dtCdRom, -1, "CD-ROM"}};
  for (const Case& k : cases) {
    DriveFixture f;
    f.drives->Type = k.type;
    f.drives->Floppy = k.floppy;
    ASSERT_TRUE(f.Examine());
    const TDiskManager& m = f.c.DiskManager;
    EXPECT_EQ(m.DriveTypeName, k.name);
    EXPECT_EQ(m.DiskNumber, 2);
    EXPECT_EQ(m.SerialText, "1234ABCD");
    EXPECT_EQ(m.VolumeLabel, "PKBACK# 002");
    EXPECT_EQ(m.TotalBytes, 1474560u);
    EXPECT_TRUE(f.rep.codes.empty());
  }
}

TEST(Drive, DiskNumberFromLabel) {
  EXPECT_EQ(DiskNumberFromLabel("PKBACK# 002"), 2);
  EXPECT_EQ(DiskNumberFromLabel("PKBACK# 1A"), 0);
  EXPECT_EQ(DiskNumberFromLabel("DATA"), 0);
  EXPECT_EQ(DiskNumberFromLabel(""), 0);
  EXPECT_EQ(DiskNumberFromLabel("PKBACK# 5 PKBACK# 7"), 7);
  EXPECT_EQ(DiskNumberFromLabel("PKBACK# "), -1);
  EXPECT_EQ(DiskNumberFromLabel("PKBACK# 99999999999999"), 0);
}

TEST(Drive, NotReadyWriteProtectedAndUnreadableVolume) {
  {  // not ready, no handler
    DriveFixture f;
    f.drives->NotReadyTimes = 1;
    EXPECT_FALSE(f.Examine());
    EXPECT_EQ(f.rep.codes, std::vector<int>{errNotAccessible});
  }
  {  // a handler that clears Cancel gets another try; one that leaves it ends the wait
    DriveFixture f;
    f.drives->NotReadyTimes = 2;
    int asked = 0;
    f.c.DiskManager.OnNotReady = [&](TZipCommon* ctx, bool& cancel) {
      EXPECT_EQ(ctx, &f.c);
      EXPECT_TRUE(cancel);
      cancel = ++asked > 1;
    };
    EXPECT_FALSE(f.Examine());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.rep.codes, std::vector<int>{errUserCanceled});
    f.drives->NotReadyTimes = 1;
    asked = 0;
    f.rep.codes.clear();
    EXPECT_TRUE(f.Examine());
    EXPECT_EQ(asked, 1);
  }
  {
    DriveFixture f;
    f.drives->WriteProtected = true;
    EXPECT_FALSE(f.Examine());
    EXPECT_EQ(f.rep.codes, std::vector<int>{errWriteProtected});
  }
  {  // a root we may not write to is not a write-protected disk
    DriveFixture f;
    f.drives->RootNotWritable = true;
    EXPECT_TRUE(f.Examine());
    EXPECT_TRUE(f.rep.codes.empty());
  }
  {  // a write-protect handler that clears Cancel has the test made again
    DriveFixture f;
    f.drives->WriteProtected = true;
    int asked = 0;
    f.c.DiskManager.OnWriteProtected = [&](TZipCommon*, bool& cancel) {
      ++asked;
      f.drives->WriteProtected = false;  // the user moved the tab
      cancel = false;
    };
    EXPECT_TRUE(f.Examine());
    EXPECT_EQ(asked, 1);
  }
  {  // unreadable volume: the message box's Retry tries again, Cancel gives up
    DriveFixture f;
    f.drives->VolumeReadable = false;
    std::vector<std::string> texts;
    f.c.ApplicationTitle = "Freshet";
    f.c.MessageBox = [&](const std::string& cap, const std::string& text, bool rc) {
      EXPECT_EQ(cap, "Freshet");
      EXPECT_TRUE(rc);
      texts.push_back(text);
      if (texts.size() == 1) return TMsgBoxResult::Retry;
      return TMsgBoxResult::Cancel;
    };
    EXPECT_FALSE(f.Examine());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "/MEDIA/FLOPPYis not accessible\r\n\r\nThe device is not ready.");
    EXPECT_EQ(f.rep.codes, std::vector<int>{errNotAccessible});
  }
  {  // without a message box the examination gives up at once
    DriveFixture f;
    f.drives->VolumeReadable = false;
    EXPECT_FALSE(f.Examine());
  }
}

TEST(Drive, RealDriveOfATemporaryFolder) {
  akwtest::TempDir tmp;
  TDiskManager m;
  ASSERT_TRUE(m.ExamineDrive(akwtest::Text(tmp / "x.zip")));
  EXPECT_FALSE(m.DrivePath.empty());
  EXPECT_NE(m.DriveType, dtNoRootDir);
  EXPECT_GT(m.TotalBytes, 0u);
  EXPECT_EQ(m.SerialText.size(), 8u);
  // A split set on a hard disk is a set of volume files.
  TZipCommon c;
  fs::copy_file(Fixture("split.zip"), tmp / "split.zip");
  c.SetArchiveFile(akwtest::Text(tmp / "split.zip"));
  EXPECT_EQ(c.GetArcType(), atZipMV);
}

TEST(Volumes, Names) {
  EXPECT_EQ(SplitVolumeName("\\a\\set.zip", 1, 4), "\\a\\set.z01");
  EXPECT_EQ(SplitVolumeName("\\a\\set.zip", 3, 4), "\\a\\set.z03");
  EXPECT_EQ(SplitVolumeName("\\a\\set.zip", 4, 4), "\\a\\set.zip");
  EXPECT_EQ(SplitVolumeName("\\a\\set.zip", 99, 200), "\\a\\set.z99");
  EXPECT_EQ(SplitVolumeName("\\a\\set.zip", 100, 200), "\\a\\set.z100");
  EXPECT_EQ(SplitVolumeName("\\a.b\\set", 1, 2), "\\a.b\\set.z01");
}

struct SplitSet {
  akwtest::TempDir tmp;
  TZipCommon c;
  Reported rep;
  SplitSet() {
    for (const char* f : {"split.z01", "split.z02", "split.z03", "split.zip"})
      fs::copy_file(Fixture(f), tmp / f);
    c.SetArchiveFile(akwtest::Text(tmp / "split.zip"));
    rep.Hook(c);
  }
};

TEST(Volumes, NextVolumeNeedsItsEvent) {
  SplitSet s;
  ASSERT_EQ(s.c.GetArcType(), atZipMV);
  ASSERT_EQ(s.c.VolumeCount(), 4);
  EXPECT_FALSE(s.c.NextVolume(0, 4));
  EXPECT_EQ(s.rep.codes, std::vector<int>{errEventMissing});
  EXPECT_EQ(s.rep.ext, std::vector<std::string>{"OnNextVolume"});
  EXPECT_TRUE(s.c.GetCancel());
}

TEST(Volumes, HandlerThatCannotSupplyTheVolumeEndsTheWait) {
  SplitSet s;
  fs::remove(s.tmp / "split.z02");
  int calls = 0;
  s.c.OnNextVolume = [&](TZipCommon*, std::string& name, int id, bool exists, bool& cancel) {
    ++calls;
    EXPECT_TRUE(cancel);  // starts true: doing nothing means giving up
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(exists);
    if (calls == 1) cancel = false;  // "try again", but the file is still missing
  };
  EXPECT_FALSE(s.c.NextVolume(1, 4));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.rep.codes, std::vector<int>{errUserCanceled});
  EXPECT_TRUE(s.c.GetCancel());
}

TEST(Volumes, HandlerMayNameAnotherFile) {
  SplitSet s;
  fs::rename(s.tmp / "split.z02", s.tmp / "moved.bin");
  s.c.OnNextVolume = [&](TZipCommon*, std::string& name, int, bool exists, bool& cancel) {
    if (!exists) name = akwtest::Text(s.tmp / "moved.bin");
    cancel = false;
  };
  ASSERT_TRUE(s.c.NextVolume(1, 4));
  EXPECT_EQ(s.c.CurrentVolume, 2);
  EXPECT_EQ(s.c.CurrentVolumePath, akwtest::Text(s.tmp / "moved.bin"));
  EXPECT_EQ(s.c.ArchiveStream->Size(), 65536);
}

// Entry data that run over volume ends read on from the next volume, up to the last one.
TEST(Volumes, DataContinueThroughEveryVolume) {
  SplitSet s;
  s.c.OnNextVolume = [](TZipCommon*, std::string&, int, bool, bool& cancel) { cancel = false; };
  ASSERT_TRUE(s.c.NextVolume(0, 4));
  std::vector<uint8_t> all, want;
  for (const char* f : {"split.z01", "split.z02", "split.z03", "split.zip"}) {
    auto b = akwtest::ReadBytes(s.tmp / f);
    want.insert(want.end(), b.begin(), b.end());
  }
  TArcStream* cur = s.c.ArchiveStream.get();
  std::vector<int> volumes;
  while (cur) {
    volumes.push_back(s.c.CurrentVolume);
    std::vector<uint8_t> buf(70000);
    int64_t n = cur->ReadFull(buf.data(), int64_t(buf.size()));
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    cur = s.c.NextVolumeStream();
  }
  EXPECT_EQ(volumes, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(all, want);
  EXPECT_TRUE(s.rep.codes.empty());
}

// A set spanned over floppies: one file name, the disk in the drive told by its label.
struct SpannedSet {
  akwtest::TempDir tmp;
  TZipCommon c;
  std::shared_ptr<akwtest::FakeDrives> drives = std::make_shared<akwtest::FakeDrives>();
  Reported rep;
  std::string file;
  SpannedSet() {
    c.DiskManager.Drives = drives;
    rep.Hook(c);
    file = tmp / "set.zip";
    Insert("split.zip", "PKBACK# 004");
    c.SetArchiveFile(akwtest::Text(file));
  }
  void Insert(const char* fixture, const char* label) {
    fs::copy_file(Fixture(fixture), file, fs::copy_options::overwrite_existing);
    drives->Label = label;
  }
};

TEST(Spanned, LastFirstAndNextDisks) {
  SpannedSet s;
  ASSERT_EQ(s.c.GetArcType(), atZipDS);
  TDiskSpannObj& d = *s.c.DiskSpann;

  // Each disk needs its event.
  EXPECT_FALSE(d.GetDisk(s.c.ArchiveStream, 0));
  EXPECT_EQ(s.rep.ext, std::vector<std::string>{"OnGetZipLastDisk"});
  EXPECT_TRUE(s.c.GetCancel());

  int lastAsked = 0, firstAsked = 0;
  std::vector<std::string> nextAsked;
  s.c.OnGetZipLastDisk = [&](TZipCommon*, bool& cancel) { ++lastAsked, cancel = false; };
  s.c.OnGetZipFirstDisk = [&](TZipCommon*, bool& cancel) {
    ++firstAsked;
    s.Insert("split.z01", "PKBACK# 001");
    cancel = false;
  };
  s.c.OnGetZipNextDisk = [&](TZipCommon*, const std::string& vol, bool& cancel) {
    nextAsked.push_back(vol);
    s.Insert("split.z02", "PKBACK# 002");
    cancel = false;
  };
  // The last disk is in the drive: found without asking.
  ASSERT_TRUE(d.GetDisk(s.c.ArchiveStream, 0));
  EXPECT_EQ(lastAsked, 0);
  EXPECT_EQ(d.DiskCounter, 1);
  // The first disk must start with a header at the wanted offset: asked for once.
  ASSERT_TRUE(d.GetDisk(s.c.ArchiveStream, 0));
  EXPECT_EQ(firstAsked, 1);
  EXPECT_EQ(d.DiskCounter, 2);
  EXPECT_EQ(s.c.ArchiveSize, 65536);
  // The next disk is told by its label when the offset lies beyond its file.
  s.drives->Label = "PKBACK# 003";
  ASSERT_TRUE(d.GetDisk(s.c.ArchiveStream, 1 << 20));
  EXPECT_EQ(nextAsked, std::vector<std::string>{"2"});
  EXPECT_EQ(d.DiskCounter, 3);
  ASSERT_TRUE(s.c.ArchiveStream);
}

TEST(Spanned, DiskWithTheRightLabelVerifiesWithoutAsking) {
  SpannedSet s;
  s.c.DiskSpann->DiskCounter = 2;
  s.drives->Label = "PKBACK# 002";
  int asked = 0;
  s.c.OnGetZipNextDisk = [&](TZipCommon*, const std::string&, bool&) { ++asked; };
  EXPECT_TRUE(s.c.DiskSpann->GetDisk(s.c.ArchiveStream, 1 << 20));
  EXPECT_EQ(asked, 0);
  // A handler that leaves Cancel set ends the operation.
  s.drives->Label = "PKBACK# 009";
  EXPECT_FALSE(s.c.DiskSpann->GetDisk(s.c.ArchiveStream, 1 << 20));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(s.c.GetCancel());
  EXPECT_FALSE(s.c.ArchiveStream);
}

}  // namespace
