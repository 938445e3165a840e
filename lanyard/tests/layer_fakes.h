/*
 * Each send through the link or an open tunnel becomes a Sent record in one shared Wire, so a
 * single list keeps the order across both. LayerScope owns the Wire and the fakes and plugs them
 * into CLayerServices, so one must be alive while a test drives the request layer. RecordingOwner
 * logs the callbacks that come back, and the two frame builders at the end supply requests and
 * replies. Wire and RecordingOwner guard their data with a mutex, but the fakes' settings, such as
 * udp and open, are plain fields.
 */
#pragma once
// Stand-ins for the server link, the tunnels and the system information, recording what the
// request layer sends through them, and a request owner that records its callbacks.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/LayerServices.h"
#include "lanyard/Request.h"
#include "lanyard/RequestMgr.h"

namespace lanyard_test {

// One send through a fake.
struct Sent {
  // Tells which fields below were filled: kSend sets only the bytes, kTunnel adds the name, and
  // only kRelayVia sets the server address and port.
  enum Road { kSend, kSendTo, kRelayCurrent, kRelayVia, kTunnel } road;
  std::vector<unsigned char> bytes;
  uint32_t addr = 0;  // SendTo target, relay peer
  uint16_t port = 0;
  std::string name;
  uint32_t serverAddr = 0;  // relay through this server (kRelayVia)
  uint16_t serverPort = 0;

  Sent(Road r, std::vector<unsigned char> b, uint32_t a = 0, uint16_t p = 0, std::string n = "",
       uint32_t sa = 0, uint16_t sp = 0)
      : road(r), bytes(std::move(b)), addr(a), port(p), name(std::move(n)), serverAddr(sa), serverPort(sp) {}

  // Parses the recorded bytes anew on each call; the caller owns the resulting frame.
  std::unique_ptr<CCommFrame> Frame() const {
    return std::unique_ptr<CCommFrame>(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  }
};

class Wire {
 public:
  void Add(Sent s) {
    std::lock_guard<std::mutex> g(m_);
    sent_.push_back(std::move(s));
  }
  // Empties the list under the same lock, so a record is handed out once and a concurrent send
  // lands either in this batch or in the next.
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> g(m_);
    return std::exchange(sent_, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return sent_.size();
  }

 private:
  std::mutex m_;
  std::vector<Sent> sent_;
};

inline std::vector<unsigned char> Copy(const unsigned char* p, uint32_t n) {
  return std::vector<unsigned char>(p, p + n);
}

class FakeLink : public IServerLink {
 public:
  explicit FakeLink(Wire& wire) : wire_(wire) {}
  int Send(const unsigned char* b, uint32_t n) override {
    wire_.Add({Sent::kSend, Copy(b, n)});
    return static_cast<int>(n);
  }
  int SendTo(const unsigned char* b, uint32_t n, uint32_t addr, uint16_t port) override {
    wire_.Add({Sent::kSendTo, Copy(b, n), addr, port});
    return static_cast<int>(n);
  }
  bool IsUdpActive() override { return udp; }
  int RelayToPeer(const unsigned char* b, uint32_t n, uint32_t pa, uint16_t pp, const char* name, uint32_t sa,
                  uint16_t sp) override {
    // A null name is stored as "", because a std::string must not be built from null; the record
    // cannot tell the two apart.
    wire_.Add({Sent::kRelayVia, Copy(b, n), pa, pp, name ? name : "", sa, sp});
    return static_cast<int>(n);
  }
  int RelayToPeer(const unsigned char* b, uint32_t n, uint32_t pa, uint16_t pp, const char* name) override {
    wire_.Add({Sent::kRelayCurrent, Copy(b, n), pa, pp, name ? name : ""});
    return static_cast<int>(n);
  }
  bool udp = true;

