// Binding the core library by name: which missing names leave the bridge not ready, which
// wrappers still work then, and texts read only within the buffers the core filled.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "nuvel/reader/core_proxy.h"
#include "testing/test_files.h"

namespace {

TEST(CoreBindingTest, ReadyDependsOnWhichNameIsMissing) {
  struct Case {
    const char* module;
    bool ready;
    bool headBound;
  };
  const Case cases[] = {
      {FAKE_CORE, true, true},
      {KEELSON_LIBRARY, true, true},
      {FAKE_CORE_NO_HEAD, true, false},          // optional: ready, never called
      {FAKE_CORE_NO_SORT, false, true},          // never called by the reader, yet required
      {FAKE_CORE_NO_FREE_SOURCE, false, false},  // ends the binding there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    TCoreProxy core;
    EXPECT_EQ(core.LoadCoreLibrary(c.module), c.ready);
    EXPECT_EQ(core.Ready(), c.ready);
    EXPECT_EQ(core.Functions().GetNextPapersHead != nullptr, c.headBound);
    int paper = 0, part = 0;
    std::string file, url;
    // Without GetNextPapersHead, nothing is called and the not-ready value comes back.
    if (c.module == std::string(FAKE_CORE_NO_HEAD)) {
      EXPECT_EQ(core.GetNextPapersHead(1, &paper, &part, &file, &url), 0);
    }
  }
}

TEST(CoreBindingTest, WrappersWithoutReadyTestCheckTheirOwnEntryPoint) {
  TCoreProxy core;
  ASSERT_FALSE(core.LoadCoreLibrary(FAKE_CORE_NO_FREE_SOURCE));
  // Bound before the miss: called. After it: not bound, a safe value and no crash.
  EXPECT_TRUE(core.Initialize(1, 1));
  EXPECT_EQ(core.GetPartState(1, 1), 0);
  EXPECT_EQ(core.GetPrePaperID(1), -1);
  EXPECT_EQ(core.GetMacAddr(), "");
  std::string out;
  EXPECT_EQ(core.Encrypt("x", &out), -1);
  EXPECT_FALSE(core.GetPaperProperty(1, 2, &out));
  // Ready-tested ones give their not-ready values.
  EXPECT_EQ(core.GetPaperCount(), 0);
  EXPECT_EQ(core.GetPaperPartCount(1), -1);
  int paper = 0, part = 0;
  EXPECT_EQ(core.GetDownFile(&out, &paper, &part), 0);
}

TEST(CoreBindingTest, TextsWithoutTheirNulStopAtTheBufferEnd) {
  TCoreProxy core;
  ASSERT_TRUE(core.LoadCoreLibrary(FAKE_CORE));
  int paper = 0, part = 0, type = 0;
  std::string name, date, file, url;
  EXPECT_EQ(core.GetPaperName(0, &paper, &name, &date, &type), 1);
  EXPECT_EQ(name, std::string(256, 'n'));
  EXPECT_EQ(date, std::string(256, 'd'));
  EXPECT_EQ(core.GetDownFile(&url, &paper, &part), 1);
  EXPECT_EQ(url, std::string(1024, 'u'));
  EXPECT_EQ(core.GetNextPart(7, 1, &paper, &part, &file, &url, 1), 10);
  EXPECT_EQ(file, std::string(256, 'f'));
  EXPECT_EQ(url, std::string(1024, 'u'));
  EXPECT_EQ(core.GetCetChangeFileName(7, 1, &name), 1);
  EXPECT_EQ(name, std::string(256, 'c'));
  EXPECT_EQ(core.InsertToTop(7, 1), std::string(1024, 'u'));
  EXPECT_EQ(core.GetMacAddr(), std::string(256, 'm'));
  EXPECT_TRUE(core.GetPaperProperty(7, 2, &name));
  EXPECT_EQ(name, std::string(256, 'p'));
  EXPECT_EQ(core.GetPartState(7, 1), 10);
}

TEST(CoreBindingTest, HistoryRequestNeedsExactlyOneOfPartAndDate) {
  TCoreProxy core;
  ASSERT_TRUE(core.LoadCoreLibrary(FAKE_CORE));
  int none = -1, some = 3;
  EXPECT_THROW(core.ReqHisPaperDetail(7, &none, ""), std::invalid_argument);
  EXPECT_THROW(core.ReqHisPaperDetail(7, &some, "2026-12-12"), std::invalid_argument);
  EXPECT_EQ(core.ReqHisPaperDetail(7, &some, ""), 5);            // the core's result
  EXPECT_EQ(core.ReqHisPaperDetail(7, &none, "2026-12-12"), 1);  // a Boolean
}

}  // namespace
