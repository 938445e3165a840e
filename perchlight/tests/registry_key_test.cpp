#include "perchlight/registry_key.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace rivlo {
namespace {

class RegistryKeyTest : public ::testing::Test {
 protected:
  morvex::test::Sandbox sandbox_;
};

TEST_F(RegistryKeyTest, ReadOnlyGivesNonEmptyTextsThatFit) {
  RegistryKey tree;
  ASSERT_EQ(tree.Write("option", "networklimit", "3"), 1);
  ASSERT_EQ(tree.Write("option", "empty", ""), 1);
  ASSERT_EQ(tree.Write("option", "long", "0123456789"), 1);
  plat::HKEY key;
  ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, "Software\\rivlo\\option", 0, plat::KEY_ALL_ACCESS,
                                 &key),
            ERROR_SUCCESS);
  uint32_t dword = 5;
  plat::RegSetValueEx(key, "dword", plat::REG_DWORD, reinterpret_cast<const uint8_t*>(&dword), 4);
  plat::RegSetValueEx(key, "bare", plat::REG_SZ, reinterpret_cast<const uint8_t*>("abcd"), 4);  // no NUL
  plat::RegCloseKey(key);

  struct Case {
    const char* section;
    const char* value;
    size_t size;
    int result;
    const char* text;  // what the buffer holds afterwards
  } cases[] = {
      {"option", "networklimit", 16, 1, "3"},
      {"option", "missing", 16, 0, "untouched"},
      {"nosection", "networklimit", 16, 0, "untouched"},
      {"option", "dword", 16, 0, "untouched"},
      {"option", "empty", 16, 0, "untouched"},
      {"option", "long", 10, 0, "untouched"},  // 11 bytes with its NUL
      {"option", "long", 11, 1, "0123456789"},
      {"option", "bare", 5, 1, "abcd"},
      {"option", "bare", 4, 0, "untouched"},  // no room for the NUL the caller needs
  };
  for (const Case& c : cases) {
    char buf[32] = "untouched";
    EXPECT_EQ(tree.Read(c.section, c.value, buf, c.size), c.result) << c.value << "/" << c.size;
    EXPECT_STREQ(buf, c.text) << c.value << "/" << c.size;
  }
}

TEST_F(RegistryKeyTest, BasesRootsAndSpellings) {
  RegistryKey tree;
  tree.Write("install", "installFile", "/opt/rivlo/Kindler");
  // The player control spells the key in capitals: it is the same key.
  std::string out;
  EXPECT_EQ(RegistryKey("SOFTWARE\\rivlo\\install\\").Read("", "installFile", out), 1);
  EXPECT_EQ(out, "/opt/rivlo/Kindler");
  // An empty base addresses any key of the root; a section may hold backslashes.
  RegistryKey classes(plat::HKEY_CLASSES_ROOT, "");
  EXPECT_EQ(classes.Write("rivlo\\shell\\open\\command", nullptr, "cmd"), 1);
  EXPECT_EQ(classes.Read("rivlo\\shell\\open\\command", nullptr, out), 1);
  EXPECT_EQ(out, "cmd");
  EXPECT_EQ(tree.Read("rivlo\\shell\\open\\command", nullptr, out, 16), 0);  // other root
  EXPECT_EQ(tree.WriteNumber("option", "networklimit", -1), 1);
  EXPECT_EQ(tree.Read("option", "networklimit", out), 1);
  EXPECT_EQ(out, "-1");
  // Base (15 bytes) and section meet in 520 bytes.
  std::string section;
  for (int i = 0; i < 5; ++i) section.append(99, 's').append("\\");
  EXPECT_EQ(tree.Write(section + "yyyy", "v", "x"), 1);  // 519 bytes
  EXPECT_EQ(tree.Write(section + "yyyyy", "v", "x"), 0);
}

}  // namespace
}  // namespace rivlo
