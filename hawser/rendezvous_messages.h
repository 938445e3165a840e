#pragma once
// The small messages the engine exchanges with the operator's rendezvous server: a 6-byte
// big-endian header (length, type, sequence or task number), the engine's peer id at 6, a body
// at fixed offsets. Most bodies travel scrambled: rotated by 5 bits with a 4-byte tail behind.
// Builders return whole messages; readers refuse a message shorter than the last offset they read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hawser::rdv {

enum MessageType : uint16_t {
  kPunch = 12,
  kLogin = 0x1001,
  kLogout = 0x1002,
  kKeepAlive = 0x1003,
  kPublish = 0x1004,
  kShareNotice = 0x1005,
  kUrlReport = 0x1006,
  kPeerQuery = 0x1007,
  kTaskEvent = 0x1008,
  kShareList = 0x1017,
  kConnectRequest = 0x2001,
  kConnectOrder = 0x2003,
  kSecureLogin = 0x6001,
};

constexpr uint16_t kScrambledMark = 0x1000;
constexpr size_t kHeaderSize = 6;
constexpr size_t kTailSize = 4;
constexpr size_t kPeerListEntrySize = 33;
constexpr uint8_t kLastPage = 0xFF;
constexpr uint16_t kServerPortHost = 8080;
// Peer id of the record that stands for the operator's server.
constexpr char kServerPeerId[] = "YeB9657-892831841612";

enum LoginReason : uint8_t { kReasonRedirect = 1, kReasonRejectedKeepAlive = 2 };
enum LoginResult : uint8_t { kLoginOk = 0, kLoginAlready = 2, kLoginRedirect = 5 };

uint16_t ReadBE16(const uint8_t* p);

// Rotates bytes [6, n) left by `bits`; scrambling is 5, unscrambling 3.
void RotateBody(uint8_t* msg, size_t n, int bits);
// Rotates bytes 6.. of `msg` by 5, appends the tail of `r` (16384..32767) and sets word 0 to the
// whole length plus the scrambling mark.
void Scramble(std::vector<uint8_t>& msg, uint16_t r);
// Undoes the rotation of what a scrambling sender sent, in place (the tail is rotated too).
inline void Unscramble(uint8_t* msg, size_t n) { RotateBody(msg, n, 3); }
// True for the types the server sends scrambled.
bool ArrivesScrambled(uint16_t type);

struct LoginFields {
  uint8_t reason = 0;
  uint8_t natType = 0;
  uint32_t localIPv4 = 0;   // network order
  uint16_t listenPort = 0;  // network order
};

std::vector<uint8_t> BuildLogin(const uint8_t id[20], const LoginFields& f);
// r1, r2 give the check value q; `tail` the scrambling tail.
std::vector<uint8_t> BuildSecureLogin(const uint8_t id[20], const LoginFields& f, uint16_t r1, uint16_t r2,
                                      uint16_t tail);
std::vector<uint8_t> BuildLogout(const uint8_t id[20], uint16_t tail);
std::vector<uint8_t> BuildKeepAlive(const uint8_t id[20], uint16_t tail);
std::vector<uint8_t> BuildPeerQuery(uint16_t taskNumber, const uint8_t id[20], uint8_t kind, uint8_t page,
                                    const uint8_t hash[20], uint16_t tail);
// Word 2 carries the task number little-endian here, unlike every other message.
std::vector<uint8_t> BuildTaskEvent(uint16_t taskNumber, const uint8_t id[20], uint8_t kind, uint8_t event,
                                    const uint8_t hash[20], uint32_t downloaded, uint32_t uploaded,
                                    uint16_t tail);
// At most 255 hashes (the count is one byte); the rest is left out.
std::vector<uint8_t> BuildShareList(uint16_t sequence, const uint8_t id[20],
                                    const std::vector<const uint8_t*>& hashes, uint16_t tail);
std::vector<uint8_t> BuildPunch(uint16_t sequence);
// Announces a share: its hash, total length, kind byte and name (cut so that the whole message
// stays below the scrambling mark). `scrambled` for the tracker link; plain from a one-shot link.
std::vector<uint8_t> BuildPublish(const uint8_t id[20], const uint8_t hash[20], uint32_t total, uint8_t kind,
                                  const std::string& name, bool scrambled, uint16_t tail);
// The result byte of a publish reply (unscrambled); false when too short.
bool ReadPublishReply(const uint8_t* msg, size_t n, uint8_t* result);
// Asks the server to introduce us to `peerId` for the download `hash`; sent from the socket the
// peer is to be reached from, so that the server sees its public port.
std::vector<uint8_t> BuildConnectRequest(const uint8_t id[20], const uint8_t peerId[20],
                                         const uint8_t hash[20], uint16_t tail);

struct LoginReply {
  uint8_t result = 0;
  uint32_t address = 0;   // network order: the engine's public one, or the server to move to
  uint16_t port = 0;      // network order
  uint16_t interval = 0;  // keep-alive interval in seconds (results 0 and 2)
};
// `msg` unscrambled. False when too short for what its result carries.
bool ReadLoginReply(const uint8_t* msg, size_t n, LoginReply* out);
bool ReadKeepAliveReply(const uint8_t* msg, size_t n, const uint8_t** peerId, uint8_t* result);
bool ReadShareListReply(const uint8_t* msg, size_t n, uint16_t* sequence, uint8_t* result);

struct ConnectOrder {
  const uint8_t* peerId = nullptr;
  const uint8_t* hash = nullptr;
  uint8_t mode = 0;
  uint32_t address = 0;               // network order
  uint16_t udpPort = 0, tcpPort = 0;  // network order
};
bool ReadConnectOrder(const uint8_t* msg, size_t n, ConnectOrder* out);

struct PeerListEntry {
  uint8_t peerId[20];
  uint8_t natType;
  uint32_t publicAddress;  // network order
  uint16_t publicPort;
  uint32_t privateAddress;
  uint16_t privatePort;
};
// Reads the whole 33-byte entries after the 3-byte head of the body; a trailing part entry is
// left out. False when not even the head is there.
bool ReadPeerList(const uint8_t* msg, size_t n, uint8_t* result, uint8_t* nextPage,
                  std::vector<PeerListEntry>* entries);

}  // namespace hawser::rdv
