/*
 * Carries a request from its first sending to its answer or timeout. A request owns its frame and
 * goes out first through FirstSend, which hands it to the request manager under the manager's
 * lock. The route taken is kept in reSendInfo_, from which SendOnce can repeat the sending without
 * the caller's arguments. Replies, resends and timeouts are passed on to the owner, if there is
 * one. The free functions at the end of that part wrap the manager and turn exceptions into plain
 * results. CResponse works on the answering side and finds the way back from the name and location
 * that the request carried.
 */
#include "lanyard/Request.h"

#include <cstring>
#include <new>
#include <string>

#include "lanyard/Dispatcher.h"
#include "lanyard/LayerServices.h"
#include "lanyard/RequestMgr.h"
#include "platform/clock.h"
#include "scrivener/TraceManager.h"

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

// A null frame gives a null pointer and length 0, so callers need no check of their own.
const unsigned char* Bytes(const CCommFrame* frame, uint32_t& length) {
  length = 0;
  return frame != nullptr ? frame->GetFrameBuffer(length) : nullptr;
}

}  // namespace

void tagReSendInfo::SetName(const char* text) {
  // Clearing first and copying at most one byte less than the array keeps the name terminated.
  // Longer text is cut, and null gives an empty name.
  memset(name, 0, sizeof name);
  if (text != nullptr) strncpy(name, text, sizeof name - 1);
}

CRequest::CRequest(CCommFrame* frame, COMM_CONST::_cmd_code expected, CResponseHander* owner,
                   unsigned long userData, bool oneWay)
    : frame_(frame), expected_(expected), owner_(owner), oneWay_(oneWay), userData_(userData) {}

CRequest::~CRequest() { delete frame_; }

// Takes the frame over in every case: the request deletes it later, or it is deleted here when the
// allocation fails. The caller must not free or use it after a null result.
CRequest* CRequest::BuildRequest(CCommFrame* frame, COMM_CONST::_cmd_code expected, CResponseHander* owner,
                                 unsigned long userData, bool oneWay) {
  if (frame == nullptr) return nullptr;
  auto* request = new (std::nothrow) CRequest(frame, expected, owner, userData, oneWay);
  if (request == nullptr) delete frame;
  return request;
}

void CRequest::Stamp() { lastSendTime_ = plat::GetUnixTime(); }

// Common frame of all first sends; road does the sending and records the route. The manager's lock
// is held from the sent_ check until Add, so another thread taking that lock sees the request
// either untouched or both sent and added. If road throws, Add is not reached; the exception is
// logged and the caller is not told.
template <class Road>
void CRequest::FirstSend(const char* who, Road&& road) {
  try {
    CRequestMgr& mgr = CRequestMgr::Instance();
    plat::CritSecLock guard(mgr.Lock());
    if (sent_) return;
    Stamp();
    road();
    mgr.Add(this);
  } catch (...) {
    Log()->Trace(3, "CRequest::%s failed\n", who);
  }
}

void CRequest::SendToCurrentServer() {
  uint32_t length = 0;
  const unsigned char* bytes = Bytes(frame_, length);
  if (IServerLink* link = CLayerServices::ServerLink()) link->Send(bytes, length);
  // Recorded even when there is no link, so the request is still added and a later Resend can try
  // this route.
  reSendInfo_.sendKind = tagReSendInfo::kToCurrentServer;
}

void CRequest::SendToRc() {
  FirstSend("SendToRc", [&] { SendToCurrentServer(); });
}

void CRequest::ForwardTo(unsigned long address, unsigned short port, char* name) {
  FirstSend("ForwardTo", [&] {
    // The route must be complete before SendOnce, which reads every argument from reSendInfo_.
    reSendInfo_.sendKind = tagReSendInfo::kRelayViaCurrentServer;
    reSendInfo_.addr = static_cast<uint32_t>(address);
    reSendInfo_.port = port;
    reSendInfo_.SetName(name);
    SendOnce();
  });
}

void CRequest::ForwardTo(unsigned long address, unsigned short port, char* name, unsigned long liaisonAddress,
                         unsigned short liaisonPort) {
  FirstSend("ForwardTo", [&] {
    // Differs from the shorter overload in the kind and the liaison pair, which make SendOnce
    // relay through the given server.
    reSendInfo_.sendKind = tagReSendInfo::kRelayViaLiaison;
    reSendInfo_.addr = static_cast<uint32_t>(address);
    reSendInfo_.port = port;
    reSendInfo_.SetName(name);
    reSendInfo_.liaisonAddr = static_cast<uint32_t>(liaisonAddress);
    reSendInfo_.liaisonPort = liaisonPort;
    SendOnce();
  });
}

