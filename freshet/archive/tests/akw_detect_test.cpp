// Archive type detection on archives made by the real tools and on hand-made headers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "freshet/archive/akw_base.h"
#include "freshet/archive/akw_pe.h"
#include "freshet/archive/akw_register.h"
#include "freshet/archive/akw_zipcrypto.h"
#include "freshet/archive/tests/akw_fake_drives.h"
#include "freshet/archive/tests/akw_test_util.h"

using namespace akw;
using akwtest::Fixture;

namespace {

// Detection as the component runs it, on a fixed (not removable) fake drive by default.
struct Detector {
  TZipCommon c;
  std::shared_ptr<akwtest::FakeDrives> drives = std::make_shared<akwtest::FakeDrives>();
  // The fake starts out as a removable drive labelled "PKBACK# 002", which a spanned set would
  // also show. Type and label are changed here, before the first detection, so that a test gets a
  // spanned set only by asking for one.
  Detector() {
    drives->Type = dtFixed;
    drives->Label = "DATA";
    c.DiskManager.Drives = drives;
  }
  TArcType File(const std::string& path) {
    c.SetArchiveFile(akwtest::Text(path));
    return c.GetArcType();
  }
  // Runs the detection on memory alone, with no file opened. The results stay in c, so a test can
  // read ArchiveStart or FoundHeaders after the call. The executable tests pass "setup.exe" in
  // place of the default name.
  TArcType Bytes(const std::vector<uint8_t>& b, const std::string& name = "x.bin") {
    TMemoryStream s(b.data(), b.size());
    return c.DetectArcType(s, name);
  }
};

// Zeros fill the space behind the head, so nothing after the signature can look like another
// header.
std::vector<uint8_t> Padded(std::vector<uint8_t> head, size_t size) {
  head.resize(size, 0);
  return head;
}

TEST(Detect, ArchivesOfTheRealTools) {
  struct Case {
    const char* file;
    TArcType type;
  } cases[] = {
      {"plain.zip", atZip},      {"plain.jar", atJar},      {"zip64.zip", atZip},     {"piped.zip", atZip},
      {"aes256.zip", atZip},     {"bsd_aes128.zip", atZip}, {"zipcrypto.zip", atZip}, {"sfx.exe", atZipExe},
      {"sfx_adj.exe", atZipExe}, {"split.zip", atZipMV},    {"split.z01", atZipMV},   {"text.gz", atGZip},
      {"text.Z", atGZip},        {"plain.tar", atTar},      {"label.tar", atTar},     {"a.uue", atUUE},
      {"a.cab", atCab},          {"a.lzh", atLha},          {"a.arj", atArj},
  };
  for (const Case& c : cases) {
    // Each case gets a new Detector, so no state from the previous archive can help or spoil the
    // next one.
    Detector d;
    EXPECT_EQ(ArcTypeName(d.File(Fixture(c.file))), std::string(ArcTypeName(c.type))) << c.file;
    EXPECT_GE(d.c.ArchiveStart, 0) << c.file;
  }
}

TEST(Detect, ZipStateFromTheEndRecord) {
  Detector d;
  const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("plain.zip"));
  ASSERT_EQ(d.File(Fixture("plain.zip")), atZip);
  // An end record without a comment is the last 22 bytes of the file, and its field at offset 16
  // holds the position of the central directory.
  const uint32_t cdOffset = GetLE32(&z[z.size() - 22 + 16]);
  // When an end record is found, ArchiveStart is the position of the central directory and not
  // that of the first local header.
  EXPECT_EQ(d.c.ArchiveStart, cdOffset);
  EXPECT_EQ(d.c.FoundHeaders, (THeaderTypeState{htEnding, htCentral, htLocal}));
  EXPECT_EQ(d.c.ArchiveSize, int64_t(z.size()));
  EXPECT_TRUE(IsStdCentralHeaderSig(d.c.CentralHeader));
  EXPECT_TRUE(IsStdLocalHeaderSig(d.c.LocalHeader));
  // The comment is empty, so its position, just behind the end record, equals the file size.
  EXPECT_EQ(d.c.CommentPosition, int64_t(z.size()));
  // The stored path uses '\'.
  EXPECT_EQ(d.c.GetArchiveFile().find('/'), std::string::npos);