 private:
  Wire& wire_;
};

class FakeTunnels : public ITunnelDirectory {
 public:
  explicit FakeTunnels(Wire& wire) : wire_(wire) {}
  bool SendThroughOpenTunnel(const char* name, int kind, const unsigned char* b, uint32_t n) override {
    // Null is ruled out before the lookup, which would build a std::string from it. A refused send
    // leaves no record.
    if (kind != 0 || name == nullptr || !open.count(name)) return false;
    wire_.Add({Sent::kTunnel, Copy(b, n), 0, 0, name});
    return true;
  }
  std::set<std::string> open;

 private:
  Wire& wire_;
};

class FakeSystemInfo : public ISystemInfo {
 public:
  bool GetOwnName(char (&name)[16]) override {
    // Cuts the name to 15 characters plus the terminator. An empty own yields "" and a false
    // result.
    std::snprintf(name, sizeof name, "%s", own.c_str());
    return !own.empty();
  }
  Location GetLocation() override { return location; }
  std::string own;
  Location location;
};

// Plugs the fakes in for one test and clears the layer's state afterwards.
class LayerScope {
 public:
  LayerScope() : link(wire), tunnels(wire) {
    CLayerServices::SetServerLink(&link);
    CLayerServices::SetTunnels(&tunnels);
    CLayerServices::SetSystemInfo(&info);
  }
  ~LayerScope() {
    // The requests are dropped while the fakes are still plugged in, and the pointers are reset
    // before the members they point to are destroyed.
    CRequestMgr::Instance().Clear();
    CLayerServices::SetServerLink(nullptr);
    CLayerServices::SetTunnels(nullptr);
    CLayerServices::SetSystemInfo(nullptr);
    CLayerServices::SetReplyHook(nullptr);
  }
  // Must stay declared before link and tunnels, which hold references to it: it is built first and
  // destroyed last.
  Wire wire;
  FakeLink link;
  FakeTunnels tunnels;
  FakeSystemInfo info;
};

class RecordingOwner : public CResponseHander {
 public:
  struct Reply {
    uint32_t requestSerial;
    uint16_t code;
    uint32_t status;
    unsigned long userData;
  };
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override {
    std::lock_guard<std::recursive_mutex> g(m);
    uint32_t status = 0xFFFFFFFF;
    reply->GetU32Attribute(COMM_CONST::RET_STATUS, status);
    // Stored before onReply runs, so the hook already sees this reply; result is read after it, so
    // the hook can still choose what this call returns.
    replies.push_back({request->GetFrameSerial(), reply->GetCmdCode(), status, userData});
    if (onReply) onReply();
    return result;
  }
  void OnRequestReSended(const CCommFrame* request) override {
    std::lock_guard<std::recursive_mutex> g(m);
    ++resends;
    if (onResend) onResend(request);
  }
  void OnRequestRetryTimeOut(const CCommFrame* request) override {
    std::lock_guard<std::recursive_mutex> g(m);
    timeouts.push_back(request->GetFrameSerial());
  }
  size_t ReplyCount() {
    std::lock_guard<std::recursive_mutex> g(m);
    return replies.size();
  }

  // Recursive because the hooks run with it held and may call ReplyCount on the same thread.
  std::recursive_mutex m;
  std::vector<Reply> replies;
  int resends = 0;
  std::vector<uint32_t> timeouts;
  RSPTYPE result = 1;
  std::function<void()> onReply;
  std::function<void(const CCommFrame*)> onResend;
};

// A request frame of `code` with a fresh serial number.
inline CCommFrame* NewRequestFrame(uint16_t code, uint32_t serial) {
  // Returned as a raw pointer, so whoever receives the frame must take ownership of it.
  auto* f = new CCommFrame(code, serial);
  f->AddAttribute(COMM_CONST::E164NAME, "bob", 3);
  return f;
}

inline CCommFrame Reply(uint16_t code, uint32_t serial, uint32_t status = 0) {
  CCommFrame f(code, serial);
  f.AddU32Attribute(COMM_CONST::RET_STATUS, status);
  return f;
}

}  // namespace lanyard_test
