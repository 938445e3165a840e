// The peer wire against a real BitTorrent peer: a libtorrent seed on its own loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hawser/peer_wire.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/test_folder.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using test::LibtorrentSeed;
using test::RecordingTask;
using test::WaitReady;

constexpr uint32_t kPieceLength = 32768;
constexpr uint32_t kFileSize = 100000;  // four pieces, the last of 1696 bytes

std::string Message(uint8_t id) {
  const std::vector<uint8_t> m = wire::MakeMessage(id);
  return std::string(m.begin(), m.end());
}

TEST(PeerWireInteropTest, ALibtorrentSeedGreetsSendsItsBitfieldAndServesBlocks) {
  test::TempDir dir;
  std::string content(kFileSize, '\0');
  // The low byte of the shifted product repeats every 2048 bytes, so whole blocks look alike; the
  // piece and offset checks further down tell them apart.
  for (uint32_t i = 0; i < kFileSize; ++i) content[i] = static_cast<char>((i * 7919u) >> 3);
  const std::string file = dir.path() + "/one.dat";
  morvex::test::WriteWholeFile(file, content);
  LibtorrentSeed seed;
  ASSERT_TRUE(seed.Start(dir.path(), file, "127.0.0.2", kPieceLength, dir.path() + "/seed.torrent"))
      << seed.Log();

  // Declared before the connection, which is given its address, so that it is destroyed after the
  // local connection pointer.
  RecordingTask owner;
  InfoHashRecord r;
  r.kind = InfoHashRecord::kSingleFile;
  // The greeting has to carry the seed's own 20-byte hash, as a peer drops a handshake for a
  // torrent it does not serve.
  std::memcpy(r.hash, seed.Hash(), 20);
  owner.SetInfoHash(r);
  auto conn = std::make_shared<CPeerConnection>(
      std::make_unique<CPeerRecord>(inet_addr("127.0.0.2"), htons(seed.Port()), 0, nullptr), &owner);
  ASSERT_EQ(conn->Connect(), 0);
  ASSERT_TRUE(WaitReady(conn->Socket(), POLLOUT));
  ASSERT_EQ(conn->SendGreeting(), 0);
  ASSERT_GT(conn->FlushSend(false), 0);

  // Reads until `done` holds or the seed goes quiet.
  auto readUntil = [&](auto done) {
    // The condition is tested before the first wait, so a message that arrived with an earlier
    // read counts without more traffic.
    while (!done()) {
      if (!WaitReady(conn->Socket(), POLLIN, 10000) || conn->OnRead() != 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(readUntil([&] { return owner.Joined(5).size() > 0; }));
  EXPECT_EQ(conn->PeerState(), kPeerBothGreetings);
  EXPECT_EQ(conn->PeerRecord()->Kind(), CPeerRecord::kOtherClient);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(conn->PeerRecord()->PeerId()), 3), "-LT");
  // Four pieces: one bitfield byte, the high four bits set.
  const std::string bitfield = owner.Joined(5);
  // Four length bytes, the id and one byte of bits.
  ASSERT_EQ(bitfield.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(bitfield[5]) & 0xF0, 0xF0);

  // Id 2 is "interested", five bytes with its length prefix; a seed unchokes peers that have
  // declared interest.
  ASSERT_EQ(conn->Send(reinterpret_cast<const uint8_t*>(Message(2).data()), 5), 0);
  ASSERT_GT(conn->FlushSend(false), 0);
  ASSERT_TRUE(readUntil([&] { return owner.Joined(1).size() > 0; })) << "no unchoke";

  // A whole block and the short last block of the last piece.
  struct Block {
    uint32_t piece, block;
  } blocks[] = {{0, 1}, {3, 0}};
  std::string requests;
  for (const Block& b : blocks) {
    const std::vector<uint8_t> r =
        wire::MakeRequest(b.piece, b.block * kBlockSize,
                          CPieceBuffer::RequestLength(kPieceLength, kFileSize, b.piece, b.block));
    ASSERT_EQ(r.size(), wire::kRequestMessageSize);
    requests.append(r.begin(), r.end());
  }
  ASSERT_EQ(conn->Send(reinterpret_cast<const uint8_t*>(requests.data()), uint32_t(requests.size())), 0);
  ASSERT_GT(conn->FlushSend(false), 0);
  // Each piece message puts 13 bytes before its data: length 4, id 1, piece 4, offset 4. Both
  // together make 18106 bytes.
  ASSERT_TRUE(readUntil([&] { return owner.Joined(7).size() >= 16384 + 1696 + 2 * 13; }));

  std::vector<std::string> pieces;
  for (const auto& e : owner.Events())
    if (e.what == "msg" && e.code == 7) pieces.push_back(e.bytes);
  ASSERT_EQ(pieces.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(pieces[i].data());
    const uint32_t piece = wire::ReadBig32(p + 5), offset = wire::ReadBig32(p + 9);
    // The seed answers in an order of its own.
    const Block& asked = piece == blocks[0].piece ? blocks[0] : blocks[1];
    EXPECT_EQ(piece, asked.piece);
    EXPECT_EQ(offset, asked.block * kBlockSize);
    CPieceBuffer buffer(piece == 3 ? kFileSize - 3 * kPieceLength : kPieceLength,
                        static_cast<int32_t>(piece));
    const uint64_t length = pieces[i].size() - 13;
    // Store returns the end of the stored range: 16384 + 16384 = 32768 for the first block, 0 +
    // 1696 for the short one.
    EXPECT_EQ(buffer.Store(offset, p + 13, length), offset + length);
    EXPECT_EQ(pieces[i].substr(13), content.substr(uint64_t(piece) * kPieceLength + offset, length));
  }
  conn->CloseQuietly();
}

}  // namespace
}  // namespace hawser