// Attaches the sender's own name and addresses as the return address for the reply. Nothing here
// stops the request: missing system information leaves a location with an empty name, and a failed
// encoding or attribute is logged and the frame goes out without it.
void CRequest::AddSourceLocation(const char* who) {
  src_location_info location;
  ISystemInfo* info = CLayerServices::SystemInfo();
  char own[16] = {};
  if (info == nullptr || !info->GetOwnName(own)) {
    Log()->Trace(3, "%s LocalName not found\n", who);
    // A failed call may have left part of a name in the buffer.
    own[0] = '\0';
  }
  location.SetName(own);
  if (info != nullptr) {
    const ISystemInfo::Location where = info->GetLocation();
    // CResponse::Send reads these fields on the answering side: it relays to publicAddr, by way of
    // serverAddr when both its address and port are set.
    location.kind = where.natFlag;
    location.publicAddr = address_info(where.mapAddr, where.mapPort);
    location.serverAddr = address_info(where.serverAddr, where.serverPort);
  }
  std::string encoded;
  if (!location.Encode(encoded) || !frame_->AddAttribute(COMM_CONST::OPTION_SRC_LOCATION_INFO, encoded.data(),
                                                         static_cast<uint32_t>(encoded.size()))) {
    Log()->Trace(3, "%s ADD OPTION_SRC_LOCATION_INFO Failed\n", who);
  }
}

void CRequest::SendToPeerClient(const char* name, address_info& peer, liaison_address& liaison) {
  FirstSend("SendToPeerClient", [&] {
    // Must come before the bytes are fetched below, so that the location is part of what is sent.
    // A one-way request goes without it.
    if (!oneWay_) AddSourceLocation("SendToPeerClient");
    if (name == nullptr) name = "";
    uint32_t length = 0;
    const unsigned char* bytes = Bytes(frame_, length);
    ITunnelDirectory* tunnels = CLayerServices::Tunnels();
    IServerLink* link = CLayerServices::ServerLink();
    // An open tunnel to the named peer is preferred. An empty name cannot pick one and goes
    // straight to the relay.
    if (tunnels != nullptr && *name != '\0' && tunnels->SendThroughOpenTunnel(name, 0, bytes, length)) {
      // A zero liaison tells SendOnce to try the tunnel first on resends too. With a liaison
      // recorded, as below, resends go directly to the relay.
      reSendInfo_.liaisonAddr = 0;
      reSendInfo_.liaisonPort = 0;
    } else {
      reSendInfo_.liaisonAddr = liaison.addr;
      reSendInfo_.liaisonPort = liaison.port;
      if (link != nullptr) {
        if (liaison.addr != 0 && liaison.port != 0) {
          link->RelayToPeer(bytes, length, peer.addr, peer.port, name, liaison.addr, liaison.port);
        } else {
          link->RelayToPeer(bytes, length, peer.addr, peer.port, name);
        }
      }
    }
    reSendInfo_.sendKind = tagReSendInfo::kToPeer;
    reSendInfo_.addr = peer.addr;
    reSendInfo_.port = peer.port;
    reSendInfo_.SetName(name);
    // Stamped a second time, so lastSendTime_ gives the moment after the sending rather than
    // before it.
    Stamp();
  });
}

void CRequest::SendToOtherRc(address_info& server) {
  FirstSend("SendToOtherRc", [&] {
    ISystemInfo* info = CLayerServices::SystemInfo();
    // Without system information this is 0, so only a target address of 0 then counts as the
    // current server. The port plays no part in the comparison.
    const uint32_t current = info != nullptr ? info->GetLocation().serverAddr : 0;
    if (server.addr == current) {
      SendToCurrentServer();
      // Leaves only the lambda; FirstSend still adds the request to the manager. No location is
      // attached on this path.
      return;
    }
    AddSourceLocation("SendToOtherRc");
    reSendInfo_.sendKind = tagReSendInfo::kToOtherServer;
    reSendInfo_.addr = server.addr;
    reSendInfo_.port = server.port;
    SendOnce();
  });
}

