/*
 * Exercises how socket activity is recorded for an event object or posted to a window as messages.
 * Each test selects the events it wants on a loopback socket, causes activity, usually from the
 * other end, and then collects what was recorded. Recording runs alongside the test, so an
 * expected event is awaited with a time limit, while an expected silence is checked only after a
 * short pause. Collecting a record also clears it, which makes the order of sends, receives and
 * checks part of what is tested.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/socket.h"
#include "testing/loopback.h"

namespace {

using namespace plat;

// Port 0 lets the system pick a free port, which the tests read back with LocalPort. The caller
// closes the socket.
SOCKET Listen() {
  SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(0);
  plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  plat::listen(s, 8);
  return s;
}

// Waits (bounded in real time) for the event and returns what was recorded.
long WaitEvents(SOCKET s, const WSAEVENT& ev, WSANETWORKEVENTS* out, DWORD ms = 5000) {
  *out = WSANETWORKEVENTS{};
  // A time-out returns 0 with the record already cleared, so bits from an earlier wait cannot be
  // mistaken for new ones.
  if (WSAWaitForMultipleEvents(1, &ev, FALSE, ms, FALSE) != WSA_WAIT_EVENT_0) return 0;
  // Passing the event along resets it as the record is taken, so the next wait reports only what
  // came afterwards.
  EXPECT_EQ(WSAEnumNetworkEvents(s, ev, out), 0);
  return out->lNetworkEvents;
}

// What is recorded right now, without waiting.
long Pending(SOCKET s, const WSAEVENT& ev) {
  WSANETWORKEVENTS out;
  // With a time-out of 0 the wait becomes a poll: an event that is not signalled gives 0.
  return WaitEvents(s, ev, &out, 0);
}

// Gives the monitor a moment to record anything that is coming (only ever used before checking
// that nothing came).
void Settle() {
  // Nothing sets this event, so the wait below lasts its full 50 ms.
  WSAEVENT never = WSACreateEvent();
  WSAWaitForMultipleEvents(1, &never, FALSE, 50, FALSE);
  WSACloseEvent(never);
}

// Follows a connection from the listener's side: accept, first writability, data in two parts,
// then the peer's close. The checks compare whole masks where they can, so an extra bit fails the
// test as well as a missing one.
TEST(NetworkEvents, AcceptReadReEnableAndClose) {
  SOCKET l = Listen();
  WSAEVENT lev = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(l, lev, FD_ACCEPT), 0);
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(morvex::test::LocalPort(l));
  // This connect can finish before accept is called, because the listener's backlog completes the
  // connection.
  ASSERT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  WSANETWORKEVENTS ne;
  ASSERT_EQ(WaitEvents(l, lev, &ne), FD_ACCEPT);
  SOCKET server = plat::accept(l, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  WSAEVENT ev = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(server, ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
  EXPECT_EQ(WaitEvents(server, ev, &ne), FD_WRITE);  // writable from the start, reported once

  ASSERT_EQ(plat::send(c, "0123456789", 10, 0), 10);
  ASSERT_EQ(WaitEvents(server, ev, &ne), FD_READ);
  char buf[16];
  ASSERT_EQ(plat::recv(server, buf, 4, 0), 4);
  // Bytes still waiting: the receive reported FD_READ again at once.
  EXPECT_EQ(Pending(server, ev), FD_READ);
  // Of the 10 bytes sent, 4 are gone, so this takes the remaining 6 and leaves nothing to report.
  ASSERT_EQ(plat::recv(server, buf, sizeof buf, 0), 6);
  Settle();
  EXPECT_EQ(Pending(server, ev), 0);

  plat::closesocket(c);
  long got = WaitEvents(server, ev, &ne);
  EXPECT_TRUE(got & FD_CLOSE) << got;
  // An orderly close carries no error, and the receive below returns 0 for the end of the stream.
  EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
  EXPECT_EQ(plat::recv(server, buf, sizeof buf, 0), 0);

  plat::closesocket(server);
  plat::closesocket(l);
  WSACloseEvent(ev);
  WSACloseEvent(lev);
}

TEST(NetworkEvents, ConnectOutcomeComesAsFdConnect) {
  SOCKET l = Listen();
  uint16_t open = morvex::test::LocalPort(l);
  // Listening on a port and closing it again yields a number that was free a moment ago, so a
  // connect to it should be refused.
  SOCKET dead = Listen();
  uint16_t closed = morvex::test::LocalPort(dead);
  plat::closesocket(dead);

  struct Case {
    uint16_t port;
    int error;
  } cases[] = {{open, 0}, {closed, WSAECONNREFUSED}};
  for (const auto& k : cases) {
    SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
    WSAEVENT ev = WSACreateEvent();
    // Selecting makes the socket non-blocking, so the connect is under way when it returns.
    ASSERT_EQ(WSAEventSelect(c, ev, FD_CONNECT | FD_WRITE | FD_CLOSE), 0);
    sockaddr_in a = morvex::test::LoopbackAddress(k.port);
    int rc = plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // On loopback the outcome may be known before connect returns. An immediate refusal is checked
    // here; success or a pending connect goes on to wait for FD_CONNECT.
    if (rc == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
      EXPECT_EQ(WSAGetLastError(), k.error);  // refused on the spot: no event to wait for
    } else {
      WSANETWORKEVENTS ne;
      long got = WaitEvents(c, ev, &ne);
      ASSERT_TRUE(got & FD_CONNECT) << got;
      EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], k.error);
      if (k.error == 0) {
        // A successful connect must bring FD_WRITE in the same record as FD_CONNECT.
        EXPECT_TRUE(got & FD_WRITE);
      } else {
        Settle();
        EXPECT_EQ(got & FD_CLOSE, 0);
        EXPECT_EQ(Pending(c, ev) & FD_CLOSE, 0);  // a failed connect reports no close
      }
    }
    plat::closesocket(c);
    WSACloseEvent(ev);
  }
  plat::closesocket(l);
}

// FD_WRITE does not repeat while the socket stays writable. It comes once, then stays silent until
// a send has failed with WSAEWOULDBLOCK and room has returned.
TEST(NetworkEvents, WriteIsReportedAgainOnlyAfterASendWouldBlock) {
  SOCKET l = Listen();
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(morvex::test::LocalPort(l));
  ASSERT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET server = plat::accept(l, nullptr, nullptr);
  WSAEVENT ev = WSACreateEvent();
  // Selecting also makes c non-blocking, which lets the filling loop below end in an error instead
  // of hanging.
  ASSERT_EQ(WSAEventSelect(c, ev, FD_WRITE), 0);
  WSANETWORKEVENTS ne;
  ASSERT_EQ(WaitEvents(c, ev, &ne), FD_WRITE);
  // A send that fits reports nothing new.
  ASSERT_EQ(plat::send(c, "x", 1, 0), 1);
  Settle();
  EXPECT_EQ(Pending(c, ev), 0);
  // Fill the buffers until a send would block.
  std::vector<char> chunk(65536, 'y');
  int rc = 0;
  // The limit of 10000 chunks, about 655 MB, only bounds the loop; the first send that would block
  // is meant to end it.
  for (int i = 0; i < 10000 && rc != SOCKET_ERROR; ++i)
    rc = plat::send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
  ASSERT_EQ(rc, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // The peer drains: room again, and FD_WRITE with it.
  u_long on = 1;
  // The receiving side must not block either, or the draining loop would hang once the buffer is
  // empty.
  plat::ioctlsocket(server, FIONBIO_CMD, &on);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long got = 0;
  // Draining and polling alternate because bytes may still be on their way. The bits are gathered
  // with |= since each poll clears what it returns.
  while (!(got & FD_WRITE) && std::chrono::steady_clock::now() < until) {
    while (plat::recv(server, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
    }
    got |= Pending(c, ev);
  }
  EXPECT_TRUE(got & FD_WRITE);
  plat::closesocket(c);
  plat::closesocket(server);
  plat::closesocket(l);
  WSACloseEvent(ev);
}

TEST(NetworkEvents, EndedSelectionAndClosedSockets) {
  SOCKET u = plat::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(0);
  plat::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The first address held port 0; the sender needs the port the system actually chose.
  a = morvex::test::LoopbackAddress(morvex::test::LocalPort(u));
  WSAEVENT ev = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(u, ev, FD_READ), 0);
  SOCKET tx = plat::socket(AF_INET, SOCK_DGRAM, 0);
  plat::sendto(tx, "d", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  WSANETWORKEVENTS ne;
  ASSERT_EQ(WaitEvents(u, ev, &ne), FD_READ);
  char b;
  // The first datagram is taken so that only the second one could cause a report after the
  // selection has ended.
  plat::recv(u, &b, 1, 0);
  ASSERT_EQ(WSAEventSelect(u, ev, 0), 0);  // ended
  plat::sendto(tx, "d", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Settle();
  EXPECT_EQ(Pending(u, ev), 0);

  plat::closesocket(u);
  // u still holds the old number, and no socket was opened since, so the number cannot belong to a
  // new one.
  EXPECT_EQ(WSAEventSelect(u, ev, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(WSAEnumNetworkEvents(u, ev, &ne), SOCKET_ERROR);
  // tx is still open, but the record pointer is null: the call must fail rather than write through
  // it.
  EXPECT_EQ(WSAEnumNetworkEvents(tx, ev, nullptr), SOCKET_ERROR);
  plat::closesocket(tx);
  WSACloseEvent(ev);
}

// The test takes its socket messages from the queue itself and never dispatches them, so this
// procedure only handles the window's other messages.
LRESULT CALLBACK_Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// Each message drives the next step: FD_CONNECT leads to accept and send, FD_READ to a receive and
// the peer's close, and FD_CLOSE ends the loop.
TEST(NetworkEvents, AsyncSelectPostsMessages) {
  WNDCLASS wc;
  wc.lpfnWndProc = CALLBACK_Proc;
  wc.lpszClassName = "SocketEventsTestWnd";
  RegisterClass(&wc);
  HWND wnd = CreateWindowEx(0, "SocketEventsTestWnd", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                            nullptr);
  ASSERT_TRUE(wnd);
  const UINT kMsg = WM_USER + 7;

  SOCKET l = Listen();
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(c, wnd, kMsg, FD_CONNECT | FD_READ | FD_CLOSE), 0);
  sockaddr_in a = morvex::test::LoopbackAddress(morvex::test::LocalPort(l));
  // The result is not needed here, because the outcome arrives as an FD_CONNECT message.
  plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  SOCKET server = INVALID_SOCKET;

  std::vector<long> seen;
  // If a message never comes, the loop ends after 10 seconds and the checks below fail instead of
  // the test hanging.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool sent = false, closed = false;
  while (std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (PeekMessage(&msg, wnd, kMsg, kMsg, PM_REMOVE)) {
      // wParam carries the socket, while lParam packs the event and its error code together.
      EXPECT_EQ(static_cast<SOCKET>(msg.wParam), c);
      EXPECT_EQ(WSAGETSELECTERROR(msg.lParam), 0);
      seen.push_back(WSAGETSELECTEVENT(msg.lParam));
    }
    bool connected = std::find(seen.begin(), seen.end(), FD_CONNECT) != seen.end();
    bool read = std::find(seen.begin(), seen.end(), FD_READ) != seen.end();
    // seen keeps its entries, so connected stays true on later rounds; sent makes this step run
    // once, as closed does for the next.
    if (connected && !sent) {
      server = plat::accept(l, nullptr, nullptr);
      plat::send(server, "hi", 2, 0);
      sent = true;
    }
    if (read && !closed) {
      char buf[4];
      plat::recv(c, buf, sizeof buf, 0);
      plat::closesocket(server);
      closed = true;
    }
    if (std::find(seen.begin(), seen.end(), FD_CLOSE) != seen.end()) break;
    // An event that nobody sets serves as a 5 ms sleep between polls.
    WSAEVENT idle = WSACreateEvent();
    WSAWaitForMultipleEvents(1, &idle, FALSE, 5, FALSE);
    WSACloseEvent(idle);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), FD_CONNECT), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), FD_READ), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), FD_CLOSE), seen.end());
  plat::closesocket(c);
  plat::closesocket(l);
  DestroyWindow(wnd);
}

}  // namespace
