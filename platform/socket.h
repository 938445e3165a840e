#pragma once
// Sockets with the Winsock behaviour the system relies on, over POSIX sockets:
//  - errors come back as WSA codes from WSAGetLastError (10035 for would-block and for a
//    non-blocking connect in progress);
//  - every send is made with MSG_NOSIGNAL, so a closed peer never raises SIGPIPE;
//  - SO_ERROR reads back as a WSA code, and ConnectResult tells whether a connect that became
//    writable really succeeded (on Linux a failed connect is writable too);
//  - select takes Winsock-style sets of at most 64 sockets and waits with poll, so descriptor
//    numbers above FD_SETSIZE are fine;
//  - names are resolved through a resolver that tests replace.
// Sockets are plain descriptors, but each one made here carries an identity that changes when
// it is closed, so a holder can tell its socket from a later one that reuses the number.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/export.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace plat {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
using u_long = unsigned long;

// Winsock error codes (the subset the system meets).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The calling thread's last socket error (a WSA code; 0 after success where Winsock clears it).
PLATFORM_API int WSAGetLastError();
PLATFORM_API void WSASetLastError(int err);
// The WSA code for a POSIX errno value (0 stays 0; a value without a WSA twin gives WSAEINVAL).
PLATFORM_API int WsaErrorFromErrno(int err);

// ---- making, naming, closing ----
PLATFORM_API SOCKET socket(int af, int type, int protocol);
PLATFORM_API SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* addrLen);
PLATFORM_API int bind(SOCKET s, const sockaddr* addr, socklen_t len);
PLATFORM_API int listen(SOCKET s, int backlog);
PLATFORM_API int closesocket(SOCKET s);
PLATFORM_API int shutdown(SOCKET s, int how);
PLATFORM_API int getsockname(SOCKET s, sockaddr* addr, socklen_t* len);
PLATFORM_API int getpeername(SOCKET s, sockaddr* addr, socklen_t* len);

// Identity of a socket made by this layer: non-zero and never reused within the process while
// the socket is open; 0 for a closed descriptor or one not made here.
PLATFORM_API uint64_t SocketIdentity(SOCKET s);

// ---- options and modes ----
// FIONBIO with a non-zero value makes the socket non-blocking; FIONREAD gives the bytes ready.
// Both the Winsock values below and the local FIONBIO / FIONREAD are accepted.
inline constexpr long FIONBIO_CMD = 0x8004667E;
inline constexpr long FIONREAD_CMD = 0x4004667F;
PLATFORM_API int ioctlsocket(SOCKET s, long cmd, u_long* arg);
// SO_ERROR reads back as a WSA code.
PLATFORM_API int setsockopt(SOCKET s, int level, int name, const void* value, socklen_t len);
PLATFORM_API int getsockopt(SOCKET s, int level, int name, void* value, socklen_t* len);

// ---- connecting and data ----
// A non-blocking connect that has not finished fails with WSAEWOULDBLOCK, as Winsock's does.
PLATFORM_API int connect(SOCKET s, const sockaddr* addr, socklen_t len);
// Once a connecting socket is writable: 0 when the connection stands, else the WSA code of the
// failure (read from SO_ERROR; also set as the last error).
PLATFORM_API int ConnectResult(SOCKET s);
PLATFORM_API int send(SOCKET s, const void* buf, int len, int flags);
PLATFORM_API int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, socklen_t toLen);
PLATFORM_API int recv(SOCKET s, void* buf, int len, int flags);
PLATFORM_API int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, socklen_t* fromLen);

// ---- readiness ----
// A Winsock-style socket set: a count and at most 64 sockets, in the order they were added.
inline constexpr unsigned kFdSetSize = 64;
struct FdSet {
  unsigned fd_count = 0;
  SOCKET fd_array[kFdSetSize] = {};
};
inline void FdZero(FdSet* set) { set->fd_count = 0; }
// Adds a socket once; a full set ignores further sockets, as Winsock's FD_SET does.
PLATFORM_API void FdSetAdd(SOCKET s, FdSet* set);
PLATFORM_API void FdClear(SOCKET s, FdSet* set);
PLATFORM_API bool FdIsSet(SOCKET s, const FdSet* set);

