/*
 * Feeds TraceNTException hand-made exception records, lets child processes hit real faults, and
 * compares the log file, the console copy and the crash mark in the registry. The hand-made stacks
 * lie directly before an unreadable page, so the dump has a known end. In the fault cases the
 * child opens the log and dies, and the parent reads what it left behind. Record() needs a log
 * opened as version 1.2.3, because it checks and cuts off that banner.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "platform/byte_order.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "scrivener/TraceManager.h"
#include "scrivener/tests/log_files.h"
#include "testing/sandbox.h"

namespace fs = std::filesystem;

namespace {

std::string Hex(uint64_t v, int digits) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// The crash mark the next start looks for; 0 when it is not there.
uint32_t CrashMark() {
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, "Software\\Quillon\\target\\Tarnbeck", 0, plat::KEY_READ,
                         &key) != ERROR_SUCCESS)
    return 0;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  const long r = plat::RegQueryValueEx(key, "excaption", &type, data, &size);
  plat::RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != plat::REG_DWORD || size != 4) return 0;
  // Put together low byte first on any host: 01 00 00 00 gives 1. Widening comes before the shift
  // because a byte of 0x80 or more moved up by 24 would not fit an int.
  return uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
}

class CrashRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = sandbox_.Path("traceclient.txt");
    trace_ = CTraceManager::Instance();
  }
  void TearDown() override {
    CTraceManager::Destroy();
    if (region_ != nullptr) munmap(region_, 2 * kPage);
  }
  // Two pages, the second unreadable; returns the address `bytes` before the readable end.
  unsigned char* NearUnreadableEnd(size_t bytes) {
    region_ = static_cast<unsigned char*>(
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(region_, MAP_FAILED);
    // From here on, reading one byte past the first page faults, which plays the part of the end
    // of a real stack.
    EXPECT_EQ(mprotect(region_ + kPage, kPage, PROT_NONE), 0);
    memset(region_, 0xAB, kPage);
    return region_ + kPage - bytes;
  }
  // The record's text after the banner of Open.
  std::string Record() {
    const std::string all = ReadFile(log_);
    const std::string banner = "\r\n-------------Software version: 1.2.3-------------\r\n";
    EXPECT_EQ(all.compare(0, banner.size(), banner), 0);
    return all.substr(banner.size());
  }

  static constexpr size_t kPage = 4096;
  morvex::test::Sandbox sandbox_;  // also the registry the crash mark goes to
  fs::path log_;
  CTraceManager* trace_ = nullptr;
  unsigned char* region_ = nullptr;
};

TEST_F(CrashRecord, RecordsCodesAndAFrameChainUpToTheEndOfTheStack) {
  trace_->Open(morvex::test::GbkPath(log_).c_str(), 0x010203);
  // 256 readable bytes and then a page that cannot be read: the dump must stop there.
  unsigned char* base = NearUnreadableEnd(256);
  const auto b = reinterpret_cast<uint64_t>(base);
  // Frames at +0, +36 (not on a line start) and +160; the last one ends the chain.
  plat::PutLE64(base + 0, b + 36);
  // A frame starts with the address of the next one and holds its return address 8 bytes further
  // on; here the return addresses are just the 0xAB fill.
  plat::PutLE64(base + 36, b + 160);
  plat::PutLE64(base + 160, 0);

  plat::EXCEPTION_RECORD nested;
  nested.ExceptionCode = plat::EXCEPTION_ACCESS_VIOLATION;
  nested.ExceptionAddress = reinterpret_cast<void*>(0x1122334455667788ull);
  plat::EXCEPTION_RECORD outer;
  outer.ExceptionCode = 0xE06D7363;  // not in the table
  outer.ExceptionFlags = 1;
  outer.ExceptionRecord = &nested;
  outer.ExceptionAddress = reinterpret_cast<void*>(0x00007f0012345678ull);
  plat::CONTEXT context;
  context.Rbp = b;
  plat::EXCEPTION_POINTERS pointers{&outer, &context};

  testing::internal::CaptureStdout();
  // Tracing was never switched on in this test, so it also holds the rule that a crash record does
  // not depend on SetTrace or the level.
  trace_->TraceNTException(&pointers);
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string record = Record();
  EXPECT_EQ(console, record);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, std::regex(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )")));
  std::string expected =
      "-------------Software version: 1.2.3-------------\r\n"
      "\r\n\r\nException\r\n"
      "Exception    Code: 0xe06d7363\r\n"
      "Exception   Flags: 0x00000001\r\n"
      "Exception Address: 0x00007f0012345678\r\n"
      "\r\n\r\nException\r\n"
      "Exception    Code: EXCEPTION_ACCESS_VIOLATION\r\n"
      "Exception   Flags: 0x00000000\r\n"
      "Exception Address: 0x1122334455667788\r\n"
      "\r\nStack:\r\n";
  // Return address opens with '(' at frame + 8; ')' marks frame + 16, or frame + 15 when
  // frame + 16 would start the next line.
  const std::map<size_t, char> marks = {{8, '('}, {15, ')'}, {44, '('}, {52, ')'}, {168, '('}, {175, ')'}};
  // 16 lines of 16 bytes cover exactly the 256 readable ones. Frame 36 puts its marks at 44 and
  // 52, inside a line. Frame 0 would close at 16 and frame 160 at 176, both line starts, so their
  // ')' moves back to 15 and 175.
  for (size_t line = 0; line < 16; ++line) {
    expected += Hex(b + line * 16, 16) + "   ";
    for (size_t col = 0; col < 16; ++col) {
      const size_t off = line * 16 + col;
      auto mark = marks.find(off);
      expected += mark != marks.end() ? mark->second : ' ';
      expected += Hex(base[off], 2);
    }
    expected += "\r\n";
  }
  EXPECT_EQ(record.substr(m.length()), expected);
  EXPECT_EQ(CrashMark(), 1u);
}

TEST_F(CrashRecord, PartialLastLineAtTheEndOfTheStack) {
  trace_->Open(morvex::test::GbkPath(log_).c_str(), 0x010203);
  // Nothing overwrites the fill, so the saved frame link reads 0xabababababababab. The dump must
  // still show all 40 bytes: two full lines and one of 8.
  unsigned char* base = NearUnreadableEnd(40);
  plat::EXCEPTION_RECORD rec;
  rec.ExceptionCode = plat::EXCEPTION_INT_DIVIDE_BY_ZERO;
  plat::CONTEXT context;
  context.Rbp = reinterpret_cast<uint64_t>(base);
  plat::EXCEPTION_POINTERS pointers{&rec, &context};
  testing::internal::CaptureStdout();
  trace_->TraceNTException(&pointers);
  testing::internal::GetCapturedStdout();
  const std::string record = Record();
  EXPECT_NE(record.find("Exception    Code: EXCEPTION_INT_DIVIDE_BY_ZERO\r\n"), std::string::npos);
  const std::string stack = record.substr(record.find("\r\nStack:\r\n") + 10);
  // A byte takes three characters, a mark or blank and two digits, so a match of 48 characters
  // counts as 16 items and one of 24 as 8.
  const std::regex line(R"([0-9a-f]{16}   ((?:[ ()][0-9a-f]{2})+)\r\n)");
  std::vector<size_t> items;
  for (std::sregex_iterator it(stack.begin(), stack.end(), line), end; it != end; ++it)
    items.push_back((*it)[1].length() / 3);
  EXPECT_EQ(items, (std::vector<size_t>{16, 16, 8}));
}

// Without a file neither the console copy nor the crash mark may appear, so the next start is not
// told of a crash that left no record.
TEST_F(CrashRecord, NothingWithoutAnOpenFile) {
  plat::EXCEPTION_RECORD rec;
  plat::CONTEXT context;
  plat::EXCEPTION_POINTERS pointers{&rec, &context};
  testing::internal::CaptureStdout();
  trace_->TraceNTException(&pointers);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(CrashMark(), 0u);
}

TEST_F(CrashRecord, AFaultIsRecordedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");      // the child must see this test's folder
  unsigned char* target = NearUnreadableEnd(0);  // the first byte of the unreadable page
  // The child is a fork, so it inherits the mapping and the target address. The empty pattern
  // accepts whatever it prints to standard error. Nothing here calls TraceNTException: the fault
  // alone must lead to the record.
  EXPECT_DEATH(
      {
        trace_->Open(morvex::test::GbkPath(log_).c_str(), 0x010203);
        *reinterpret_cast<volatile unsigned char*>(target) = 1;
      },
      "");
  const std::string record = Record();
  EXPECT_NE(record.find("Exception    Code: EXCEPTION_ACCESS_VIOLATION\r\n"), std::string::npos) << record;
  EXPECT_TRUE(std::regex_search(record, std::regex("Exception Address: 0x[0-9a-f]{16}\r\n"))) << record;
  // The faulting function's frame: at least one line of the dump.
  EXPECT_TRUE(std::regex_search(record, std::regex("\r\nStack:\r\n[0-9a-f]{16}   [ (][0-9a-f]{2}")))
      << record;
  // Read in the parent although the child set it, so the mark must have reached storage that
  // outlives the process.
  EXPECT_EQ(CrashMark(), 1u);
}

// Deep enough to run into the guard page below the stack; the volatile buffer keeps every frame.
volatile int g_depthLimit = 1 << 30;
// A level takes at least 512 bytes, so reaching the limit of 1 << 30 would need 512 GiB; the stack
// ends long before. The volatile limit keeps the compiler from seeing that, and the addition after
// the inner call keeps the recursion from becoming a loop.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// The overflow arrives as a fault on the guard page, hence the access violation name. The ordinary
// stack has no room left for a handler then, so a record can exist only if the handler runs on a
// stack of its own.
TEST_F(CrashRecord, StackOverflowIsRecordedOnTheAlternateStack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        trace_->Open(morvex::test::GbkPath(log_).c_str(), 0x010203);
        Recurse(0);
      },
      "");
  const std::string record = Record();
  EXPECT_NE(record.find("Exception    Code: EXCEPTION_ACCESS_VIOLATION\r\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\r\nStack:\r\n"), std::string::npos);
}

}  // namespace
