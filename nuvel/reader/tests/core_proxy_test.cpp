// The core bridge's own logic: the OEM record's fields and the receivers of platform events.
#include "nuvel/reader/core_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace {

void Put(uint8_t (&record)[kOemRecordBytes], size_t at, const std::string& bytes) {
  std::memcpy(record + at, bytes.data(), bytes.size());
}

TEST(OemRecordTest, FieldsAtTheirOffsets) {
  uint8_t record[kOemRecordBytes] = {};
  // What lies around the fields must not leak into them.
  std::memset(record, 'x', sizeof record);
  record[6] = 0x02;
  record[7] = record[8] = 0;
  record[9] = 0x80;  // little-endian, sign bit last
  Put(record, 160, std::string("  www.example.cn \t") + '\0');
  Put(record, 360, plat::Utf8ToGbkLossy("晨星阅览 定制版 ") + '\0');
  TOemInfo info = ReadOemRecord(record);
  EXPECT_EQ(info.edition, static_cast<int32_t>(0x80000002u));
  EXPECT_EQ(info.siteAddress, "www.example.cn");
  EXPECT_EQ(info.productTitle, "晨星阅览 定制版");

  // Texts that fill their 100 bytes end there, not in the next field.
  std::memset(record + 160, 'a', 100);
  std::memset(record + 260, 'b', 100);
  std::memset(record + 360, 'c', 100);
  info = ReadOemRecord(record);
  EXPECT_EQ(info.siteAddress, std::string(100, 'a'));
  EXPECT_EQ(info.productTitle, std::string(100, 'c'));
}

TEST(OemRecordTest, NotReadyBridgeCallsNothing) {
  TCoreProxy core;
  TOemInfo info;
  info.edition = 5;
  EXPECT_FALSE(core.QueryOEMInfo(&info));
  EXPECT_EQ(info.edition, 5);
}

class Receiver : public TAbsPlamFormHandler {
 public:
  Receiver(std::string name, std::string* log) : name_(std::move(name)), log_(log) {}
  void OnPlatformEvent(int code, intptr_t data) override {
    *log_ += name_ + " " + std::to_string(code) + "/" + std::to_string(data) + ";";
    if (onEvent) onEvent();
  }
  std::function<void()> onEvent;

 private:
  std::string name_;
  std::string* log_;
};

TEST(PlatformEventTest, ReceiversInOrderWhileTheyLive) {
  std::string log;
  Receiver early("early", &log);  // before the bridge exists: never registered
  TCoreProxy core;
  SetCoreProxy(&core);
  {
    Receiver a("a", &log);
    auto b = std::make_unique<Receiver>("b", &log);
    Receiver c("c", &log);
    core.DispatchPlatformEvent(310, 7);
    EXPECT_EQ(log, "a 310/7;b 310/7;c 310/7;");
    // A receiver that closes another during the event: the closed one is not called.
    log.clear();
    a.onEvent = [&] { b.reset(); };
    core.DispatchPlatformEvent(2006, 601);
    EXPECT_EQ(log, "a 2006/601;c 2006/601;");
    // One that appears during an event hears the next one.
    log.clear();
    std::unique_ptr<Receiver> late;
    a.onEvent = [&] {
      if (!late) late = std::make_unique<Receiver>("late", &log);
    };
    core.DispatchPlatformEvent(1, 0);
    core.DispatchPlatformEvent(2, 0);
    EXPECT_EQ(log, "a 1/0;c 1/0;a 2/0;c 2/0;late 2/0;");
  }
  log.clear();
  core.DispatchPlatformEvent(3, 0);
  EXPECT_EQ(log, "");
  SetCoreProxy(nullptr);
}

}  // namespace