// Sends one copy along the recorded route and touches neither the time stamp nor the counter. A
// kind not listed, or a missing link where one is needed, sends nothing.
void CRequest::SendOnce() {
  uint32_t length = 0;
  const unsigned char* bytes = Bytes(frame_, length);
  IServerLink* link = CLayerServices::ServerLink();
  const tagReSendInfo& r = reSendInfo_;
  switch (r.sendKind) {
    case tagReSendInfo::kRelayViaCurrentServer:
      if (link) link->RelayToPeer(bytes, length, r.addr, r.port, r.name);
      break;
    case tagReSendInfo::kRelayViaLiaison:
      if (link) link->RelayToPeer(bytes, length, r.addr, r.port, r.name, r.liaisonAddr, r.liaisonPort);
      break;
    case tagReSendInfo::kToCurrentServer:
      if (link) link->Send(bytes, length);
      break;
    case tagReSendInfo::kToPeer: {
      if (r.liaisonAddr != 0 || r.liaisonPort != 0) {
        if (link) link->RelayToPeer(bytes, length, r.addr, r.port, r.name, r.liaisonAddr, r.liaisonPort);
        break;
      }
      ITunnelDirectory* tunnels = CLayerServices::Tunnels();
      // The tunnel is tried anew on each resend, so one opened since the first send is used, and
      // one that has closed falls back to the relay.
      if (tunnels != nullptr && tunnels->SendThroughOpenTunnel(r.name, 0, bytes, length)) break;
      if (link) link->RelayToPeer(bytes, length, r.addr, r.port, r.name);
      break;
    }
    case tagReSendInfo::kToOtherServer:
      if (link == nullptr) break;
      // Only an active UDP link can address another server directly; otherwise the current server
      // relays, with an empty name because the target is not a named peer.
      if (link->IsUdpActive()) {
        link->SendTo(bytes, length, r.addr, r.port);
      } else {
        link->RelayToPeer(bytes, length, r.addr, r.port, "");
      }
      break;
    default:
      break;
  }
}

bool CRequest::Resend() {
  IServerLink* link = CLayerServices::ServerLink();
  // Refuses only when a link exists and is not on UDP. With no link at all the attempt is still
  // stamped and counted, although SendOnce has nothing to send through.
  if (link != nullptr && !link->IsUdpActive()) return false;
  // Two copies for each resend, except to another server. The counter rises by one for the pair:
  // three resends to a peer send six copies and leave resendCount_ three higher.
  const int copies = reSendInfo_.sendKind == tagReSendInfo::kToOtherServer ? 1 : 2;
  for (int i = 0; i < copies; ++i) SendOnce();
  Stamp();
  ++resendCount_;
  return true;
}

// The owner sees the frame but does not get it; the request keeps ownership.
void CRequest::OnRequestReSended() {
  if (owner_ != nullptr) owner_->OnRequestReSended(frame_);
}

// The frame is freed with the request, right after the callback.
void CRequest::OnRequestRetryTimeOut() {
  if (owner_ != nullptr) owner_->OnRequestRetryTimeOut(frame_);
}

RSPTYPE CRequest::OnResponse(const CCommFrame* reply, unsigned long userData) {
  // Without an owner the answer is -1, as no handler can judge the reply.
  return owner_ != nullptr ? owner_->HandleRsp(frame_, reply, userData) : -1;
}

plat::HANDLE CRequest::CreateWaitEvent() {
  try {
    plat::CritSecLock guard(CRequestMgr::Instance().Lock());
    // Created on first use and returned unchanged afterwards; the manager's lock keeps two callers
    // from making two events. It resets itself, so one signal releases one wait. An exception
    // gives an empty handle.
    if (!waitEvent_) waitEvent_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    return waitEvent_;
  } catch (...) {
    return plat::HANDLE();
  }
}

void CRequest::Cancel_Async() {
  try {
    if (frame_ == nullptr) return;
    // Cancels by posting a made-up reply with the expected code, the request's serial number and
    // the cancelled status, so it can be matched like a real one.
    auto* cancel = new CCommFrame(expected_, frame_->GetFrameSerial());
    cancel->AddU32Attribute(COMM_CONST::RET_STATUS, COMM_CONST::kStatusCancelled);
    CFrameDispatcher::Instance().Post(cancel);
  } catch (...) {
    Log()->Trace(3, "CRequest::Cancel_Async failed\n");
  }
}

bool CRequest::isSameSerialNumber(unsigned long serial) const {
  // Compared as 32 bits, the width of a frame's serial; higher bits of a wider unsigned long are
  // ignored. A request without a frame matches nothing.
  return frame_ != nullptr && frame_->GetFrameSerial() == static_cast<uint32_t>(serial);
}

bool CRequest::isSameSerialNumber(const CRequest* other) const {
  return other != nullptr && other->frame_ != nullptr && isSameSerialNumber(other->frame_->GetFrameSerial());
}

