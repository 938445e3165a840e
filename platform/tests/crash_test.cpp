/*
 * Tests two crash-handling pieces: ReadOwnMemory, which copies as much as is readable and returns
 * the count, and the unhandled-exception filter, which signals reach as Windows exception codes.
 * The fixture puts an unreadable page right after a filled one and serves both. Death tests
 * install ReportingFilter in the child process and match the line it writes to stderr before the
 * process ends.
 */
#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kPage = 4096;

// Two pages, the second one unreadable.
class ReadableEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    region_ = static_cast<unsigned char*>(
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region_, MAP_FAILED);
    // The values repeat every 256 bytes and differ within that span, so a copy shifted by a few
    // bytes fails the memcmp.
    for (size_t i = 0; i < kPage; ++i) region_[i] = static_cast<unsigned char>(i * 13);
    ASSERT_EQ(mprotect(region_ + kPage, kPage, PROT_NONE), 0);
  }
  void TearDown() override { munmap(region_, 2 * kPage); }
  unsigned char* region_ = nullptr;
};

TEST_F(ReadableEdge, ReadOwnMemoryStopsAtTheFirstUnreadableByte) {
  std::vector<unsigned char> out(300, 0);
  EXPECT_EQ(plat::ReadOwnMemory(region_ + 100, out.data(), 300), 300u);
  EXPECT_EQ(memcmp(out.data(), region_ + 100, 300), 0);

  EXPECT_EQ(plat::ReadOwnMemory(region_ + kPage - 40, out.data(), 300), 40u);
  EXPECT_EQ(memcmp(out.data(), region_ + kPage - 40, 40), 0);

  EXPECT_EQ(plat::ReadOwnMemory(region_ + kPage, out.data(), 300), 0u);
  EXPECT_EQ(plat::ReadOwnMemory(nullptr, out.data(), 16), 0u);
}

// The filter runs inside the signal handler: it reports with write(2) on stderr, which the death
// test reads.
plat::LONG ReportingFilter(plat::EXCEPTION_POINTERS* p) {
  char line[64] = "filter code=";
  size_t n = strlen(line);
  const uint32_t code = p->ExceptionRecord->ExceptionCode;
  // Eight hex digits, highest first: for 0xC0000005, shift 28 gives c and shift 0 gives 5.
  for (int shift = 28; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(code >> shift) & 0xF];
  const char* ip =
      p->ContextRecord->Rip != 0 && p->ExceptionRecord->ExceptionAddress != nullptr ? " ip" : " no-ip";
  memcpy(line + n, ip, strlen(ip));  // NOLINT(bugprone-not-null-terminated-result): written by length
  n += strlen(ip);
  line[n++] = '\n';
  (void)!write(STDERR_FILENO, line, n);
  // Passes the exception on, so the process still dies as EXPECT_DEATH needs.
  return plat::EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(ReadableEdge, FaultReachesTheFilterAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  unsigned char* target = region_ + kPage;
  EXPECT_DEATH(
      {
        plat::SetUnhandledExceptionFilter(ReportingFilter);
        *reinterpret_cast<volatile unsigned char*>(target) = 1;
      },
      "filter code=c0000005 ip");
}

TEST(CrashFilter, SentSignalsAreMappedAndPassedOn) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        plat::SetUnhandledExceptionFilter(ReportingFilter);
        raise(SIGILL);
      },
      "filter code=c000001d");
  EXPECT_DEATH(
      {
        plat::SetUnhandledExceptionFilter(ReportingFilter);
        raise(SIGFPE);
      },
      "filter code=c0000094");
}

TEST(CrashFilter, SetReturnsThePreviousFilter) {
  // Null because the death tests set the filter only in their child processes. The second call
  // takes it out again for later tests.
  EXPECT_EQ(plat::SetUnhandledExceptionFilter(ReportingFilter), nullptr);
  EXPECT_EQ(plat::SetUnhandledExceptionFilter(nullptr), &ReportingFilter);
}

}  // namespace
