#pragma once
// Lets a non-blocking TCP connection reach its target through a SOCKS4, SOCKS4A, SOCKS5 or
// HTTP CONNECT proxy. The layer does no socket work itself: its owner connects, sends, receives
// and closes for it, forwards its socket events to it, and hears the outcome.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// What the layer needs of the connection that owns it. Called on the owner's event thread.
class CAsyncProxyCallBack {
 public:
  virtual ~CAsyncProxyCallBack() = default;
  // Starts a connection to the proxy (port in host byte order). Non-zero when the connection is
  // made or under way; zero with the socket error set (plat::WSAGetLastError) otherwise.
  virtual int Connect(const char* host, unsigned port) = 0;
  // Plain socket send and receive: the byte count, or -1 with the socket error set.
  virtual int Send(const void* buf, int len) = 0;
  virtual int Receive(void* buf, int len) = 0;
  // The negotiation failed (a ProxyError code, and the socket error for code 1).
  virtual int OnProxyEvent(int code, int socketError) = 0;
  virtual int GetPeerName(sockaddr* addr, socklen_t* len) = 0;
  virtual void Close() = 0;
  // The tunnel to the target is open; data passes through unchanged from now on.
  virtual void OnTunnelReady() = 0;
};

enum ProxyType {
  PROXYTYPE_NOPROXY = 0,
  PROXYTYPE_SOCKS4 = 1,
  PROXYTYPE_SOCKS4A = 2,
  PROXYTYPE_SOCKS5 = 3,
  PROXYTYPE_HTTP11 = 4
};

// Codes given to CAsyncProxyCallBack::OnProxyEvent.
enum ProxyError {
  PROXYERROR_NOCONN = 1,           // cannot connect to the proxy
  PROXYERROR_REQUESTFAILED = 2,    // a send failed, the proxy refused or answered nonsense, or closed
  PROXYERROR_AUTHTYPEUNKNOWN = 4,  // no authentication method in common
  PROXYERROR_AUTHFAILED = 5,       // user name or password refused
  PROXYERROR_CANTRESOLVEHOST = 7,  // a target name with SOCKS4
};

class CAsyncProxySocketLayer {
 public:
  // Where a negotiation stands: the last message sent, whose answer is awaited next.
  enum class NegotiationState {
    kNone = 0,             // no negotiation: data passes through
    kGreetingSent = 1,     // SOCKS4 request, SOCKS5 method offer or HTTP CONNECT request
    kCredentialsSent = 2,  // SOCKS5 user name and password
    kConnectSent = 3,      // SOCKS5 connect request
  };
  // Longest user name, password or target host name a proxy message can carry.
  static constexpr size_t kMaxFieldLength = 255;
  // Longest HTTP answer header accepted before the proxy counts as broken.
  static constexpr size_t kMaxHttpAnswer = 8192;

  explicit CAsyncProxySocketLayer(CAsyncProxyCallBack* owner);
  virtual ~CAsyncProxySocketLayer();
  CAsyncProxySocketLayer(const CAsyncProxySocketLayer&) = delete;
  CAsyncProxySocketLayer& operator=(const CAsyncProxySocketLayer&) = delete;

  // Replaces earlier settings. Port in host byte order; user and password may be null.
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);

  virtual void Close();
  // Target as a socket address (IPv4) or as a host text with the port in network byte order.
  // 1 when the connection to the proxy is made or under way; 0 after reporting the failure.
  virtual int Connect(const sockaddr* addr, int len);
  virtual int Connect(const char* host, unsigned port);
  virtual int GetPeerName(sockaddr* addr, socklen_t* len);
  virtual void OnReceive(int error);
  virtual void OnConnect(int error);
  // While a connection is being set up these fail with WSAEWOULDBLOCK.
  virtual int Send(const void* buf, int len);
  virtual int Receive(void* buf, int len);

  bool IsNegotiating() const { return state_ != NegotiationState::kNone; }
  bool IsAwaitingAnswer() const { return awaitingAnswer_; }

  int GetProxyType() const { return type_; }
  NegotiationState GetNegotiationState() const { return state_; }

 private:
  enum ReadResult { kReadDone, kReadWait, kReadFailed };
  enum class Operation { kNone = 0, kConnect = 1 };
  // Receives into the buffer until it holds `want` bytes.
  ReadResult ReadUpTo(size_t want);
  bool SendAll(const void* data, size_t len);
  void Fail(int code, int socketError = 0);
  void Reset();
  void ClearState();
  void Succeed();
  void StartNegotiation();
  // Sends a negotiation message whose answer moves the negotiation on from `next`; false after
  // reporting a failed send.
  bool SendStep(const std::vector<uint8_t>& msg, NegotiationState next);
  void SendSocks5ConnectRequest();
  void ContinueSocks4();
  void ContinueSocks5();
  void ContinueHttp();
  bool ConnectToProxy();
  int ConnectTarget(const sockaddr_in& target);

  CAsyncProxyCallBack* owner_;
  bool awaitingAnswer_ = false;
  std::vector<uint8_t> recvBuffer_;
  size_t expected_ = 0;
  std::string httpAnswer_;
  NegotiationState state_ = NegotiationState::kNone;
  Operation operation_ = Operation::kNone;
  uint16_t targetPort_ = 0;  // network byte order
  uint32_t targetAddr_ = 0;  // network byte order; 0 when the target is a name
  std::string targetHost_;
  int type_ = PROXYTYPE_NOPROXY;
  std::string proxyHost_;
  uint16_t proxyPort_ = 0;  // network byte order
  bool hasUser_ = false, hasPassword_ = false;
  std::string user_, password_;
  bool useCredentials_ = false;
};

// The layer's trace lines, written to the trace log.
void ProxyLayerTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Standard base64 with '=' padding, on one line.
std::string ProxyBase64Encode(const std::string& in);