bool CRequest::isSameSerialNumber(const CCommFrame* frame) const {
  return frame != nullptr && isSameSerialNumber(frame->GetFrameSerial());
}

CCommFrame* GetRequestInnerFrame(CRequest* request) {
  return request != nullptr ? request->GetFrame() : nullptr;
}

unsigned long GetReqFrmID(CRequest* request) {
  CCommFrame* frame = GetRequestInnerFrame(request);
  if (frame == nullptr) {
    Log()->Trace(2, "GetReqFrmID failed GetRequestInnerFrame NULL\n");
    // The result 0 stands for a missing request or frame, so it is no usable serial number for the
    // caller.
    return 0;
  }
  return frame->GetFrameSerial();
}

CRequest* BuildARequstFrom(CRequest* request) {
  try {
    CCommFrame* frame = GetRequestInnerFrame(request);
    if (frame == nullptr) {
      Log()->Trace(2, "BuildARequstFrom failed GetRequestInnerFrame NULL\n");
      return nullptr;
    }
    // A frame of its own: the original stays pending under its serial number.
    auto* copy = new CCommFrame(*frame);
    // A new serial keeps replies to the original from matching the copy.
    copy->SetFrameSerial(static_cast<uint32_t>(GetSerialNumber()));
    // Code, owner, user data and the one-way flag are carried over, but not the route or resend
    // count. The caller still has to send the new request.
    return CRequest::BuildRequest(copy, request->GetExpectedCode(), request->GetOwner(),
                                  request->GetUserData(), request->IsOneWay());
  } catch (...) {
    return nullptr;
  }
}

int WithdrawRequestWaiter(const RSPTYPE* slot, const plat::HANDLE* waitEvent) {
  try {
    return CRequestMgr::Instance().Withdraw(slot, waitEvent);
  } catch (...) {
    // An exception and a withdrawal that found nothing both give 0.
    return 0;
  }
}

bool CancelRequest(COMM_CONST::_cmd_code expected, unsigned long serial) {
  try {
    return CRequestMgr::Instance().Cancel(static_cast<uint16_t>(expected), static_cast<uint32_t>(serial));
  } catch (...) {
    return false;
  }
}

int RemoveHandlerRequests(CResponseHander* owner) {
  try {
    return CRequestMgr::Instance().RemoveOwner(owner);
  } catch (...) {
    // Here too, 0 can mean that the removal failed with an exception.
    return 0;
  }
}

// ---- replies to peers ----

CResponse::CResponse(const CCommFrame& request, const CCommFrame& reply) : request_(request), reply_(reply) {}

// Finds the peer's name, then tries an open tunnel, then the relay described by the request's
// location. Without a name nothing is sent, even if a location was decoded.
bool CResponse::Send() {
  try {
    std::string name;
    request_.GetStringAttribute(COMM_CONST::E164NAME, name);
    src_location_info location;
    bool located = false;
    const unsigned char* value = nullptr;
    uint32_t valueLength = 0;
    if (request_.GetAttributeByType(COMM_CONST::OPTION_SRC_LOCATION_INFO, value, valueLength)) {
      located = location.Decode(value, valueLength);
      // The name attribute takes precedence; the location's name only fills in for a missing or
      // empty one.
      if (located && name.empty()) name = location.name;
    }
    // A name with a NUL inside would name another peer further down.
    if (name.find('\0') != std::string::npos) name.resize(name.find('\0'));
    if (name.empty()) {
      Log()->Trace(2, "cann't resonse because not found the srcE164Name or OPTION_SRC_LOCATION_INFO\n");
      return false;
    }
    uint32_t length = 0;
    const unsigned char* bytes = reply_.GetFrameBuffer(length);
    ITunnelDirectory* tunnels = CLayerServices::Tunnels();
    if (tunnels != nullptr && tunnels->SendThroughOpenTunnel(name.c_str(), 0, bytes, length)) return true;
    if (located) {
      IServerLink* link = CLayerServices::ServerLink();
      if (link != nullptr) {
        const address_info& to = location.publicAddr;
        if (location.serverAddr.addr != 0 && location.serverAddr.port != 0) {
          link->RelayToPeer(bytes, length, to.addr, to.port, name.c_str(), location.serverAddr.addr,
                            location.serverAddr.port);
        } else {
          link->RelayToPeer(bytes, length, to.addr, to.port, name.c_str());
        }
      }
      // True here means that a return location was known, not that the reply arrived.
      return true;
    }
    Log()->Trace(2, "cann't resonse because not found the p2p channal or OPTION_SRC_LOCATION_INFO\n");
    return false;
  } catch (...) {
    return false;
  }
}
