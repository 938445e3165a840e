/*
 * Drives the handshake with a proxy as a state machine fed by its owner's socket events. A Connect
 * call records the target and has the owner dial the proxy; OnConnect then sends the first
 * message, and OnReceive resumes the reader for the proxy type, which picks up from the state and
 * the partial answer kept since the previous event. SetProxy has to come before Connect, because
 * dialling uses the stored host and port. A run ends in Succeed, Fail or Close, and until then
 * operation_ holds back the user's own Send and Receive calls.
 */
#include "IMCommon/AsyncProxySocketLayer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace {

// Bytes at a time the HTTP answer is read: the first receive takes 8, the rest 1 each, so
// nothing after the header is consumed.
constexpr int kHttpFirstRead = 8;

}  // namespace

// Packs three input bytes into 24 bits and emits them as four 6-bit alphabet indexes, so the
// output length is the input length rounded up to a multiple of 3, times 4 / 3. Empty input gives
// an empty string.
std::string ProxyBase64Encode(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or above from being sign-extended into the other
    // bits of v.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left over; the missing low bits stay zero and '=' fills the group to
  // four characters. For "Ma", v is 0x4D6100, the indexes are 19, 22 and 4, and the result is
  // "TWE=".
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

CAsyncProxySocketLayer::CAsyncProxySocketLayer(CAsyncProxyCallBack* owner) : owner_(owner) {}

CAsyncProxySocketLayer::~CAsyncProxySocketLayer() = default;

// Null strings are stored as empty ones. The port is converted to network order here and back in
// ConnectToProxy, so both places must change together.
void CAsyncProxySocketLayer::SetProxy(int type, const char* host, int port, const char* user,
                                      const char* password) {
  type_ = type;
  proxyHost_ = host ? host : "";
  proxyPort_ = htons(static_cast<uint16_t>(port));
  hasUser_ = user != nullptr;
  user_ = user ? user : "";
  hasPassword_ = password != nullptr;
  password_ = password ? password : "";
  // Set even without credentials, so that a proxy sees every client ask alike: SOCKS5 offers both
  // methods and HTTP sends the (empty) credentials.
  useCredentials_ = true;
}

// Drops the partly read answer only; state_ and operation_ are left alone. The SOCKS5 steps rely
// on this to start a new answer in the middle of a negotiation.
void CAsyncProxySocketLayer::Reset() {
  recvBuffer_.clear();
  recvBuffer_.shrink_to_fit();
  expected_ = 0;
  httpAnswer_.clear();
}

void CAsyncProxySocketLayer::ClearState() {
  state_ = NegotiationState::kNone;
  operation_ = Operation::kNone;
}

// Common exit for failures. Callers return right after it and touch no member, since the report
// may end the life of this object.
void CAsyncProxySocketLayer::Fail(int code, int socketError) {
  // Cleared before the report: the owner may close or replace the layer from inside it.
  awaitingAnswer_ = false;
  ClearState();
  Reset();
  if (owner_) owner_->OnProxyEvent(code, socketError);
}

// The state is cleared before the owner is told, so that data it sends from inside OnTunnelReady
// is passed on instead of being refused by Send with WSAEWOULDBLOCK.
void CAsyncProxySocketLayer::Succeed() {
  awaitingAnswer_ = false;
  Reset();
  ClearState();
  if (owner_) owner_->OnTunnelReady();
}

// Forgets the proxy host and the credentials as well, so SetProxy must be called again before a
// new Connect. The proxy type stays as it was.
void CAsyncProxySocketLayer::Close() {
  proxyHost_.clear();
  user_.clear();
  password_.clear();
  hasUser_ = hasPassword_ = false;
  Reset();
  ClearState();
  awaitingAnswer_ = false;
  if (owner_) owner_->Close();
}

bool CAsyncProxySocketLayer::ConnectToProxy() {
  if (!owner_) return false;
  // A WSAEWOULDBLOCK left over from an earlier call would otherwise make a failed connect look
  // like one under way.
  plat::WSASetLastError(0);
  int rc = owner_->Connect(proxyHost_.c_str(), ntohs(proxyPort_));
  return rc != 0 || plat::WSAGetLastError() == plat::WSAEWOULDBLOCK;
}

int CAsyncProxySocketLayer::Connect(const sockaddr* addr, int len) {
  // A name from an earlier target must go, or the HTTP request would name that host instead of the
  // new address.
  targetHost_.clear();
  if (!addr || len < static_cast<int>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
    Fail(PROXYERROR_REQUESTFAILED);
    return 0;
  }
  sockaddr_in sin;
  // Copied rather than cast, which avoids alignment and aliasing trouble with the caller's generic
  // address.
  std::memcpy(&sin, addr, sizeof sin);
  return ConnectTarget(sin);
}

// Shared end of both Connect overloads for a target whose IPv4 address is known. It leaves
// targetHost_ as the caller set it: empty, or the dotted text.
int CAsyncProxySocketLayer::ConnectTarget(const sockaddr_in& sin) {
  targetAddr_ = sin.sin_addr.s_addr;
  targetPort_ = sin.sin_port;
  ProxyLayerTrace(0, "CAsyncProxySocketLayer::Connect %s,%d", plat::Ipv4ToText(targetAddr_).c_str(),
                  targetPort_);
  // Set before dialling, because OnConnect ignores an event unless an operation is running, and
  // the owner might deliver it during the call.
  operation_ = Operation::kConnect;
  if (ConnectToProxy()) return 1;
  // Saved at once, since the trace call below could change the socket error that is to be
  // reported.
  int err = plat::WSAGetLastError();
  ProxyLayerTrace(0, "CAsyncProxySocketLayer::m_pCallBack->Connect %s,%d failed \n", proxyHost_.c_str(),
                  ntohs(proxyPort_));
  Fail(PROXYERROR_NOCONN, err);
  return 0;
}

// Tries the text as a dotted IPv4 address first and otherwise leaves the name for the proxy to
// resolve. The port is stored unconverted, as it already comes in network byte order.
int CAsyncProxySocketLayer::Connect(const char* host, unsigned port) {
  if (!host) host = "";
  uint32_t dotted = plat::inet_addr(host);
  if (dotted != plat::INADDR_NONE_VALUE) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = static_cast<uint16_t>(port);
    sin.sin_addr.s_addr = dotted;
    // The text is kept as the target name too (the HTTP request names it).
    targetHost_ = host;
    return ConnectTarget(sin);
  }
  // A SOCKS4 request has room for an IPv4 address only, so a name is refused before the proxy is
  // dialled.
  if (type_ == PROXYTYPE_SOCKS4) {
    Fail(PROXYERROR_CANTRESOLVEHOST);
    return 0;
  }
  targetPort_ = static_cast<uint16_t>(port);
  // Zero is the mark that makes the request builders send targetHost_ in place of an address.
  targetAddr_ = 0;
  targetHost_ = host;
  operation_ = Operation::kConnect;
  if (ConnectToProxy()) return 1;
  Fail(PROXYERROR_NOCONN, plat::WSAGetLastError());
  return 0;
}

