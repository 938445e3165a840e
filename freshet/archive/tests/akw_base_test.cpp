// The component frame: error reporting and cancel, progress, output names, the read and
// write callbacks, the extraction frame around ExtractIt and the CRC verdict.
#include "freshet/archive/akw_base.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "freshet/archive/akw_zipcrypto.h"
#include "freshet/archive/tests/akw_test_util.h"

using namespace akw;
using akwtest::Fixture;

namespace {

// The defaulted comparison lets a test match a whole report at once, with file, extension, volume
// and code.
struct Err {
  std::string file, ext, vol;
  int code;
  bool operator==(const Err&) const = default;
};

// Records errors and calls in the order they occur, and lets a test supply the work done inside
// ExtractIt through body. The error handler captures this, so an instance must stay where it was
// constructed.
struct Component : TUnBase {
  std::vector<Err> errors;
  std::vector<std::string> log;
  std::function<void()> body;
  Component() {
    OnError = [this](TZipCommon*, const std::string& f, const std::string& x, const std::string& v, int c) {
      errors.push_back({f, x, v, c});
      log.push_back("error " + std::to_string(c));
    };
  }
  void ExtractIt() override {
    log.push_back("extract");
    if (body) body();
  }
};

TEST(Frame, ErrorTextsAndCancelOverridesTheCode) {
  EXPECT_STREQ(AkwErrorText(errBadLocalOffset), "Bad offset to local header");
  EXPECT_STREQ(AkwErrorText(errNotAccessible), "is not accessible");
  EXPECT_STREQ(AkwErrorText(errInvalidPassword), "Invalid password");
  EXPECT_STREQ(AkwErrorText(12345), "");

  Component c;
  c.ReportError("f", "x", "v", errOpenFile);
  c.SetCancel(true);  // setting Cancel reports 25443 itself
  c.ReportError("f", "x", "v", errCrcCheck);
  // Three reports from two explicit calls: the middle one comes from SetCancel. The last keeps its
  // own names but carries the cancel code in place of errCrcCheck.
  ASSERT_EQ(c.errors.size(), 3u);
  EXPECT_EQ(c.errors[0], (Err{"f", "x", "v", errOpenFile}));
  EXPECT_EQ(c.errors[1].code, errUserCanceled);
  EXPECT_EQ(c.errors[2], (Err{"f", "x", "v", errUserCanceled}));
}

TEST(Frame, RaisedErrorsUnlessTheHandlerCancels) {
  Component c;
  try {
    c.RaiseArchiveError("a", "", "v", errBadBlock);
    FAIL() << "not raised";
  } catch (const E_RAISE& e) {
    EXPECT_EQ(e.Code(), errBadBlock);
    EXPECT_STREQ(e.what(), "Bad block");
  }
  // Replaces the recording handler. When the handler cancels, RaiseArchiveError returns to its
  // caller, so code after such a call can still run.
  c.OnError = [&c](TZipCommon*, const std::string&, const std::string&, const std::string&, int) {
    c.SetCancel(true);
  };
  EXPECT_NO_THROW(c.RaiseArchiveError("a", "", "v", errBadBlock));
}

TEST(Frame, PercentRoundsHalfToEven) {
  // The ties are 0.5 to 0, 1.5 to 2, 12.5 to 12 and 37.5 to 38. A total of 0 gives 0 instead of
  // dividing by it, 20 of 10 stops at 100, and the last case would overflow 64 bits if done were
  // simply multiplied by 100.
  struct Case {
    uint64_t total, done;
    int pct;
  } cases[] = {{0, 5, 0},  {3, 1, 33}, {3, 2, 67},    {200, 1, 0}, {200, 3, 2},
               {8, 1, 12}, {8, 3, 38}, {10, 20, 100}, {1, 1, 100}, {UINT64_MAX, UINT64_MAX / 2, 50}};
  for (const Case& c : cases) EXPECT_EQ(Percent(c.total, c.done), c.pct) << c.total << " " << c.done;
}

TEST(Frame, ProgressPumpsMessagesAndSwallowsHandlerExceptions) {
  Component c;
  std::vector<std::string> seen;
  c.ProcessMessages = [&] { seen.push_back("pump"); };
  c.OnProgress = [&](TZipCommon*, uint8_t byFile, uint8_t byArchive) {
    seen.push_back(std::to_string(byFile) + "/" + std::to_string(byArchive));
    throw std::runtime_error("handler");
  };
  // With 750 of 1000 bytes still to do, 250 are done, which is the 25 percent for the archive; 100
  // of 200 is the 50 for the file.
  c.BytesToDo = 750;
  EXPECT_NO_THROW(c.ReportProgress(1000, 200, 100));
  EXPECT_EQ(seen, (std::vector<std::string>{"pump", "50/25"}));
  c.OnProgress = nullptr;
  c.ReportProgress(1000, 200, 100);  // messages are pumped without a handler too
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Frame, PlainPropertiesDefaultsAndSetters) {
  Component c;
  EXPECT_EQ(c.GetArcType(), atNA);
  EXPECT_EQ(c.OverwriteMode, omOverwrite);
  EXPECT_EQ(c.PasswordAttempts, 3);
  EXPECT_TRUE(c.RecurseDirs && c.RestoreFileAttr && c.TranslateOemChar && c.UseStoredDirs);
  EXPECT_FALSE(c.ConfirmOverwrites || c.CreateStoredDirs);
  EXPECT_EQ(c.GetZipCmntBufSize(), 0);
  // Sizes are clamped to 2000..32767, although the untouched default is 0.
  c.SetZipCmntBufSize(100);
  EXPECT_EQ(c.GetZipCmntBufSize(), 2000);
  c.SetZipCmntBufSize(40000);
  EXPECT_EQ(c.GetZipCmntBufSize(), 32767);
  c.SetExtractDir("out/sub");
  EXPECT_EQ(c.GetExtractDir(), "out\\sub\\");
  c.SetExtractDir("");
  EXPECT_EQ(c.GetExtractDir(), "");
  c.SetArchiveFile(akwtest::Text(Fixture("plain.zip")));
  // An empty folder now falls back to the archive's own folder, whereas the same call above,
  // before an archive was named, gave an empty string.
  c.SetExtractDir("");
  std::string dir = Fixture("");
  std::replace(dir.begin(), dir.end(), '/', '\\');
  EXPECT_EQ(c.GetExtractDir(), dir);
}

TEST(Frame, OutputNames) {
  // Drive prefixes and ".." parts are dropped, not resolved: "a/../../b.txt" keeps its "a" and
  // becomes \out\a\b.txt. Without stored folders only the last part of the name remains.
  struct Case {
    const char* stored;
    bool useDirs;
    const char* out;
  } cases[] = {
      {"a.txt", true, "\\out\\a.txt"},
      {"dir/b.txt", true, "\\out\\dir\\b.txt"},
      {"C:\\x\\y.txt", true, "\\out\\x\\y.txt"},
      {"C:\\x\\y.txt", false, "\\out\\y.txt"},
      {"C:y.txt", true, "\\out\\y.txt"},
      {"\\abs\\f.txt", true, "\\out\\abs\\f.txt"},
      {"dir\\", true, "\\out\\dir\\"},
      // Stored names never climb out of the extraction folder.
      {"..\\..\\etc\\passwd", true, "\\out\\etc\\passwd"},
      {"a/../../b.txt", true, "\\out\\a\\b.txt"},
      {"\\\\..\\x", true, "\\out\\x"},
      {"..", true, "\\out\\"},
      {"..", false, "\\out\\"},
  };
  for (const Case& k : cases) {
    Component c;
    c.SetExtractDir("\\out");
    c.UseStoredDirs = k.useDirs;
    EXPECT_EQ(c.BuildOutputName(k.stored), k.out) << k.stored;
  }
  Component rel;
  rel.SetExtractDir("rel");
  // A relative folder still gets the leading separator: callers join it to a drive or root.
  EXPECT_EQ(rel.BuildOutputName("a.txt"), "\\rel\\a.txt");
}

TEST(Frame, ReadBlockDeciphersAndKeepsTheCrc) {
  const std::string plain = "The quick brown fox";
  std::vector<uint8_t> enc(plain.begin(), plain.end());
  {  // encipher with the traditional cipher keyed by "pw"
    TZipCrypto k;
    k.InitKeys("pw");
    for (auto& b : enc) {
      // Deciphering a 0 returns the bare key-stream byte. It is done on a copy because DecryptByte
      // also advances the keys, and here it would do so with the wrong plain byte; k itself is
      // advanced with the true one below.
      TZipCrypto probe = k;
      const uint8_t ks = probe.DecryptByte(0);
      const uint8_t p = b;
      b = p ^ ks;
      k.UpdateKeys(p);
    }
  }
  Component c;
  c.ArchiveStream = std::make_unique<TMemoryStream>(enc.data(), enc.size());
  TZipCrypto dec;
  dec.InitKeys("pw");
  uint8_t buf[64];
  // The 19 bytes arrive as 7 and then 12, so both the cipher's keys and RunningCrc must carry on
  // from one call to the next. The second call asks for 64 and gets just what is left.
  int64_t n = c.ReadBlock(buf, 7, &dec, true);
  n += c.ReadBlock(buf + n, 64, &dec, true);
  ASSERT_EQ(n, int64_t(plain.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), plain);
  EXPECT_EQ(c.RunningCrc, crc32(0, reinterpret_cast<const Bytef*>(plain.data()), uInt(plain.size())));
  EXPECT_EQ(c.ReadBlock(buf, 64, &dec, true), 0);
}

TEST(Frame, WriteBlockOnAFullDiskAndWithoutOutput) {
  Component c;
  c.SetArchiveFile(akwtest::Text(Fixture("plain.zip")));
  c.OutputName = "\\out\\a.txt";
  c.FilesWritten = 3;
  uint8_t data[100] = {1, 2, 3};
  ASSERT_TRUE(std::filesystem::exists("/dev/full"));
  // On Linux this device opens normally but fails every write with "no space left", which gives a
  // full disk without filling one.
  c.Output = TOutFile::Create("/dev/full");
  ASSERT_TRUE(c.Output);
  try {
    c.WriteBlock(data, sizeof data, nullptr);
    FAIL() << "disk full not raised";
  } catch (const E_RAISE& e) {
    EXPECT_EQ(e.Code(), errDiskFull);
  }
  EXPECT_EQ(c.FilesWritten, 0);
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0], (Err{c.GetArchiveFile(), "\\out\\a.txt", "0", errDiskFull}));

  // Without an output file WriteBlock reports errWriteFile and returns 0 instead of raising, and
  // takes the current file off the count.
  c.Output.reset();
  c.FilesWritten = 1;
  EXPECT_EQ(c.WriteBlock(data, sizeof data, nullptr), 0);
  EXPECT_EQ(c.FilesWritten, 0);
  c.WriteBlock(data, sizeof data, nullptr);
  EXPECT_EQ(c.FilesWritten, 0);  // not below 0
  EXPECT_EQ(c.errors.back().code, errWriteFile);

  akwtest::TempDir tmp;
  c.Output = TOutFile::Create(akwtest::Text(tmp / "o.bin"));
  // WriteBlock adds to the running value, so it must start at 0 to equal the CRC of this one
  // block.
  c.RunningCrc = 0;
  EXPECT_EQ(c.WriteBlock(data, sizeof data, nullptr), 100);
  EXPECT_EQ(c.RunningCrc, crc32(0, data, 100));
}

