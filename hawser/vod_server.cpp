/*
 * Encodes the control replies, decodes the requests and runs the loopback server that carries
 * them. Start binds the listener and gives a shared State to a new thread, whose Run waits on the
 * stop, listener and player events. Accept swaps in a new player, Read cuts the received bytes
 * into requests with ReadVodRequest, and Answer asks the IVodServed and sends the reply. Once the
 * thread runs, it alone touches the sockets and the buffer; Stop only signals the event and waits.
 */
#include "hawser/vod_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/peer_wire.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace hawser {

using wire::ReadBig32;
using wire::WriteBig32;

namespace {

void PutWords(std::vector<uint8_t>& out, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    const size_t at = out.size();
    out.resize(at + 4);
    WriteBig32(out.data() + at, w);
  }
}

}  // namespace

std::vector<uint8_t> MakeVodMediaInfoReply(const VodInfo& info) {
  const auto n = static_cast<uint32_t>(info.name.size());
  std::vector<uint8_t> out;
  // The length counts itself: nine words (36), 40 hash digits, two words (8), the name and its
  // closing zero byte, so 85 + n. A name of 5 bytes gives 90.
  out.reserve(85 + n);
  PutWords(out,
           {85 + n, kVodMediaInfo, info.durationUnknown ? 1u : 0u, info.seekable ? 1u : 0u,
            info.durationUnknown ? 0u : info.duration, info.width, info.height, info.rate, info.fileSize});
  static const char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : info.hash) {
    out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
    out.push_back(static_cast<uint8_t>(kHex[b & 15]));
  }
  PutWords(out, {n, 0});
  out.insert(out.end(), info.name.begin(), info.name.end());
  out.push_back(0);
  return out;
}

std::vector<uint8_t> MakeVodProgressReply(const VodProgressValues& v) {
  std::vector<uint8_t> out;
  PutWords(out, {20, kVodProgress, v.durationUnknown ? 1u : 0u, v.playable, v.rate});
  return out;
}

std::vector<uint8_t> MakeVodSeekReply(const VodProgressValues& v) {
  std::vector<uint8_t> out;
  PutWords(out, {16, kVodSeek, v.noEntries ? 1u : 0u, v.playable});
  return out;
}

// Refuses a bad message as soon as its length or code shows it, without waiting for the rest.
// `out` is written only when a whole request is there: a seek with 10 of its 12 bytes present
// returns 0 and leaves it alone.
int ReadVodRequest(const uint8_t* bytes, size_t length, VodRequest& out) {
  if (length < 4) return 0;
  const uint32_t size = ReadBig32(bytes);
  // The length alone must already be one a request can have.
  if (size != 8 && size != 12) return -1;
  if (length < 8) return 0;
  const uint32_t code = ReadBig32(bytes + 4);
  // An unknown code expects 0, which neither allowed size equals, so it is refused; so is a seek
  // of 8 bytes.
  const uint32_t expected = code == kVodSeek ? 12 : (code == kVodMediaInfo || code == kVodProgress) ? 8 : 0;
  if (size != expected) return -1;
  if (length < size) return 0;
  out.code = code;
  out.second = code == kVodSeek ? ReadBig32(bytes + 8) : 0;
  return static_cast<int>(size);
}

// Owned by the server and its thread together, so that a thread left running past its stop
// still finds what it uses.
struct CVodServer::State {
  std::shared_ptr<IVodServed> served;
  plat::HANDLE stop;
  plat::SOCKET listener = plat::INVALID_SOCKET, player = plat::INVALID_SOCKET;
  plat::HANDLE listenEvent, playerEvent;
  // Requests take at most 12 bytes, so Read leaves at most 11 here and recv has room for at least
  // 1013.
  uint8_t buffer[kVodRequestBuffer];
  size_t buffered = 0;

  // The event is detached before the socket closes and reset after, so that no old signal is taken
  // for the next player's. Half a request from this player is dropped with it.
  void ClosePlayer() {
    if (player == plat::INVALID_SOCKET) return;
    plat::WSAEventSelect(player, playerEvent, 0);
    plat::closesocket(player);
    plat::WSAResetEvent(playerEvent);
    player = plat::INVALID_SOCKET;
    buffered = 0;
  }
  void CloseListener() {
    if (listener == plat::INVALID_SOCKET) return;
    plat::WSAEventSelect(listener, listenEvent, 0);
    plat::closesocket(listener);
    plat::WSAResetEvent(listenEvent);
    listener = plat::INVALID_SOCKET;
  }
  bool Stopping() { return plat::WaitForSingleObject(stop, 0) == plat::WAIT_OBJECT_0; }

  void Run();
  void Accept();
  void Read();
  bool Answer(const VodRequest& r);
};

void CVodServer::State::Run() {
  while (!Stopping() && !plat::ThreadStopRequested()) {
    // The stop event is first, so index 0 in the result means stop, even when a socket is
    // signalled too.
    plat::WSAEVENT events[3] = {stop};
    plat::DWORD count = 1;
    if (listener != plat::INVALID_SOCKET) events[count++] = listenEvent;
    if (player != plat::INVALID_SOCKET) events[count++] = playerEvent;
    const plat::DWORD r = plat::WSAWaitForMultipleEvents(count, events, FALSE, 1000, FALSE);
    if (r == plat::WSA_WAIT_TIMEOUT) continue;
    if (r == plat::WSA_WAIT_FAILED || r == plat::WSA_WAIT_EVENT_0) break;
    // The result is not matched to a socket: both are tried, and each handler reads its own
    // network events to see whether it has work.
    if (listener != plat::INVALID_SOCKET) Accept();
    if (player != plat::INVALID_SOCKET) Read();
  }
}

