/*
 * Packs and unpacks rendezvous messages at fixed byte offsets. A builder takes a zeroed buffer
 * with header and id from Start, fills in its body and, unless the message travels plain, calls
 * Scramble as its last step, because that rotates the body and rewrites the length word. The
 * readers expect bytes that are already unscrambled and check the length before they read a field.
 * The id and hash pointers they hand back point into the caller's buffer and last only as long as
 * it does.
 */
#include "hawser/rendezvous_messages.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace hawser::rdv {

namespace {

using plat::PutBE16;
using plat::PutLE32;

// Header and id of a message of `size` bytes (before any tail).
std::vector<uint8_t> Start(uint16_t type, uint16_t word2, const uint8_t* id, size_t size) {
  // The zero fill matters: gaps that a builder leaves, such as bytes 46 to 49 of a publish, go out
  // as zeros. With an id, `size` must be at least 26.
  std::vector<uint8_t> m(size, 0);
  PutBE16(m.data(), uint16_t(size));
  PutBE16(m.data() + 2, type);
  PutBE16(m.data() + 4, word2);
  if (id) std::memcpy(m.data() + 6, id, 20);
  return m;
}

void PutLoginFields(std::vector<uint8_t>& m, const LoginFields& f) {
  m[26] = f.reason;
  m[27] = f.natType;
  // Both fields are in network order already, so their bytes are copied as they lie in memory.
  std::memcpy(m.data() + 28, &f.localIPv4, 4);
  std::memcpy(m.data() + 32, &f.listenPort, 2);
}

}  // namespace

uint16_t ReadBE16(const uint8_t* p) { return plat::GetBE16(p); }

void RotateBody(uint8_t* msg, size_t n, int bits) {
  // Bits pushed out on the left come back on the right: 0x41 turned by 5 gives 0x28, and 0x28
  // turned by 3 gives 0x41 again. The header stays readable throughout.
  for (size_t i = kHeaderSize; i < n; ++i) msg[i] = uint8_t(msg[i] << bits | msg[i] >> (8 - bits));
}

void Scramble(std::vector<uint8_t>& msg, uint16_t r) {
  // The body is rotated before the tail is appended, so the tail goes out unrotated; for r =
  // 0x4A3C it is 4A 3C 76 4A. A 26-byte message grows to 30 bytes and its word 0 becomes 30 + 4096
  // = 4126.
  RotateBody(msg.data(), msg.size(), 5);
  const uint8_t hi = uint8_t(r >> 8), lo = uint8_t(r);
  msg.insert(msg.end(), {hi, lo, uint8_t(hi ^ lo), hi});
  PutBE16(msg.data(), uint16_t(msg.size() + kScrambledMark));
}