  ASSERT_EQ(d.File(Fixture("zip64.zip")), atZip);
  // The same Detector is used again, so this exact set also shows that the headers noted for
  // plain.zip were replaced.
  EXPECT_EQ(d.c.FoundHeaders, (THeaderTypeState{htEnding, htLocator, htEnding64, htCentral, htLocal}));
  EXPECT_EQ(d.c.ArchiveStart, int64_t(GetLE64(d.c.Zip64End + 48)));

  ASSERT_EQ(d.File(Fixture("split.zip")), atZipMV);
  // Disk numbers in the end record count from 0: the last of four volumes is disk 3, and
  // VolumeCount is one more.
  EXPECT_EQ(d.c.EndThisDisk(), 3);
  EXPECT_EQ(d.c.VolumeCount(), 4);
}

TEST(Detect, TarVolumeLabelAndLongComment) {
  Detector d;
  ASSERT_EQ(d.File(Fixture("label.tar")), atTar);
  // The volume label takes up one 512-byte tar block, and the start is the block behind it.
  EXPECT_EQ(d.c.ArchiveStart, 512);
  ASSERT_EQ(d.File(Fixture("plain.tar")), atTar);
  EXPECT_EQ(d.c.ArchiveStart, 0);

  // A comment longer than the searched tail hides the end record: the archive is still a ZIP,
  // read from its first local header.
  std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("plain.zip"));
  const size_t e = z.size() - 22;
  // The comment length is a little-endian word at offset 20: 40000 is 0x9C40, stored as 0x40,
  // 0x9C. The next line adds that many bytes, so the record still agrees with the file size and
  // only its distance from the end hides it.
  z[e + 20] = uint8_t(40000 & 0xFF), z[e + 21] = uint8_t(40000 >> 8);
  z.resize(z.size() + 40000, 'c');
  EXPECT_EQ(d.Bytes(z), atZip);
  EXPECT_EQ(d.c.ArchiveStart, 0);
  EXPECT_EQ(d.c.FoundHeaders, (THeaderTypeState{htLocal}));
}

TEST(Detect, StubInFrontWithAndWithoutAdjustedOffsets) {
  const auto plain = akwtest::ReadBytes(Fixture("plain.zip"));
  const int64_t cd = GetLE32(&plain[plain.size() - 22 + 16]);
  // Both files carry 5000 bytes of stub before the same ZIP data. Only sfx_adj.exe has stored
  // offsets that count the stub.
  for (const char* f : {"sfx.exe", "sfx_adj.exe"}) {
    Detector d;
    ASSERT_EQ(d.File(Fixture(f)), atZipExe) << f;
    // The directory is found from the end record whatever the stored offsets say.
    EXPECT_EQ(d.c.ArchiveStart, 5000 + cd) << f;
    EXPECT_EQ(d.c.SfxAdjustment, 0);
    EXPECT_TRUE(d.c.FoundHeaders.Has(htCentral));
    // Only adjusted offsets lead to the first local header.
    EXPECT_EQ(d.c.FoundHeaders.Has(htLocal), std::string(f) == "sfx_adj.exe") << f;
  }
}

