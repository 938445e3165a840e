/*
 * Writes a shortcut into a sandbox's desktop folder, reads it back, changes it and has an outside
 * tool check the result. Callers name a .lnk, but the file on disk is a .desktop entry.
 */
#include "nuvel/widgets/shell_link.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "testing/test_support.h"

namespace {

TEST(ShellLinkTest, DesktopEntryRoundTripAndValidates) {
  morvex::test::Sandbox sandbox;
  std::string desktop = GetSpecialFolderPath(0x19);
  ASSERT_FALSE(desktop.empty());
  ASSERT_TRUE(plat::ForceDirectories(desktop));
  TShellLinkInfo info;
  info.Path = plat::GetProgramDir() + "Nuvel";
  info.WorkingDirectory = plat::GetProgramDir();
  info.IconLocation = plat::GetProgramDir() + "Nuvel.png";
  // The text goes in and comes back as GBK bytes, while the entry itself must hold it as UTF-8, as
  // the Comment line below shows.
  info.Description = "\xD4\xC4\xC0\xC0";  // GBK
  info.Arguments = "-x";
  std::string link = desktop + "/\xB3\xBF\xD0\xC7 3.lnk";
  ASSERT_TRUE(CreateShellLink(info, link));
  EXPECT_TRUE(plat::FileExists(desktop + "/\xB3\xBF\xD0\xC7 3.desktop"));
  TShellLinkInfo back;
  ASSERT_TRUE(OpenShellLink(link, &back, false));
  EXPECT_EQ(back.Path, info.Path);
  EXPECT_EQ(back.WorkingDirectory, info.WorkingDirectory);
  EXPECT_EQ(back.IconLocation, info.IconLocation);
  EXPECT_EQ(back.Arguments, "-x");
  EXPECT_EQ(back.Description, info.Description);
  // A desktop shows the file's name, as Windows shows a shortcut's; the description is its tip.
  const std::string entry = morvex::test::ReadWholeFile(plat::OsPath(ShellLinkFile(link)));
  // The line breaks on both sides make the whole line match, so a longer key ending in Name cannot
  // pass for it.
  EXPECT_NE(entry.find("\nName=晨星 3\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nComment=阅览\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + plat::OsPath(info.IconLocation) + "\n"), std::string::npos) << entry;
  back.Path = plat::GetProgramDir() + "Other program";
  // With true the call stores the given fields in the existing link; with false it fills them from
  // it.
  ASSERT_TRUE(OpenShellLink(link, &back, true));
  TShellLinkInfo again;
  ASSERT_TRUE(OpenShellLink(link, &again, false));
  EXPECT_EQ(again.Path, back.Path);
  std::string native;
  ASSERT_TRUE(plat::ResolveNativePath(ShellLinkFile(link), native));
  // The quotes are needed because the file name has a space. The tool must be installed, or the
  // result is not 0.
  std::string cmd = "desktop-file-validate '" + native + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_FALSE(OpenShellLink(desktop + "/missing.lnk", &again, false));
}

}  // namespace