// This differs from what the builders scramble: logout, task event and connect request go out
// scrambled, but their answers are taken as plain.
bool ArrivesScrambled(uint16_t type) {
  switch (type) {
    case kSecureLogin:
    case kKeepAlive:
    case kPublish:
    case kPeerQuery:
    case kShareList:
    case kConnectOrder:
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> BuildLogin(const uint8_t id[20], const LoginFields& f) {
  auto m = Start(kLogin, 0, id, 34);
  PutLoginFields(m, f);
  return m;
}

std::vector<uint8_t> BuildSecureLogin(const uint8_t id[20], const LoginFields& f, uint16_t r1, uint16_t r2,
                                      uint16_t tail) {
  auto m = Start(kSecureLogin, 0, id, 40);
  PutLoginFields(m, f);
  // With r1 = 0x4A3C and r2 = 0x5B7E, bytes 34 to 37 are 4A 3C 5B 7E, byte 38 is 7E & 4A = 4A and
  // byte 39 is 5B ^ 3C = 67.
  const uint32_t q = uint32_t(r1) << 16 | r2;
  m[34] = uint8_t(q >> 24);
  m[35] = uint8_t(q >> 16);
  m[36] = uint8_t(q >> 8);
  m[37] = uint8_t(q);
  m[38] = uint8_t((q & 0xFF) & (q >> 24));
  m[39] = uint8_t(((q >> 8) ^ (q >> 16)) & 0xFF);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildLogout(const uint8_t id[20], uint16_t tail) {
  auto m = Start(kLogout, 0, id, 26);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildConnectRequest(const uint8_t id[20], const uint8_t peerId[20],
                                         const uint8_t hash[20], uint16_t tail) {
  auto m = Start(kConnectRequest, 0, id, 66);
  std::memcpy(m.data() + 26, peerId, 20);
  std::memcpy(m.data() + 46, hash, 20);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildKeepAlive(const uint8_t id[20], uint16_t tail) {
  auto m = Start(kKeepAlive, 0, id, 26);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildPeerQuery(uint16_t taskNumber, const uint8_t id[20], uint8_t kind, uint8_t page,
                                    const uint8_t hash[20], uint16_t tail) {
  auto m = Start(kPeerQuery, taskNumber, id, 48);
  m[26] = kind;
  m[27] = page;
  std::memcpy(m.data() + 28, hash, 20);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildTaskEvent(uint16_t taskNumber, const uint8_t id[20], uint8_t kind, uint8_t event,
                                    const uint8_t hash[20], uint32_t downloaded, uint32_t uploaded,
                                    uint16_t tail) {
  auto m = Start(kTaskEvent, 0, id, 64);
  m[4] = uint8_t(taskNumber);
  m[5] = uint8_t(taskNumber >> 8);
  m[26] = kind;
  m[27] = event;
  std::memcpy(m.data() + 28, hash, 20);
  // Bytes 48 to 51 and 56 to 59 keep their zeros.
  PutLE32(m.data() + 52, downloaded);
  PutLE32(m.data() + 60, uploaded);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildShareList(uint16_t sequence, const uint8_t id[20],
                                    const std::vector<const uint8_t*>& hashes, uint16_t tail) {
  // At 255 hashes the message is 27 + 5100 + 4 = 5131 bytes, and word 0 with the mark is 9227,
  // which still fits 16 bits.
  const size_t k = std::min<size_t>(hashes.size(), 255);
  auto m = Start(kShareList, sequence, id, 27 + 20 * k);
  m[26] = uint8_t(k);
  for (size_t i = 0; i < k; ++i) std::memcpy(m.data() + 27 + 20 * i, hashes[i], 20);
  Scramble(m, tail);
  return m;
}

std::vector<uint8_t> BuildPunch(uint16_t sequence) { return Start(kPunch, sequence, nullptr, 6); }

std::vector<uint8_t> BuildPublish(const uint8_t id[20], const uint8_t hash[20], uint32_t total, uint8_t kind,
                                  const std::string& name, bool scrambled, uint16_t tail) {
  // Room for the tail is kept even in a plain message, so a name gets at most 4091 - 55 = 4036
  // bytes. The cut counts bytes and may split a multi-byte character.
  constexpr size_t kFixed = 55, kLimit = kScrambledMark - 1 - kTailSize;
  const size_t n = std::min(name.size(), kLimit - kFixed);
  auto m = Start(kPublish, 0, id, kFixed + n);
  std::memcpy(m.data() + 26, hash, 20);
  plat::PutBE32(m.data() + 50, total);
  m[54] = kind;
  if (n) std::memcpy(m.data() + kFixed, name.data(), n);
  if (scrambled) Scramble(m, tail);
  return m;
}

bool ReadPublishReply(const uint8_t* msg, size_t n, uint8_t* result) {
  if (!msg || n < 27) return false;
  *result = msg[26];
  return true;
}

bool ReadLoginReply(const uint8_t* msg, size_t n, LoginReply* out) {
  if (!msg || n < 27) return false;
  *out = LoginReply{};
  out->result = msg[26];
  if (out->result == kLoginOk || out->result == kLoginAlready) {
    if (n < 35) return false;
    out->interval = ReadBE16(msg + 33);
  } else if (out->result == kLoginRedirect) {
    if (n < 33) return false;
  } else {
    // Other results carry nothing further: address, port and interval stay 0 and the reply still
    // counts as read.
    return true;
  }
  out->address = plat::GetNetOrder32(msg + 27);
  out->port = plat::GetNetOrder16(msg + 31);
  return true;
}

bool ReadKeepAliveReply(const uint8_t* msg, size_t n, const uint8_t** peerId, uint8_t* result) {
  if (!msg || n < 27) return false;
  *peerId = msg + 6;
  *result = msg[26];
  return true;
}

bool ReadShareListReply(const uint8_t* msg, size_t n, uint16_t* sequence, uint8_t* result) {
  if (!msg || n < 27) return false;
  *sequence = ReadBE16(msg + 4);
  *result = msg[26];
  return true;
}

bool ReadConnectOrder(const uint8_t* msg, size_t n, ConnectOrder* out) {
  if (!msg || n < 55) return false;
  out->peerId = msg + 6;
  out->hash = msg + 26;
  out->mode = msg[46];
  out->address = plat::GetNetOrder32(msg + 47);
  out->udpPort = plat::GetNetOrder16(msg + 51);
  out->tcpPort = plat::GetNetOrder16(msg + 53);
  return true;
}

bool ReadPeerList(const uint8_t* msg, size_t n, uint8_t* result, uint8_t* nextPage,
                  std::vector<PeerListEntry>* entries) {
  constexpr size_t kHead = kHeaderSize + 3;
  if (!msg || n < kHead) return false;
  *result = msg[6];
  *nextPage = msg[7];
  entries->clear();
  // `at` never passes n, so the unsigned difference cannot wrap. For n = 80, 71 bytes follow the
  // head: two entries are read and 5 bytes are left over.
  for (size_t at = kHead; n - at >= kPeerListEntrySize; at += kPeerListEntrySize) {
    PeerListEntry e;
    const uint8_t* p = msg + at;
    std::memcpy(e.peerId, p, 20);
    e.natType = p[20];
    e.publicAddress = plat::GetNetOrder32(p + 21);
    e.publicPort = plat::GetNetOrder16(p + 25);
    e.privateAddress = plat::GetNetOrder32(p + 27);
    e.privatePort = plat::GetNetOrder16(p + 31);
    entries->push_back(e);
  }
  return true;
}

}  // namespace hawser::rdv