// The socket's real peer is the proxy, so the target's address and port are put over the owner's
// answer. For a target given by name the address comes out as 0, because only the proxy resolves
// it.
int CAsyncProxySocketLayer::GetPeerName(sockaddr* addr, socklen_t* len) {
  if (!owner_) return plat::SOCKET_ERROR;
  int rc = owner_->GetPeerName(addr, len);
  if (rc == 0 && type_ != PROXYTYPE_NOPROXY && addr && len && *len >= sizeof(sockaddr_in) &&
      addr->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    sin.sin_addr.s_addr = targetAddr_;
    sin.sin_port = targetPort_;
    std::memcpy(addr, &sin, sizeof sin);
  }
  return rc;
}

// Refused while operation_ is set, since user bytes in the middle of the handshake would be taken
// by the proxy as part of it. The error is the usual non-blocking one, so callers simply try again
// later.
int CAsyncProxySocketLayer::Send(const void* buf, int len) {
  if (operation_ != Operation::kNone) {
    plat::WSASetLastError(plat::WSAEWOULDBLOCK);
    return plat::SOCKET_ERROR;
  }
  return owner_ ? owner_->Send(buf, len) : plat::SOCKET_ERROR;
}

// Held back like Send: reading here would take away bytes of the proxy's answer that the
// negotiation needs.
int CAsyncProxySocketLayer::Receive(void* buf, int len) {
  if (operation_ != Operation::kNone) {
    plat::WSASetLastError(plat::WSAEWOULDBLOCK);
    return plat::SOCKET_ERROR;
  }
  return owner_ ? owner_->Receive(buf, len) : plat::SOCKET_ERROR;
}