void CVodServer::State::Accept() {
  plat::WSANETWORKEVENTS ne;
  if (plat::WSAEnumNetworkEvents(listener, listenEvent, &ne) != 0) return;
  if ((ne.lNetworkEvents & plat::FD_ACCEPT) == 0) return;
  if (ne.iErrorCode[plat::FD_ACCEPT_BIT] != 0) {
    CloseListener();
    return;
  }
  const plat::SOCKET s = plat::accept(listener, nullptr, nullptr);
  if (s == plat::INVALID_SOCKET) {
    if (plat::WSAGetLastError() != plat::WSAEWOULDBLOCK) CloseListener();
    return;
  }
  // Only the newest player is served.
  ClosePlayer();
  player = s;
  plat::WSAEventSelect(player, playerEvent, plat::FD_READ | plat::FD_CLOSE);
  served->SeekTo(0, false);
}

void CVodServer::State::Read() {
  plat::WSANETWORKEVENTS ne;
  if (plat::WSAEnumNetworkEvents(player, playerEvent, &ne) != 0) {
    ClosePlayer();
    return;
  }
  if (ne.lNetworkEvents & plat::FD_READ) {
    if (ne.iErrorCode[plat::FD_READ_BIT] != 0) {
      ClosePlayer();
      return;
    }
    const int n = plat::recv(player, buffer + buffered, static_cast<int>(sizeof buffer - buffered), 0);
    if (n == 0 || (n < 0 && plat::WSAGetLastError() != plat::WSAEWOULDBLOCK)) {
      ClosePlayer();
      return;
    }
    if (n > 0) buffered += static_cast<size_t>(n);
    // One recv may bring several requests and part of another. With 8 + 12 + 3 bytes, `at` goes to
    // 8, then 20, and the last 3 bytes move to the front for the next call.
    size_t at = 0;
    for (;;) {
      VodRequest req;
      const int used = ReadVodRequest(buffer + at, buffered - at, req);
      if (used < 0 || (used > 0 && !Answer(req))) {
        ClosePlayer();
        return;
      }
      if (used == 0) break;
      at += static_cast<size_t>(used);
    }
    std::memmove(buffer, buffer + at, buffered - at);
    buffered -= at;
  }
  if (ne.lNetworkEvents & plat::FD_CLOSE) ClosePlayer();
}

bool CVodServer::State::Answer(const VodRequest& r) {
  std::vector<uint8_t> reply;
  if (r.code == kVodMediaInfo) {
    reply = MakeVodMediaInfoReply(served->MediaInfo());
  } else if (r.code == kVodProgress) {
    reply = MakeVodProgressReply(served->Progress());
  } else {
    // ReadVodRequest passes only three codes, so this one is a seek; it is made first so that
    // Progress is read after it.
    served->SeekTo(r.second, true);
    reply = MakeVodSeekReply(served->Progress());
  }
  // A player that does not take a whole reply is not waited for.
  const int sent = plat::send(player, reply.data(), static_cast<int>(reply.size()), 0);
  // After a partial send the stream would be cut mid-message, so false makes Read close the
  // player.
  return sent == static_cast<int>(reply.size());
}

int CVodServer::Start(std::shared_ptr<IVodServed> served) {
  Stop();
  auto state = std::make_shared<State>();
  state->served = std::move(served);
  // Manual reset, so the signal stays set for the wait in Run and for each Stopping check.
  state->stop = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  state->listenEvent = plat::WSACreateEvent();
  state->playerEvent = plat::WSACreateEvent();
  const plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = s != plat::INVALID_SOCKET;
  if (ok) {
    // A new task takes the port while the last one's connection lingers in TIME_WAIT.
    int on = 1;
    plat::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && plat::listen(s, 3) == 0 &&
         plat::WSAEventSelect(s, state->listenEvent, plat::FD_ACCEPT) == 0;
    if (ok) {
      state->listener = s;
    } else {
      EngineLog("the play control port %u cannot be taken (error %d)", port_, plat::WSAGetLastError());
      plat::closesocket(s);
    }
  }
  listening_.store(ok);
  state_ = state;
  // The thread holds its own reference to the State and never uses `this`, so it may outlive the
  // server. It closes the sockets itself, after Run has returned.
  thread_ = StartEngineThread([state] {
    state->Run();
    state->ClosePlayer();
    state->CloseListener();
    return plat::DWORD(0);
  });
  return ok ? 0 : -1;
}

void CVodServer::Stop() {
  if (!state_) return;
  plat::SetEvent(state_->stop);
  if (thread_ && !plat::StopThread(thread_, 3000))
    EngineLog("the play control thread did not stop in time; left running");
  plat::CloseHandle(thread_);
  state_.reset();
  listening_.store(false);
}

}  // namespace hawser