TEST(Detect, HandMadeSignatures) {
  struct Case {
    std::vector<uint8_t> head;
    TArcType type;
    const char* what;
  } cases[] = {
      {{'P', 'K', 'G', '5'}, atUnknown, "PKG5"},
      {{'P', 'K', 'G', '4'}, atNA, "PKG4"},
      {{'P', 'K', 'C', 'I'}, atNA, "PKCI"},
      {{'R', 'a', 'r', '!'}, atRar, "Rar!"},
      {{'B', 'H', 5, 7}, atBh, "BH"},
      {{0x13, 0x5D, 0x65, 0x8C}, atMsGZ, "MS gzip"},
      {{'H', 'A', 1, 0}, atHA, "HA"},
      {{'Z', 'O', 'O', ' '}, atZoo, "Zoo"},
      {{0x1A, 0x0A, 'x', 0}, atPak, "Pak"},
      {{0x1A, 0x08, 'x', 0}, atArc, "Arc"},
      {{0x1F, 0x8B, 8, 0}, atGZip, "gzip"},
      {{'M', 'S', 'C', 'F'}, atCab, "cab"},
      {{7, 0, '-', 'l'}, atLha, "lha"},
      {{0x60, 0xEA, 0, 0}, atArj, "arj"},
      {{'P', 'K', 5, 6}, atZip, "empty zip"},
      {{0, 0, 0, 0, 0, 0, 0, '*', '*', 'A', 'C', 'E', '*', '*'}, atAce, "ace"},
  };
  for (const Case& c : cases) {
    Detector d;
    // 600 bytes is well above the smallest size that detection accepts, so the signature alone
    // decides. The names are compared so that a failure prints readable types.
    EXPECT_EQ(ArcTypeName(d.Bytes(Padded(c.head, 600))), std::string(ArcTypeName(c.type))) << c.what;
  }
}

TEST(Detect, SizeLimitLeadingZerosAndHeaderAt128) {
  std::vector<uint8_t> lh = {'P', 'K', 3, 4};
  Detector d;
  // The limit lies between these two lines: 19 bytes are too few even with a valid signature, 20
  // are enough.
  EXPECT_EQ(d.Bytes(Padded(lh, 19)), atNA);
  EXPECT_EQ(d.Bytes(Padded(lh, 20)), atZip);

  // Zeros, then a local header and no end record.
  std::vector<uint8_t> z(37, 0);
  z.insert(z.end(), {'P', 'K', 3, 4});
  // The filler is not zero, so the run of zeros ends at the header at 37, and that position
  // becomes ArchiveStart.
  z.resize(200, 'x');
  EXPECT_EQ(d.Bytes(z), atZip);
  EXPECT_EQ(d.c.ArchiveStart, 37);
  EXPECT_EQ(d.c.FoundHeaders, (THeaderTypeState{htLocal}));

  std::vector<uint8_t> lha(300, 0);
  // Together with the zero left at 129 this spells the signature 7, 0, '-', 'l' at offset 128
  // instead of 0.
  lha[128] = 7;
  lha[130] = '-', lha[131] = 'l';
  EXPECT_EQ(d.Bytes(lha), atLha);
  EXPECT_EQ(d.c.ArchiveStart, 128);

  // An ACE mark found 2 bytes in would put the start 5 bytes before the file.
  std::vector<uint8_t> ace = {0x27, 0, '*', '*', 'A', 'C', 'E', '*', '*'};
  ace.resize(40, 0);
  EXPECT_EQ(d.Bytes(ace), atAce);
  // The mark normally sits 7 bytes into an ACE header, so the start is the mark's position less 7.
  // Here 2 - 7 gives -5, which has to come out as 0.
  EXPECT_EQ(d.c.ArchiveStart, 0);
}

TEST(Detect, ExecutableStubOffsets) {
  struct Case {
    int64_t at;
    std::vector<uint8_t> sig;
    TArcType type;
  } cases[] = {
      {6674, {0x1A, 0x08}, atArcExe},
      {8601, {0x1A, 0x0B}, atPakExe},
      {1947, {'-', 'l', 'h', '5', '-'}, atLhaExe},
      {7612, {'P', 'K', 3, 4}, atZipExe},
      {25661, {'P', 'K', 3, 4}, atZipExe},
  };
  for (const Case& c : cases) {
    // Apart from "MZ" and one signature the image is all zeros, without a PE header or an end
    // record, so only the signature's position can give the type. The size must stay above the
    // largest offset, 25661 plus 4 bytes.
    std::vector<uint8_t> f(30000, 0);
    f[0] = 'M', f[1] = 'Z';
    std::copy(c.sig.begin(), c.sig.end(), f.begin() + c.at);
    Detector d;
    EXPECT_EQ(ArcTypeName(d.Bytes(f, "setup.exe")), std::string(ArcTypeName(c.type))) << c.at;
  }
}