// Negotiation messages go out in a single call. A short count is a failure here, as no remainder
// is kept for a later event.
bool CAsyncProxySocketLayer::SendAll(const void* data, size_t len) {
  if (!owner_) return false;
  int rc = owner_->Send(data, static_cast<int>(len));
  return rc >= 0 && static_cast<size_t>(rc) == len;
}

// Gathers an answer across several events; expected_ counts the bytes already received. With want
// 8 and 3 bytes at hand, it stores 3, returns kReadWait, and asks for the other 5 on the next
// event. It never asks for more than want, so tunnel data behind the answer stays in the socket.
// After kReadFailed the failure has already been reported.
CAsyncProxySocketLayer::ReadResult CAsyncProxySocketLayer::ReadUpTo(size_t want) {
  if (recvBuffer_.size() < want) recvBuffer_.resize(want);
  while (expected_ < want) {
    int rc = owner_->Receive(recvBuffer_.data() + expected_, static_cast<int>(want - expected_));
    if (rc > 0) {
      expected_ += static_cast<size_t>(rc);
      continue;
    }
    // The buffer and the count survive a wait, which is why callers may simply call again with the
    // same want.
    if (rc < 0 && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
      awaitingAnswer_ = true;
      return kReadWait;
    }
    // An error, or the proxy closed the connection in mid-negotiation: no answer will come.
    Fail(PROXYERROR_REQUESTFAILED);
    return kReadFailed;
  }
  return kReadDone;
}

// Starts the handshake once the link to the proxy is up. The kNone check keeps a repeated event
// from sending the first message twice.
void CAsyncProxySocketLayer::OnConnect(int error) {
  if (type_ == PROXYTYPE_NOPROXY || operation_ != Operation::kConnect || error != 0 ||
      state_ != NegotiationState::kNone)
    return;
  StartNegotiation();
}

void CAsyncProxySocketLayer::StartNegotiation() {
  Reset();
  // Limits the name only where it will be sent in place of an address. The bound lets its length
  // fit the single SOCKS5 length byte and keeps the HTTP lines within their buffer.
  if (targetHost_.size() > kMaxFieldLength && targetAddr_ == 0) {
    Fail(PROXYERROR_REQUESTFAILED);
    return;
  }
  std::vector<uint8_t> msg;
  switch (type_) {
    case PROXYTYPE_SOCKS4:
    case PROXYTYPE_SOCKS4A: {
      // Port and address are kept in network byte order; their bytes go out as they lie.
      uint8_t portBytes[2];
      std::memcpy(portBytes, &targetPort_, 2);
      // Version 4, command 1 (connect), then port and address.
      msg = {4, 1, portBytes[0], portBytes[1]};
      if (targetAddr_ != 0) {
        uint8_t addrBytes[4];
        std::memcpy(addrBytes, &targetAddr_, 4);
        msg.insert(msg.end(), addrBytes, addrBytes + 4);
        msg.push_back(0);  // empty user id
      } else {
        // SOCKS4A marks a target name with the address 0.0.0.1. The last 0 ends an empty user id,
        // and the name follows with its own terminator.
        msg.insert(msg.end(), {0, 0, 0, 1, 0});
        msg.insert(msg.end(), targetHost_.begin(), targetHost_.end());
        msg.push_back(0);
      }
      break;
    }
    case PROXYTYPE_SOCKS5:
      // Version, number of methods, then the methods: 2 is user name and password, 0 is no
      // authentication.
      msg = useCredentials_ ? std::vector<uint8_t>{5, 2, 2, 0} : std::vector<uint8_t>{5, 1, 0};
      break;
    case PROXYTYPE_HTTP11: {
      std::string target = targetHost_;
      if (target.empty()) target = plat::Ipv4ToText(targetAddr_);
      unsigned port = ntohs(targetPort_);
      // Two names of 255 characters and two five-digit ports make 549 characters with the fixed
      // text, which fits.
      char line[600];
      std::snprintf(line, sizeof line, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n", target.c_str(), port,
                    target.c_str(), port);
      std::string request = line;
      if (useCredentials_) {
        std::string cred = ProxyBase64Encode(user_ + ":" + password_);
        request += "Authorization: Basic " + cred + "\r\nProxy-Authorization: Basic " + cred + "\r\n";
      }
      request += "\r\n";
      msg.assign(request.begin(), request.end());
      break;
    }
    default:
      // A type without a negotiation would hold the link in the negotiating state for good.
      Fail(PROXYERROR_REQUESTFAILED);
      return;
  }
  // For SOCKS4 and HTTP this is the only message, so the answer to it decides the outcome; SOCKS5
  // goes on through further states.
  SendStep(msg, NegotiationState::kGreetingSent);
}

