#include "nuvel/reader/adver_core.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AdverCore, WithoutTheLibraryEveryCallFails) {
  TAdverCore core("NoSuchAdverLibrary.dll");
  EXPECT_FALSE(core.Loaded());
  const uint8_t record[60] = {};
  core.QueryAdvers(-2, -2);
  EXPECT_EQ(core.UpdateAdver(record, sizeof record), -1);
  EXPECT_EQ(core.DelAdver(5), -1);
}

TEST(AdverCore, ForwardsToTheAdvertisingClient) {
  TAdverCore core;
  ASSERT_TRUE(core.Loaded());
  // Not logged in: the client refuses at once rather than waiting for an answer.
  const std::vector<uint8_t> record(60);
  EXPECT_EQ(core.UpdateAdver(record.data(), record.size()), -1);
  EXPECT_EQ(core.DelAdver(5), -1);
  // Over one record's size: refused before the client sees it.
  const std::vector<uint8_t> tooLong(1025);
  EXPECT_EQ(core.UpdateAdver(tooLong.data(), tooLong.size()), -1);
}