// A minimal PE image whose string resource 1 is `text`.
std::vector<uint8_t> PeWithString(const std::u16string& text) {
  // The first 0x200 bytes hold the headers, the second 0x200 the only section, which contains the
  // resources.
  std::vector<uint8_t> f(0x400, 0);
  auto put16 = [&f](size_t at, uint16_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); };
  f[0] = 'M', f[1] = 'Z';
  put32(0x3C, 0x40);
  put32(0x40, 0x4550);
  put16(0x40 + 6, 1);     // one section
  put16(0x40 + 20, 224);  // optional header size
  // The optional header follows the 4-byte PE signature and the 20-byte file header, hence 24.
  const size_t opt = 0x40 + 24;
  put16(opt, 0x10B);
  // In the 32-bit format, marked by 0x10B, the directory count is at 92 and the 8-byte directory
  // entries start at 96. Resources are entry 2, so 96 + 16.
  put32(opt + 92, 16);
  put32(opt + 96 + 16, 0x1000);  // resource directory RVA
  put32(opt + 96 + 20, 0x100);
  const size_t sec = opt + 224;
  // Virtual size, RVA, raw size and raw position. They map RVA 0x1000 to file offset 0x200, so an
  // RVA inside the section becomes a file offset by subtracting 0xE00.
  put32(sec + 8, 0x200), put32(sec + 12, 0x1000), put32(sec + 16, 0x200), put32(sec + 20, 0x200);
  const size_t r = 0x200;
  // The tree has three levels: type 6 (string table), block 1, language 0x409. Each directory is
  // 16 bytes plus one 8-byte entry, which puts the next one 0x18 further on. The high bit marks an
  // offset, counted from the resource root, that leads to another directory. Block 1 holds strings
  // 0 to 15.
  put16(r + 14, 1), put32(r + 16, 6), put32(r + 20, 0x80000018);
  put16(r + 0x18 + 14, 1), put32(r + 0x18 + 16, 1), put32(r + 0x18 + 20, 0x80000030);
  put16(r + 0x30 + 14, 1), put32(r + 0x30 + 16, 0x409), put32(r + 0x30 + 20, 0x48);
  // The data entry holds an RVA and not an offset from the root: 0x1058 is file offset 0x258. The
  // 64 bytes leave room for about 30 characters of text after the two length words.
  put32(r + 0x48, 0x1000 + 0x58), put32(r + 0x4C, 64);
  size_t p = r + 0x58 + 2;  // string 0 is empty
  // Strings carry a length in UTF-16 units and no terminator.
  put16(p, uint16_t(text.size()));
  for (size_t i = 0; i < text.size(); ++i) put16(p + 2 + 2 * i, text[i]);
  return f;
}

TEST(Detect, SelfExtractorStartFromStringResource) {
  std::vector<uint8_t> f = PeWithString(u"5000");
  // The image is only 0x400 bytes long. Filling it to 5000 puts the ZIP exactly where the string
  // says it begins.
  f.resize(5000, 0);
  const auto zip = akwtest::ReadBytes(Fixture("plain.zip"));
  f.insert(f.end(), zip.begin(), zip.end());
  Detector d;
  ASSERT_EQ(d.Bytes(f, "setup.exe"), atZipExe);
  // size - 6 is size - 22 + 16, the directory offset in the end record.
  EXPECT_EQ(d.c.ArchiveStart, 5000 + int64_t(GetLE32(&zip[zip.size() - 6])));
  TMemoryStream s(f.data(), f.size());
  EXPECT_EQ(ReadExeStrings(s, 1, 7, 5), std::vector<std::string>{"5000"});
  // A resource that is not a number ends the probe; the end record still finds the archive.
  std::vector<uint8_t> g = PeWithString(u"abc");
  g.resize(5000, 0);
  g.insert(g.end(), zip.begin(), zip.end());
  EXPECT_EQ(d.Bytes(g, "setup.exe"), atZipExe);
}