// Clears the waiting mark first; a reader that runs out of data or a step that sends a new message
// sets it again. Outside a negotiation the event is ignored here.
void CAsyncProxySocketLayer::OnReceive(int error) {
  awaitingAnswer_ = false;
  if (type_ == PROXYTYPE_NOPROXY || operation_ == Operation::kNone || state_ == NegotiationState::kNone ||
      !owner_)
    return;
  switch (type_) {
    case PROXYTYPE_SOCKS4:
    case PROXYTYPE_SOCKS4A:
      ContinueSocks4();
      break;
    case PROXYTYPE_SOCKS5:
      ContinueSocks5();
      break;
    case PROXYTYPE_HTTP11:
      ContinueHttp();
      break;
    default:
      break;
  }
}

// The reply has 8 bytes: a zero, the result code (90 means granted), and a port and address that
// are not used.
void CAsyncProxySocketLayer::ContinueSocks4() {
  if (ReadUpTo(8) != kReadDone) return;
  if (recvBuffer_[0] != 0 || recvBuffer_[1] != 90) {
    Fail(PROXYERROR_REQUESTFAILED);
    return;
  }
  Succeed();
}

// The state advances only after the whole message is out, so a failed send never leaves the layer
// waiting for an answer.
bool CAsyncProxySocketLayer::SendStep(const std::vector<uint8_t>& msg, NegotiationState next) {
  if (!SendAll(msg.data(), msg.size())) {
    Fail(PROXYERROR_REQUESTFAILED);
    return false;
  }
  awaitingAnswer_ = true;
  state_ = next;
  return true;
}

// Sent either right after the method choice or after accepted credentials. The message is version
// 5, command 1 (connect), a reserved 0, the address type, the address and the port.
void CAsyncProxySocketLayer::SendSocks5ConnectRequest() {
  std::vector<uint8_t> msg = {5, 1, 0};
  if (targetAddr_ != 0) {
    msg.push_back(1);
    uint8_t addrBytes[4];
    std::memcpy(addrBytes, &targetAddr_, 4);
    msg.insert(msg.end(), addrBytes, addrBytes + 4);
  } else {
    msg.push_back(3);
    // The cast loses nothing, as StartNegotiation has turned away names above 255 bytes when there
    // is no address.
    msg.push_back(static_cast<uint8_t>(targetHost_.size()));
    msg.insert(msg.end(), targetHost_.begin(), targetHost_.end());
  }
  uint8_t portBytes[2];
  std::memcpy(portBytes, &targetPort_, 2);
  msg.insert(msg.end(), portBytes, portBytes + 2);
  SendStep(msg, NegotiationState::kConnectSent);
}

