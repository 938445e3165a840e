// Dispatching arbitrary received frames: inflating, matching against pending requests (with
// cancels and server loss between them) and handing the rest to agents registered for codes and
// ranges, which read the frames they get. Runs the delivery on the calling thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IMCommon/CommFrame.h"
#include "fuzz/op_records.h"
#include "lanyard/CommConst.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/Request.h"
#include "lanyard/RequestMgr.h"
#include "platform/byte_order.h"

namespace {

class Owner : public CResponseHander {
 public:
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long) override {
    if (request == nullptr || reply == nullptr) __builtin_trap();
    uint32_t status = 0;
    reply->GetU32Attribute(COMM_CONST::RET_STATUS, status);
    std::string text;
    reply->GetStringAttribute(COMM_CONST::E164NAME, text);
    return status == 0 ? 1 : static_cast<RSPTYPE>(status);
  }
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame* request) override {
    if (request == nullptr) __builtin_trap();
  }
};

class Agent : public CDispatchAgent {
 public:
  int handle_input(const char* bytes, uint32_t length, void*) override {
    // The agent reads the frame in place, as the service libraries do.
    CCommFrame f(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)), false);
    if (f.GetFrameLen() != length) __builtin_trap();
    const unsigned char* value = nullptr;
    uint32_t n = 0;
    for (uint16_t type : {uint16_t{100}, uint16_t{104}, uint16_t{2007}}) {
      CCommFrame::Cursor c;
      while (f.NextAttributeByType(type, c, value, n)) {
        volatile unsigned char sink = n ? value[n - 1] : 0;
        (void)sink;
      }
    }
    return 0;
  }
};

struct Setup {
  Setup() {
    CFrameDispatcher& d = CFrameDispatcher::Instance();
    d.RegisterRange(300, 600, &agent);
    d.RegisterCode(2501, &agent);
    d.RegisterRange(0, 0xFFFF, &all);
  }
  Agent agent, all;
};

// The code (little-endian) and serial number (big-endian) in the first 6 bytes.
bool CodeAndSerial(const uint8_t* bytes, size_t n, uint16_t& code, uint32_t& serial) {
  if (n < 6) return false;
  code = plat::GetLE16(bytes);
  serial = plat::GetBE32(bytes + 2);
  return true;
}

}  // namespace

// Input: records of (op byte, 2-byte length, bytes). The low bits of op: 0 a received frame,
// 1 a pending request for the code and serial number of the bytes' first 6 bytes, 2 cancel the
// waited requests (with bit 2: the one of that code and serial number), 3 server loss (with bit
// 2: the owner's requests removed).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  static Owner owner;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  RSPTYPE slot = 0;
  ForEachOpRecord(data, size, [&](uint8_t op, const uint8_t* bytes, size_t n) {
    uint16_t code = 0;
    uint32_t serial = 0;
    switch (op & 3) {
      case 0: {
        std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, n));
        if (f) d.DispatchOne(*f);
        break;
      }
      case 1: {
        if (!CodeAndSerial(bytes, n, code, serial)) break;
        CRequest* r =
            CRequest::BuildRequest(new CCommFrame(static_cast<uint16_t>(code - 1), serial),
                                   static_cast<COMM_CONST::_cmd_code>(code), &owner, op, (op & 8) != 0);
        if (op & 4) r->m_nStackFlag = &slot;
        r->SendToRc();
        break;
      }
      case 2:
        // The cancel frames wait in the queue, delivered at the end; what they do then is what a
        // received frame with status 5 does.
        if ((op & 4) != 0 && CodeAndSerial(bytes, n, code, serial)) {
          CancelRequest(static_cast<COMM_CONST::_cmd_code>(code), serial);
        } else {
          CRequestMgr::Instance().CancelAll();
        }
        break;
      case 3:
        if (op & 4) {
          RemoveHandlerRequests(&owner);
        } else {
          CRequestMgr::Instance().FailAll();
        }
        break;
    }
  });
  // The cancels and the time-outs of the server loss.
  d.DeliverQueued();
  // Nothing outlives one input: no result variable on this stack stays referred to.
  WithdrawRequestWaiter(&slot, nullptr);
  CRequestMgr::Instance().Clear();
  d.Stop();
  return 0;
}