// The directory position comes from values in the file; bad ones must not be followed.
TEST(Detect, DirectoryPositionOutsideTheFileIsRefused) {
  const auto zip = akwtest::ReadBytes(Fixture("plain.zip"));
  const size_t e = zip.size() - 22;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"size larger than the position",
       [e](auto& z) { z[e + 12] = 0xFF, z[e + 13] = 0xFF, z[e + 14] = 0xFF, z[e + 15] = 0x7F; }},
      {"wide record past the file",
       [e](auto& z) {
         z[e + 1] = 0x5B;
         // The wide form has an 8-byte directory offset at 16. Four bytes put in before the 2-byte
         // comment length stretch the record from 22 to 26 bytes, and the loop then fills offset
         // bytes 16 to 23.
         z.insert(z.end() - 2, {0, 0, 0, 0});
         for (int i = 0; i < 8; ++i) z[e + 16 + i] = 0xFF;
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> z = zip;
    c.edit(z);
    Detector d;
    TMemoryStream s(z.data(), z.size());
    // A result of 0 means that no directory position was accepted. The end record stays noted in
    // FoundHeaders, since the record was found and only its values were refused.
    EXPECT_EQ(d.c.LocateZipDirectory(s), 0) << c.what;
    EXPECT_EQ(d.c.FoundHeaders, (THeaderTypeState{htEnding})) << c.what;
    EXPECT_EQ(d.Bytes(z), atZip) << c.what;  // the local header at the start still says ZIP
  }
  // Zip64 locator pointing far past the file.
  const auto z64 = akwtest::ReadBytes(Fixture("zip64.zip"));
  std::vector<uint8_t> z = z64;
  // The 20-byte locator stands directly before the 22-byte end record. Its field at offset 8 is
  // the position of the Zip64 end record.
  const size_t loc = z.size() - 22 - 20;
  for (int i = 0; i < 8; ++i) z[loc + 8 + i] = 0xEE;
  Detector d;
  TMemoryStream s(z.data(), z.size());
  EXPECT_EQ(d.c.LocateZipDirectory(s), 0);
}

// Records whose body after the signature is enciphered from the fixed header key state.
TEST(Detect, HeaderEncipheredEndAndCentralRecords) {
  std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("plain.zip"));
  auto encipher = [&z](size_t at, size_t n) {
    // Every record starts again from the header key state, so the two calls do not depend on each
    // other's order.
    TZipCrypto k = TZipCrypto::HeaderState();
    for (size_t i = 0; i < n; ++i) {
      uint8_t p = z[at + i];
      // The key-stream byte is taken from a copy, because k may advance only once per byte, and
      // with the plain byte. Feeding it the enciphered byte would make the keys differ from the
      // reader's from the second byte on.
      TZipCrypto probe = k;
      uint8_t ks = probe.DecryptByte(0) ^ 0;  // key-stream byte before the update
      z[at + i] = p ^ ks;
      k.UpdateKeys(p);
    }
  };
  const size_t e = z.size() - 22;
  // This must be read before the end record is enciphered below, as the field is unreadable
  // afterwards.
  const size_t cd = GetLE32(&z[e + 16]);
  // 42 is the fixed 46-byte central header less its signature, so the file name behind it stays
  // plain. For the end record it is 22 - 4 = 18. The changed second signature byte, 0x4C for 'K',
  // marks a record as enciphered.
  encipher(cd + 4, 42);
  z[cd + 1] = 0x4C;
  encipher(e + 4, 18);
  z[e + 1] = 0x4C;
  Detector d;
  ASSERT_EQ(d.Bytes(z), atZip);
  EXPECT_EQ(d.c.ArchiveStart, int64_t(cd));
  EXPECT_TRUE(d.c.FoundHeaders.Has(htCentral));
  EXPECT_EQ(GetLE32(d.c.EndRecord + 16), cd);      // deciphered copy
  EXPECT_EQ(GetLE32(d.c.CentralHeader + 42), 0u);  // first entry's local header at 0
  // The local header was left plain, and it is reached through the offset in the deciphered
  // central header.
  EXPECT_TRUE(d.c.FoundHeaders.Has(htLocal));
}

