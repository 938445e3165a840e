// The RAR binding against a fake library with the seven names, and its replacements when the
// library is missing.
#include <gtest/gtest.h>

#include <string>

#include "freshet/archive/akw_rar.h"
#include "testing/test_files.h"

namespace {

// Every forward slash is turned, so a folder /b/fake gives \b\fake\akwfakeunrar.dll.
std::string FakeLibrary() {
  // Windows form of the fake's path: the folder named with it is searched.
  std::string dir = AKW_FAKE_UNRAR_DIR;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return dir + "\\akwfakeunrar.dll";
}

long g_seen = 0;
// Adds up its four arguments, so one number shows both that a call came and what it carried. The
// tests set g_seen to 0 beforehand.
int Callback(unsigned msg, long user, long p1, long p2) {
  g_seen = long(msg) + user + p1 + p2;
  return 0;
}

}  // namespace

TEST(RarBinding, MissingLibraryGivesTheReplacements) {
  EXPECT_FALSE(akw::RarBind("akw-no-such-unrar.dll"));
  akw::TRarBinding& b = akw::RarBinding();
  EXPECT_FALSE(b.Loaded);
  EXPECT_EQ(b.Handle, nullptr);
  EXPECT_EQ(b.RAROpenArchive(nullptr), reinterpret_cast<akw::RarHandle>(15));
  EXPECT_EQ(b.RAROpenArchiveEx(nullptr), reinterpret_cast<akw::RarHandle>(15));
  EXPECT_EQ(b.RARCloseArchive(nullptr), 0);
  EXPECT_EQ(b.RARReadHeader(nullptr, nullptr), 12);
  EXPECT_EQ(b.RARReadHeaderEx(nullptr, nullptr), 12);
  EXPECT_EQ(b.RARProcessFile(nullptr, 0, nullptr, nullptr), 13);
  g_seen = 0;
  b.RARSetCallback(nullptr, Callback, 5);
  // Still 0, so the replacement accepted the callback without calling it.
  EXPECT_EQ(g_seen, 0);
}

TEST(RarBinding, LoadsTheSevenNamesAndReleases) {
  ASSERT_TRUE(akw::RarBind(FakeLibrary()));
  // A reference, so the checks after RarRelease see the changed binding and not a copy from
  // before.
  akw::TRarBinding& b = akw::RarBinding();
  EXPECT_TRUE(b.Loaded);
  EXPECT_NE(b.Handle, nullptr);
  akw::RarHandle h = b.RAROpenArchive(nullptr);
  EXPECT_EQ(h, reinterpret_cast<akw::RarHandle>(0x1001));
  EXPECT_EQ(b.RAROpenArchiveEx(nullptr), reinterpret_cast<akw::RarHandle>(0x1002));
  EXPECT_EQ(b.RARReadHeader(h, nullptr), 10);
  EXPECT_EQ(b.RARReadHeaderEx(h, nullptr), 10);
  EXPECT_EQ(b.RARProcessFile(h, 2, nullptr, nullptr), 102);
  g_seen = 0;
  b.RARSetCallback(h, Callback, 10);
  // 10 is the user value passed above; the other 6 come from the library's own call, for a total
  // of 16. A sum does not tell which argument held which number.
  EXPECT_EQ(g_seen, 1 + 10 + 2 + 3);
  EXPECT_EQ(b.RARCloseArchive(h), 0);
  akw::RarRelease();
  EXPECT_FALSE(b.Loaded);
  // After the release the same reference answers 13 again, as with a missing library.
  EXPECT_EQ(b.RARProcessFile(nullptr, 0, nullptr, nullptr), 13);
}