TEST(Frame, ExtractFrameOrderAndRecovery) {
  akwtest::TempDir tmp;
  std::filesystem::copy_file(Fixture("plain.zip"), tmp / "p.zip");
  Component c;
  c.SetArchiveFile(akwtest::Text(tmp / "p.zip"));
  const std::string archive = c.GetArchiveFile();
  c.OnActivate = [&](TZipCommon*) { c.log.push_back("activate"); };
  c.OnDeactivate = [&](TZipCommon*) { c.log.push_back("deactivate"); };
  c.OnElapsedTime = [&](TZipCommon*, float s) {
    EXPECT_GE(s, 0.0f);
    c.log.push_back("elapsed");
  };
  c.SetCancel(true);
  // SetCancel has just logged its own error, which would otherwise stand before "activate" in the
  // expected order.
  c.log.clear();
  c.errors.clear();
  c.body = [&] {
    EXPECT_FALSE(c.GetCancel());  // reset by Extract
    EXPECT_TRUE(c.ArchiveStream);
    EXPECT_EQ(c.CurrentVolume, -1);
    c.FilesWritten = 2;
    c.SetArchiveFile("");  // extraction may re-detect; the path is put back
    throw std::runtime_error("decoder failure");
  };
  // The exception from the body does not leave Extract. The count reached before it is still
  // returned, and the elapsed-time and deactivate handlers still run.
  EXPECT_EQ(c.Extract(), 2);
  EXPECT_EQ(c.log, (std::vector<std::string>{"activate", "extract", "elapsed", "deactivate"}));
  EXPECT_EQ(c.GetArchiveFile(), archive);
  EXPECT_FALSE(c.ArchiveStream);

  // Without an archive name the missing file is reported and ExtractIt is not reached, so the log
  // holds the error alone.
  Component none;
  EXPECT_EQ(none.Extract(), 0);
  EXPECT_EQ(none.errors, (std::vector<Err>{{"", "", "", errFileNotFound}}));
  EXPECT_EQ(none.log, (std::vector<std::string>{"error 25192"}));
}

TEST(Frame, CrcVerdict) {
  Component c;
  c.OutputName = "o";
  std::vector<bool> ends;
  EXPECT_TRUE(c.CheckCrc(0x1234, 0x1234));
  EXPECT_TRUE(c.CheckCrc(0x1234, ~0x1234u));
  EXPECT_FALSE(c.CheckCrc(0x1234, 0x1235));
  EXPECT_EQ(c.errors.back().code, errCrcCheck);
  c.OnEnd = [&](TZipCommon*, const std::string& n, bool pass) {
    EXPECT_EQ(n, "o");
    ends.push_back(pass);
  };
  c.errors.clear();
  EXPECT_FALSE(c.CheckCrc(1, 2));
  EXPECT_TRUE(c.errors.empty());  // OnEnd takes the verdict instead of an error
  // After a cancel even equal CRCs fail, and OnEnd is told so. The first three checks ran before
  // OnEnd was set, which leaves two entries in ends.
  c.SetCancel(true);
  EXPECT_FALSE(c.CheckCrc(7, 7));
  EXPECT_EQ(ends, (std::vector<bool>{false, false}));
}

}  // namespace
