// The query session pool over arbitrary server input: init answers (3703 lists of servers) and
// query replies matched against the sessions' requests, between session starts, next-block
// requests, ends and ticks. Sends go nowhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "fuzz/op_records.h"
#include "lanyard/CommConst.h"
#include "lanyard/LayerServices.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/Request.h"
#include "lanyard/RequestMgr.h"
#include "scrivener/TraceManager.h"

namespace {

constexpr uint16_t kQuery = 1402;

class NullLink : public IServerLink {
 public:
  int Send(const unsigned char* b, uint32_t n) override { return Check(b, n); }
  int SendTo(const unsigned char* b, uint32_t n, uint32_t, uint16_t) override { return Check(b, n); }
  bool IsUdpActive() override { return udp; }
  int RelayToPeer(const unsigned char* b, uint32_t n, uint32_t, uint16_t, const char*, uint32_t,
                  uint16_t) override {
    return Check(b, n);
  }
  int RelayToPeer(const unsigned char* b, uint32_t n, uint32_t, uint16_t, const char*) override {
    return Check(b, n);
  }
  bool udp = true;

 private:
  // Whatever leaves is a whole frame.
  static int Check(const unsigned char* b, uint32_t n) {
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(b, n));
    if (!f) __builtin_trap();
    return static_cast<int>(n);
  }
};

class Info : public ISystemInfo {
 public:
  bool GetOwnName(char (&name)[16]) override {
    name[0] = 'f';
    name[1] = '\0';
    return true;
  }
  Location GetLocation() override {
    Location l;
    l.serverAddr = 0x0100007F;
    l.serverPort = 0x803E;
    return l;
  }
};

class Owner : public CResponseHander {
 public:
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long) override {
    if (request == nullptr || reply == nullptr) __builtin_trap();
    // Reads the results as a caller would.
    CCommFrame::Cursor c;
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    while (reply->NextAttributeByType(COMM_CONST::E164NAME, c, v, n)) {
      volatile unsigned char sink = n ? v[n - 1] : 0;
      (void)sink;
    }
    return 1;
  }
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame*) override {}
};

CRequest* Query(Owner& owner) {
  return CRequest::BuildRequest(new CCommFrame(kQuery, static_cast<uint32_t>(GetSerialNumber())),
                                static_cast<COMM_CONST::_cmd_code>(kQuery + 1), &owner, 0, false);
}

}  // namespace

// Input: records of (op byte, 2-byte length, bytes). The low 3 bits of op: 0 an init answer, 1
// a broadcast session, 2 a stepwise session whose step is the first byte, 3 a received frame
// (with bit 3 set its serial number and code become those of a request a session waits on, the
// first byte choosing which), 4 the next block, 5 an end, 6 a tick, 7 the link goes over to TCP.
// Sessions are chosen by the first byte among those started.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullLink link;
  static Info info;
  static Owner owner;
  link.udp = true;
  CLayerServices::SetServerLink(&link);
  CLayerServices::SetSystemInfo(&info);
  CMultiQuerySessionPool pool;
  CLayerServices::SetReplyHook(&pool);
  std::vector<int> ids;
  auto pick = [&](const uint8_t* b, size_t n) { return ids.empty() ? 0 : ids[(n ? b[0] : 0) % ids.size()]; };
  ForEachOpRecord(data, size, [&](uint8_t op, const uint8_t* bytes, size_t n) {
    switch (op & 7) {
      case 0: {
        std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, n));
        if (f) pool.HandInitSessionRsp(*f);
        break;
      }
      case 1: {
        const int id = pool.StartAsyncSession(Query(owner));
        if (id > 0) ids.push_back(id);
        break;
      }
      case 2: {
        const int id = pool.StartSyncSession(Query(owner), n ? static_cast<int8_t>(bytes[0]) * 300 : 10);
        if (id > 0) ids.push_back(id);
        break;
      }
      case 3: {
        std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, n));
        if (!f) break;
        if (op & 8) {
          std::vector<uint32_t> serials = pool.PendingSerials(pick(bytes + 10, n > 10 ? 1 : 0));
          if (!serials.empty()) {
            f->SetFrameSerial(serials[(n > 11 ? bytes[11] : 0) % serials.size()]);
            uint32_t len = 0;
            const unsigned char* raw = f->GetFrameBuffer(len);
            std::vector<unsigned char> b(raw, raw + len);
            b[0] = static_cast<unsigned char>((kQuery + 1) & 0xFF);
            b[1] = static_cast<unsigned char>((kQuery + 1) >> 8);
            f.reset(CCommFrame::FromBytes(b.data(), b.size()));
          }
        }
        if (f) CRequestMgr::Instance().Match(*f);
        break;
      }
      case 4:
        pool.QueryNext(pick(bytes, n));
        break;
      case 5:
        pool.EndSession(pick(bytes, n));
        break;
      case 6:
        pool.Tick();
        break;
      case 7:
        link.udp = false;
        break;
    }
  });
  for (int id : ids) pool.EndSession(id);
  if (CRequestMgr::Instance().PendingCount() != 0) __builtin_trap();
  CLayerServices::SetReplyHook(nullptr);
  return 0;
}
