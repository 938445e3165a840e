#include <gtest/gtest.h>

#include <string>

#include "IMCommon/Utility.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/sandbox.h"

namespace {

// Reads back a REG_DWORD; -1 as the type when the value or key is missing.
std::pair<uint32_t, uint32_t> ReadDword(plat::HKEY root, const char* key, const char* name) {
  plat::HKEY k = nullptr;
  if (plat::RegOpenKeyEx(root, key, 0, plat::KEY_READ, &k) != ERROR_SUCCESS) return {0xFFFFFFFF, 0};
  uint32_t type = 0;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  const long r = plat::RegQueryValueEx(k, name, &type, data, &size);
  plat::RegCloseKey(k);
  if (r != ERROR_SUCCESS || size != 4) return {0xFFFFFFFF, 0};
  return {type, uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                    (uint32_t{data[3]} << 24)};
}

TEST(SetRegDword, CreatesTheKeyAndStoresTheValue) {
  morvex::test::Sandbox sandbox;
  EXPECT_EQ(SetRegDword(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", "excaption", 1), 1);
  EXPECT_EQ(ReadDword(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", "excaption"),
            std::make_pair(plat::REG_DWORD, 1u));

  // Negative values keep their 32 bits; the key is found again without regard to case.
  EXPECT_EQ(SetRegDword(plat::HKEY_LOCAL_MACHINE, "software\\quillon\\TARGET\\tarnbeck", "excaption", -7),
            -7);
  EXPECT_EQ(ReadDword(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", "excaption"),
            std::make_pair(plat::REG_DWORD, 0xFFFFFFF9u));
}

TEST(SetRegDword, FailuresAndOverlongNames) {
  morvex::test::Sandbox sandbox;
  EXPECT_EQ(SetRegDword(reinterpret_cast<plat::HKEY>(uintptr_t{0x12345}), "Software\\X", "v", 3), -10);

  // A name that does not fit the 1024-character buffers stands for the root key or the default
  // value, as before.
  const std::string longKey(1024, 'k');
  EXPECT_EQ(SetRegDword(plat::HKEY_CURRENT_USER, longKey.c_str(), "atRoot", 4), 4);
  EXPECT_EQ(ReadDword(plat::HKEY_CURRENT_USER, nullptr, "atRoot").second, 4u);
  const std::string longName(1500, 'n');
  EXPECT_EQ(SetRegDword(plat::HKEY_CURRENT_USER, "Software\\Y", longName.c_str(), 5), 5);
  EXPECT_EQ(ReadDword(plat::HKEY_CURRENT_USER, "Software\\Y", nullptr).second, 5u);
}

}  // namespace