// Waits until a socket of the sets is ready or the time-out passes (null: no limit) and leaves
// in each set only the ready sockets. Returns how many sockets are ready (a socket counts once
// per set), 0 on time-out, SOCKET_ERROR with WSAENOTSOCK when a socket of the sets is closed and
// WSAEINVAL when all sets are empty. `nfds` is ignored, as in Winsock. A readable socket
// includes one whose peer closed or that has an error; a writable one includes a connect that
// failed (see ConnectResult). The time-out is measured on the process clock, so under the
// virtual clock it passes when the test moves time (and counts as a timed wait meanwhile).
PLATFORM_API int select(int nfds, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const timeval* timeout);

// ---- addresses and names ----
inline constexpr uint32_t INADDR_NONE_VALUE = 0xFFFFFFFFu;
// Dotted IPv4 text to an address in network byte order; INADDR_NONE_VALUE when the text is not
// exactly four decimal parts of 0-255.
PLATFORM_API uint32_t inet_addr(const char* text);
// Address in network byte order to dotted text (a per-thread buffer, as Winsock's).
PLATFORM_API const char* inet_ntoa(in_addr addr);
PLATFORM_API std::string Ipv4ToText(uint32_t networkOrderAddr);

// Resolves a host name to its first IPv4 address (network byte order). A dotted text is taken
// as it stands. Returns 0, or WSAHOST_NOT_FOUND / WSATRY_AGAIN / WSANO_DATA (also set as the
// last error).
PLATFORM_API int ResolveIpv4(const char* host, uint32_t* networkOrderAddr);

// Every IPv4 address of a host name, in the resolver's order, without repeats (a dotted text,
// or a name answered by a test's resolver, has one). Returns 0 or a WSA error code as above.
PLATFORM_API int ResolveIpv4All(const char* host, std::vector<uint32_t>* networkOrderAddrs);

// The resolver behind ResolveIpv4 for names that are not dotted text. Tests install one so that
// no name is ever looked up outside this machine; an empty function restores the system's.
// The function returns 0 and the address, or a WSA error code.
using Resolver = std::function<int(const std::string& host, uint32_t* networkOrderAddr)>;
PLATFORM_API void SetResolver(Resolver resolver);

PLATFORM_API int gethostname(char* name, int len);

// ---- network events ----
// Which events a socket reports. A reported event is not reported again until the call that
// re-enables it: FD_READ after a receive (at once when data is still waiting), FD_ACCEPT after
// an accept, FD_WRITE once the send buffer has room again after a send would have blocked.
// FD_CONNECT comes once when a non-blocking connect ends (its error code says how), followed by
// FD_WRITE when it succeeded; FD_CLOSE once when the peer closed or reset the connection.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
  long lNetworkEvents = 0;
  int iErrorCode[FD_MAX_EVENTS] = {};
};

using WSAEVENT = HANDLE;
inline constexpr DWORD WSA_WAIT_EVENT_0 = WAIT_OBJECT_0;
inline constexpr DWORD WSA_WAIT_TIMEOUT = WAIT_TIMEOUT;
inline constexpr DWORD WSA_WAIT_FAILED = WAIT_FAILED;
inline constexpr DWORD WSA_INFINITE = INFINITE;
inline constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = MAXIMUM_WAIT_OBJECTS;

// A manual-reset event, unsignalled.
PLATFORM_API WSAEVENT WSACreateEvent();
PLATFORM_API BOOL WSACloseEvent(WSAEVENT& event);
PLATFORM_API BOOL WSASetEvent(const WSAEVENT& event);
PLATFORM_API BOOL WSAResetEvent(const WSAEVENT& event);
// Waits with the process clock; `alertable` is ignored.
PLATFORM_API DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD ms,
                                            BOOL alertable);

// Signals `event` when one of the `mask` events happens on the socket, and makes the socket
// non-blocking. A mask of 0 (or an empty event) ends the association; a new call replaces it,
// also an earlier WSAAsyncSelect. Events already due are reported at once.
PLATFORM_API int WSAEventSelect(SOCKET s, const WSAEVENT& event, long mask);
// The events recorded for the socket since the last call, with their error codes; clears them
// and resets `event` when one is given.
PLATFORM_API int WSAEnumNetworkEvents(SOCKET s, const WSAEVENT& event, WSANETWORKEVENTS* events);
// Posts `msg` to `hwnd` for each event: wParam the socket, lParam the event in the low word and
// its error code in the high word. A mask of 0 ends the association.
PLATFORM_API int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long mask);
inline constexpr long WSAGETSELECTEVENT(LPARAM lParam) { return static_cast<long>(lParam & 0xFFFF); }
inline constexpr int WSAGETSELECTERROR(LPARAM lParam) { return static_cast<int>((lParam >> 16) & 0xFFFF); }

}  // namespace plat
