/*
 * Checks how settings text becomes typed values and how those values go back to disk. Number
 * parsing and the zoom formula are tested as plain functions, while the file tests write an ini
 * file into a sandboxed program folder, load it into a settings object and compare the fields. The
 * saving tests then load the file again into a fresh object, so writer and reader must agree on
 * the format. A file has to be written before Load for its values to count; otherwise the defaults
 * are what is seen.
 */
#include "nuvel/reader/settings.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/profile.h"
#include "testing/test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // As the reader names it: the program folder's GBK text.
  std::string Ini() const { return plat::GetProgramDir() + "Morvex.ini"; }
  // The sandbox's bin folder is the program folder, so this writes the very file that Ini() names.
  void Write(const std::string& text) const { sandbox_.WriteFile("bin/Morvex.ini", text); }
  morvex::test::Sandbox sandbox_;
};

TEST(SettingsIntTest, ParsesAsTheSettingsFileWritesThem) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"20", 20},
      {"-1", -1},
      {"0x20", 32},
      {"$20", 32},
      {" 7 ", 7},
      {"abc", 99},
      {"12abc", 99},
      {"", 99},
      {"-", 99},
      {"0x", 99},
      {"2147483647", INT32_MAX},
      {"2147483648", 99},
      {"-2147483648", INT32_MIN},
      {"0xFFFFFFFF", -1},
      {"0x100000000", 99},
  };
  // The fallback 99 appears in no row as a parsed value, so 99 means the text was refused. Hex is
  // taken as a 32-bit pattern, so 0xFFFFFFFF gives -1, while decimal 2147483648 is out of range
  // and falls back.
  for (const auto& c : cases) EXPECT_EQ(ParseSettingsInt(c.text, 99), c.want) << c.text;
}

TEST_F(SettingsTest, MissingFileGivesEveryDefault) {
  TMorvexIni ini(Ini());
  ini.Load();
  std::string prog = plat::GetProgramDir();
  EXPECT_EQ(ini.skinpath, "classic");
  EXPECT_EQ(SkinFolder(), prog + "skin\\classic\\");
  EXPECT_EQ(ini.PdfFolder, prog + "pdf/");
  EXPECT_TRUE(plat::DirectoryExists(ini.PdfFolder));  // made, one level
  EXPECT_EQ(ini.FolderSize, 500);
  EXPECT_TRUE(ini.ClosePrompt);
  EXPECT_TRUE(ini.CloseMin);
  EXPECT_EQ(ini.nPdfSize, 24);
  EXPECT_EQ(ini.nPdfLevel, 128);
  TProxyIni proxy;
  // 7 is set by hand so that a Load that wrote a default over it would show.
  proxy.ProxyPort = 7;
  proxy.Load(Ini());
  EXPECT_EQ(proxy.ProxyPort, 7);  // a missing file leaves the fields alone
}

TEST_F(SettingsTest, ValuesAsWritten) {
  struct Case {
    const char* line;  // under [UserConfig]
    int32_t folderSize;
    int32_t usedQuota;
  } cases[] = {
      {"FolderSize=20", 20, 50},    {"FolderSize=-1", -1, 50},       {"FolderSize=0x20", 32, 50},
      {"FolderSize=abc", 500, 500}, {" FolderSize = 900", 900, 900}, {"Other=1", 500, 500},
      {"FolderSize=50", 50, 50},    {"FolderSize=10", 10, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(std::string("[UserConfig]\r\n") + c.line + "\r\nPdfFolder=   \r\nCloseMin=0\r\n");
    TMorvexIni ini(Ini());
    ini.Load();
    EXPECT_EQ(ini.FolderSize, c.folderSize);
    // The quota in use has a floor of 50: -1, 10, 20 and 32 all give 50, while 500 and 900 pass
    // unchanged. The stored FolderSize itself is not raised.
    EXPECT_EQ(UsedQuotaMB(ini.FolderSize), c.usedQuota);
    EXPECT_EQ(ini.PdfFolder, plat::GetProgramDir() + "pdf/");  // blanks only
    EXPECT_FALSE(ini.CloseMin);
    EXPECT_TRUE(ini.ClosePrompt);
  }
}

TEST_F(SettingsTest, SaveWritesEveryFieldAndTheSkinAtTheFirstShutdown) {
  Write("[UserConfig]\r\nFolderSize=20\r\n[CFGSYSTEM]\r\nTRACELEVEL=2\r\n");
  TMorvexIni ini(Ini());
  ini.Load();
  ini.CloseMin = false;
  ini.Save();
  const std::string f = Ini();
  EXPECT_EQ(plat::GetPrivateProfileString("skin", "skinpath", "", f), "classic");
  EXPECT_EQ(plat::GetPrivateProfileString("UserConfig", "FolderSize", "", f), "20");  // stored as it was
  EXPECT_EQ(plat::GetPrivateProfileString("UserConfig", "CloseMin", "", f), "0");
  EXPECT_EQ(plat::GetPrivateProfileString("CFGSYSTEM", "TRACELEVEL", "", f), "2");  // others untouched
  // The page folder as the platform writes it, from the first shutdown on.
  EXPECT_EQ(plat::GetPrivateProfileString("UserConfig", "PdfFolder", "", f), plat::GetProgramDir() + "pdf/");
  TMorvexIni again(f);
  again.Load();
  EXPECT_FALSE(again.CloseMin);
  EXPECT_EQ(again.nPdfLevel, 128);
}

TEST_F(SettingsTest, ProxyRoundTrip) {
  // Only the type is given, so the other fields checked below must come from Load's defaults.
  Write("[IPConfig]\r\nProxyType=3\r\n");
  TProxyIni p;
  p.Load(Ini());
  EXPECT_EQ(p.ProxyType, 3);
  EXPECT_EQ(p.ProxyServer, "127.0.0.1");
  EXPECT_EQ(p.ProxyUserName, "anonymous");
  EXPECT_EQ(p.ProxyPsw, "none");
  p.ProxyServer = "10.0.0.2";
  p.ProxyPort = 3128;
  ASSERT_TRUE(p.Save(Ini()));
  TProxyIni q;
  q.Load(Ini());
  EXPECT_EQ(q.ProxyServer, "10.0.0.2");
  EXPECT_EQ(q.ProxyPort, 3128);
}

TEST(ZoomTest, LargestZoomFromScale) {
  // The results follow scale * 1000 - 499, so 3 gives 2501. A scale of 0, or one too large for the
  // arithmetic, gives the same result as 3.
  EXPECT_EQ(LargestZoomFromScale(3), 2501);
  EXPECT_EQ(LargestZoomFromScale(1), 501);
  EXPECT_EQ(LargestZoomFromScale(10), 9501);
  EXPECT_EQ(LargestZoomFromScale(0), 2501);
  EXPECT_EQ(LargestZoomFromScale(INT32_MAX), 2501);  // would overflow
}

}  // namespace