// Handles one answer per state. The short answers are copied out before Reset empties the buffer,
// so that the next answer starts at offset 0 with expected_ at 0.
void CAsyncProxySocketLayer::ContinueSocks5() {
  switch (state_) {
    case NegotiationState::kGreetingSent: {
      if (ReadUpTo(2) != kReadDone) return;
      uint8_t version = recvBuffer_[0], method = recvBuffer_[1];
      Reset();
      if (version != 5) {
        Fail(PROXYERROR_REQUESTFAILED);
        return;
      }
      if (method == 0) {
        SendSocks5ConnectRequest();
        return;
      }
      if (method == 2 && useCredentials_) {
        // Each field has a one-byte length: longer ones cannot be sent.
        if (user_.size() > kMaxFieldLength || password_.size() > kMaxFieldLength) {
          Fail(PROXYERROR_REQUESTFAILED);
          return;
        }
        std::vector<uint8_t> msg;
        // 1 is the version of the user name and password exchange, not the SOCKS version.
        msg.push_back(1);
        msg.push_back(static_cast<uint8_t>(user_.size()));
        msg.insert(msg.end(), user_.begin(), user_.end());
        msg.push_back(static_cast<uint8_t>(password_.size()));
        msg.insert(msg.end(), password_.begin(), password_.end());
        SendStep(msg, NegotiationState::kCredentialsSent);
        return;
      }
      Fail(PROXYERROR_AUTHTYPEUNKNOWN);
      return;
    }
    case NegotiationState::kCredentialsSent: {
      if (ReadUpTo(2) != kReadDone) return;
      uint8_t status = recvBuffer_[1];
      Reset();
      if (status != 0) {
        Fail(PROXYERROR_AUTHFAILED);
        return;
      }
      SendSocks5ConnectRequest();
      return;
    }
    case NegotiationState::kConnectSent: {
      // The reply is read in two parts, since its length is known only after 5 bytes. On a later
      // event expected_ is already 5 or more, and the size of recvBuffer_ still holds the total
      // worked out before.
      if (expected_ < 5) {
        if (ReadUpTo(5) != kReadDone) return;
        if (recvBuffer_[0] != 5 || recvBuffer_[1] != 0) {
          Fail(PROXYERROR_REQUESTFAILED);
          return;
        }
        // The bound address that closes the reply: its length follows from its type.
        switch (recvBuffer_[3]) {
          case 1:
            recvBuffer_.resize(10);
            break;
          case 3:
            // Four fixed bytes, the length byte, the name and a 2-byte port: a 9-character name
            // gives 16. IPv4 likewise takes 4 + 4 + 2 = 10 and IPv6 4 + 16 + 2 = 22.
            recvBuffer_.resize(7 + static_cast<size_t>(recvBuffer_[4]));
            break;
          case 4:
            recvBuffer_.resize(22);
            break;
          default:
            Fail(PROXYERROR_REQUESTFAILED);
            return;
        }
        awaitingAnswer_ = true;
      }
      if (ReadUpTo(recvBuffer_.size()) != kReadDone) return;
      Succeed();
      return;
    }
    default:
      Fail(PROXYERROR_REQUESTFAILED);
      return;
  }
}

// Collects the answer in httpAnswer_ and tests it after each read, so a wrong or refusing answer
// fails early. It can stop at a wait and go on with the next event.
void CAsyncProxySocketLayer::ContinueHttp() {
  static const char kPrefix[] = "HTTP/";
  char scratch[kHttpFirstRead + 1];
  for (;;) {
    int want = httpAnswer_.empty() ? kHttpFirstRead : 1;
    int rc = owner_->Receive(scratch, want);
    if (rc < 0) {
      if (plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
        awaitingAnswer_ = true;
        return;
      }
      Fail(PROXYERROR_REQUESTFAILED);
      return;
    }
    if (rc == 0) {
      // The proxy closed before its answer was complete.
      Fail(PROXYERROR_REQUESTFAILED);
      return;
    }
    httpAnswer_.append(scratch, static_cast<size_t>(rc > want ? want : rc));
    if (httpAnswer_.size() > kMaxHttpAnswer) {
      Fail(PROXYERROR_REQUESTFAILED);
      return;
    }
    // Fewer than 5 bytes may have come so far, so only those present are compared: "HTT" passes
    // for now, "SSH" fails.
    size_t cmp = httpAnswer_.size() < 5 ? httpAnswer_.size() : 5;
    if (httpAnswer_.compare(0, cmp, kPrefix, cmp) != 0) {
      Fail(PROXYERROR_REQUESTFAILED);
      return;
    }
    size_t eol = httpAnswer_.find("\r\n");
    if (eol != std::string::npos) {
      // The digit after the first space must be 2. In "HTTP/1.1 200 OK" the space is at index 8
      // and the '2' at index 9, so any 2xx status is accepted.
      size_t space = httpAnswer_.find(' ');
      if (space == std::string::npos || space > eol || space + 1 >= httpAnswer_.size() ||
          httpAnswer_[space + 1] != '2') {
        Fail(PROXYERROR_REQUESTFAILED);
        return;
      }
    }
    // An empty line ends the header. As bytes arrive singly after the first read, the test meets
    // the end exactly and what follows is left for the tunnel.
    if (httpAnswer_.size() >= 4 && httpAnswer_.compare(httpAnswer_.size() - 4, 4, "\r\n\r\n") == 0) {
      Succeed();
      return;
    }
  }
}