TEST(Detect, CentralHeaderFirstIsASpannedOrSplitSet) {
  std::vector<uint8_t> z = {'P', 'K', 1, 2};
  z.resize(100, 0);
  Detector removable;
  removable.drives->Type = dtRemovable;
  removable.drives->Label = "pkback# 001";
  // The label is in lower case here, and the set must still be taken as spanned.
  EXPECT_EQ(removable.Bytes(z), atZipDS);
  // The set notes htLocal although the signature at the start is that of a central header.
  EXPECT_EQ(removable.c.FoundHeaders, (THeaderTypeState{htLocal}));
  Detector fixed;
  EXPECT_EQ(fixed.Bytes(z), atZipMV);
  Detector unreadable;
  unreadable.drives->VolumeReadable = false;
  // Choosing between a spanned and a split set depends on the drive, so a volume that cannot be
  // read leaves the archive unrecognised.
  EXPECT_FALSE(IsRecognised(unreadable.Bytes(z)));
}

TEST(Detect, MissingFileAndArcTypeAssignment) {
  Detector d;
  EXPECT_EQ(d.File("/nonexistent/none.zip"), atNA);
  // A file that does not exist is not kept as the archive path. One that vanishes after it was
  // set, as below, gives atFileOpenErr instead.
  EXPECT_EQ(d.c.GetArchiveFile(), "");
  akwtest::TempDir tmp;
  std::filesystem::copy_file(Fixture("plain.zip"), tmp / "p.zip");
  ASSERT_EQ(d.File(tmp / "p.zip"), atZip);
  d.c.SetArcType(atRar);  // detection runs again whatever is assigned
  EXPECT_EQ(d.c.GetArcType(), atZip);
  std::filesystem::remove(tmp / "p.zip");
  // The assigned value equals the last detected type, yet the result is an error, so the
  // assignment cannot have been taken as the answer.
  d.c.SetArcType(atZip);
  EXPECT_EQ(d.c.GetArcType(), atFileOpenErr);
}

// An 8 GiB stream of noise that counts what is read from it.
class NoiseStream : public TArcStream {
 public:
  // The bytes depend on the position alone, so reading a place twice gives the same data. At the
  // end of the stream the count is short, then 0.
  int64_t Read(void* buf, int64_t n) override {
    auto* p = static_cast<uint8_t*>(buf);
    int64_t k = 0;
    for (; k < n && pos_ < kSize; ++k, ++pos_) p[k] = uint8_t((uint64_t(pos_) * 0x9E3779B97F4A7C15ull) >> 56);
    read_ += k;
    return k;
  }
  bool Seek(int64_t pos) override {
    if (pos < 0) return false;
    pos_ = pos;
    return true;
  }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return kSize; }
  // The cast comes before the shift because 8 << 30 does not fit in 32 bits.
  static constexpr int64_t kSize = int64_t(8) << 30;
  int64_t read_ = 0;

 private:
  int64_t pos_ = 0;
};

// Detection looks at the head, the tail and a bounded scan, never the whole file.
TEST(Detect, ReadsABoundedAmountOfAHugeFile) {
  Detector d;
  NoiseStream s;
  EXPECT_FALSE(IsRecognised(d.c.DetectArcType(s, "huge.bin")));
  EXPECT_EQ(d.c.ArchiveSize, NoiseStream::kSize);
  // The bound is 1 MiB, 1/8192 of the stream.
  EXPECT_LT(s.read_, 1 << 20);
}

TEST(Detect, OctalFieldSkipsOtherCharacters) {
  const uint8_t f[] = {' ', '0', '1', '7', 'x', '7', 0, ' '};
  // The digits 0, 1, 7, 7 give 64 + 56 + 7 = 127. If 'x' ended the number, the result would be
  // 017, which is 15.
  EXPECT_EQ(OctalField(f, 8), 0177u);
}

}  // namespace
