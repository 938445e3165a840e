// Peer messages into a download task, through a peer connection's reader. The first byte picks
// the peer (own client or standard) and the task: seeding a finished file, downloading it with
// the metainfo, or downloading by info-hash (the metainfo then comes from the peer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/hawser_stream_feed.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/sha1.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"

namespace {

constexpr uint32_t kPieceLength = 16384;

// Requests are served at once instead of waiting in the upload queue of a dispatcher.
class FuzzTask : public hawser::CP2PTask {
 public:
  using CP2PTask::CP2PTask;
  // Forces `deferred` to 1 for type 6 and passes other types on with the caller's value.
  int OnMessage(int type, const uint8_t* b, uint32_t n, hawser::CSocketBase* c, int deferred) override {
    return CP2PTask::OnMessage(type, b, n, c, type == 6 ? 1 : deferred);
  }
};

// Kept outside Fixture because an atexit handler cannot capture. It is first built in Fixture's
// constructor, before the handler is registered, so it is destroyed only after the handler has
// run.
std::string& Root() {
  static std::string root;
  return root;
}

struct Fixture {
  std::string root, seed, info;
  uint8_t hash[20];
  Fixture() {
    char tmpl[] = "/tmp/hawser-fuzz-p2p-XXXXXX";
    root = mkdtemp(tmpl);
    Root() = root;
    hawser::Engine().dataFolder = root + "/";
    // A metainfo naming a host must not look it up.
    hawser::SetHostResolver(
        [](const std::string& host, uint32_t* addr) { return inet_pton(AF_INET, host.c_str(), addr) == 1; });
    hawser::InstallNetworkParts();
    // 50152 bytes: three full pieces and a last one of 1000, so the short final piece is covered
    // too.
    std::string content(3 * kPieceLength + 1000, '\0');
    // `i * 31` alone repeats every 256 bytes and would make the full pieces identical. The shift
    // adds 32 per piece: their first bytes are 0, 32 and 64.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 9));
    std::filesystem::create_directories(root + "/seed");
    std::ofstream(root + "/seed/one", std::ios::binary) << content;
    std::string hashes;
    for (size_t at = 0; at < content.size(); at += kPieceLength) {
      uint8_t d[20];
      const std::string piece = content.substr(at, kPieceLength);
      hawser::Sha1(piece.data(), piece.size(), d);
      hashes.append(reinterpret_cast<char*>(d), 20);
    }
    // The hash is taken over exactly these bytes, and the same string goes unchanged into one.get,
    // so the by-hash task and the file name the same content.
    info = "d6:lengthi" + std::to_string(content.size()) + "e4:name3:one12:piece lengthi" +
           std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "e";
    hawser::Sha1(info.data(), info.size(), hash);
    std::ofstream(root + "/one.get", std::ios::binary)
        << "d8:announce27:http://127.0.0.1:9/announce4:info" << info << "e";
  }
};

std::shared_ptr<FuzzTask> MakeTask(Fixture& f, uint8_t mode) {
  std::shared_ptr<FuzzTask> task;
  // Bit 0 is left for the peer id and bit 1 is unused: mode 5 gives 5 >> 2 = 1, a download with
  // the metainfo, from the own client's peer.
  switch ((mode >> 2) % 3) {
    case 0: {
      task = std::make_shared<FuzzTask>("one", f.root + "/seed/");
      if (task->Metainfo()->Load() != 0) return nullptr;
      task->BuildDataFiles();
      task->Metainfo()->SetAllPieces();
      break;
    }
    case 1: {
      // Emptied for each input, so pieces written by an earlier one do not carry over.
      std::filesystem::remove_all(f.root + "/get");
      std::filesystem::create_directories(f.root + "/get");
      task = std::make_shared<FuzzTask>("one", f.root + "/get/");
      if (task->Metainfo()->Load() != 0) return nullptr;
      task->BuildDataFiles();
      break;
    }
    default:
      std::filesystem::remove_all(f.root + "/byhash");
      task = std::make_shared<FuzzTask>(f.hash, f.root + "/byhash");
      // A metainfo copy left by an earlier input would spare the peer from sending it.
      std::filesystem::remove(task->Metainfo()->CopyPath());
      return task;
  }
  // Only the two tasks opened by name get here; the by-hash task took its hash in the constructor.
  hawser::InfoHashRecord r;
  r.kind = hawser::InfoHashRecord::kSingleFile;
  std::memcpy(r.hash, f.hash, 20);
  task->SetInfoHash(r);
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    std::atexit([] { std::filesystem::remove_all(Root()); });
    return f;
  }();
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  std::shared_ptr<FuzzTask> task = MakeTask(*fixture, mode);
  // Null means that the fixture's own metainfo did not load, which no input should cause.
  if (!task) std::abort();
  task->SetRunState(hawser::kRunRunning);
  std::shared_ptr<hawser::CPeerConnection> conn;
  hawser_fuzz::Feed(
      data + 1, size - 1,
      [&](int fd) {
        conn = std::make_shared<hawser::CPeerConnection>(fd, sockaddr_in{}, &hawser::CTaskMgr::Instance());
        // Both ids are 20 characters, the length of a peer id.
        const uint8_t* id =
            reinterpret_cast<const uint8_t*>((mode & 1) ? "RiV0222-fuzzingpeer0" : "-XX0100-fuzzingpeer0");
        conn->SetPeerRecord(
            std::make_unique<hawser::CPeerRecord>(htonl(INADDR_LOOPBACK), htons(6881), 0, id));
        // Greetings exchanged: the stream is messages only.
        conn->SetPeerState(hawser::kPeerBothGreetings);
        conn->SetOwner(task.get());
        task->AddConnection(conn.get());
        return true;
      },
      [&] { return conn->OnRead(); }, [] {});
  if (conn) conn->CloseQuietly();
  // The task was given a raw pointer, so it has to drop the connection before reset() releases it.
  task->RemoveConnection(conn.get());
  conn.reset();
  return 0;
}
