/*
 * Speaks a length-prefixed protocol of big-endian 32-bit words over a loopback TCP socket. Connect
 * must come before Ask, which sends one request, waits for one reply and gives an empty list when
 * either fails.
 */
#pragma once
// The player's side of a play task's control port, as the tests speak it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "hawser/peer_wire.h"
#include "hawser/vod_server.h"

namespace hawser::test {

class TestPlayer {
 public:
  explicit TestPlayer(uint16_t port) : port_(port) {}
  ~TestPlayer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds the wait for a reply, which would otherwise hang the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The reply's words (the media information's first nine only).
  std::vector<uint32_t> Ask(uint32_t code, uint32_t second = 0) {
    // The length counts its own four bytes; a seek adds a third word, the second to go to.
    std::vector<uint8_t> req(code == kVodSeek ? 12 : 8);
    wire::WriteBig32(req.data(), static_cast<uint32_t>(req.size()));
    wire::WriteBig32(req.data() + 4, code);
    if (code == kVodSeek) wire::WriteBig32(req.data() + 8, second);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    uint8_t head[4];
    if (!ReceiveAll(head, 4)) return {};
    const uint32_t size = wire::ReadBig32(head);
    // The smallest reply is its length and one more word; the upper limit bounds the buffer
    // allocated below.
    if (size < 8 || size > 4096) return {};
    std::vector<uint8_t> rest(size - 4);
    if (!ReceiveAll(rest.data(), rest.size())) return {};
    std::vector<uint32_t> words{size};
    // The length is already in the list, so at most eight words are added.
    for (size_t i = 0; i + 4 <= rest.size() && words.size() < 9; i += 4)
      words.push_back(wire::ReadBig32(&rest[i]));
    return words;
  }

 private:
  bool ReceiveAll(uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  uint16_t port_;
  int fd_ = -1;
};

}  // namespace hawser::test
