#pragma once
// Sockets on 127.0.0.1 for tests and benchmarks: addresses, free ports, a listener, a connected
// TCP pair. Plain POSIX descriptors (close-on-exec); the caller closes them. Code under test that
// must see its own sockets (made through plat::socket) takes only the addresses and ports from here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace morvex::test {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

// The local port a socket is bound to (host order), or 0.
uint16_t LocalPort(int fd);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1:port (0: any free port);
// -1 on failure. `boundPort` gets the port it got.
int BindLoopback(int type, uint16_t port = 0, uint16_t* boundPort = nullptr);

// A TCP socket listening on 127.0.0.1 at a free port; -1 on failure.
int ListenOnLoopback(uint16_t* boundPort, int backlog = 16);

// A port free on 127.0.0.1 at the time of the call, for TCP and UDP alike, and outside the range
// the kernel gives connecting sockets; 0 when none could be had.
uint16_t FreeLoopbackPort(int type = SOCK_STREAM);

// Two connected TCP sockets over loopback: out[0] the connecting side, out[1] the accepted one.
bool LoopbackTcpPair(int out[2]);

// True when something accepts TCP connections on address:port (an IPv4 address in dotted form).
bool AcceptsConnections(uint16_t port, const std::string& address = "127.0.0.1");

// True when process `pid` holds the TCP socket that accepts connections to 127.0.0.1:port. A
// port picked as free can be taken by another test's server before the server started for it
// binds it; that one then fails, and the other answers in its place.
bool ListensOn(pid_t pid, uint16_t port);

// A loopback address of the caller's own in 127.0.0.0/8 other than 127.0.0.1, picked at random,
// where TCP `port` is free at the time of the call: for servers on fixed ports outside a network
// namespace. Empty when none was found.
std::string FreeLoopbackAddress(uint16_t port);

}  // namespace morvex::test
