// One client of the communication layer that opens a peer tunnel and trades frames through it.
//
//   tunnel_peer --server HOST:PORT --name NAME --peer PEER [--peer-addr IP:PORT]
//               [--liaison IP:PORT] [--local IP] [--kind K] [--frames N]
//               [--open-wait S] [--seconds S] [--linger S] [--tcp]
//               [--after-loss [--loss-wait S]]
//
// --server    the operator's frame server (the emulator), contacted over UDP (--tcp: over TCP)
// --name      our own E164 name; --peer the peer's
// --peer-addr the peer's server link as the server sees it: with it this side asks for the
//             tunnel (try-create); without it, it waits for the peer's punch request (up to
//             --seconds), and its --open-wait counts from that request
// --liaison   the server through which the peer is reached (default: --server)
// --local     the local address to bind the tunnel socket to (default: discovered)
// --kind      tunnel kind (default 0: port 32000)
// --frames    frames of code 4242 to send and to expect (default 3)
// --open-wait seconds to wait for the tunnel to open before sending anyway, relayed (default 15)
// --seconds   seconds to wait for the peer's frames after sending (default 20)
// --linger    seconds to stay up after the last frame arrived, for the peer's sake (default 3)
// --after-loss once the first frames arrived, wait (up to --loss-wait seconds, default 60) for
//             the tunnel to stop being open (the direct path cut from outside), then send and
//             expect N more frames
//
// Prints progress lines and, last, one result line:
//   RESULT name=a peer=b state=1 open=yes path=direct path2=none offset=0 sent=3 received=3 contacted=yes
// state: the tunnel's state at the end (1 open, 0/6 punching, 2/7 waiting for the punch reply,
// 3/4 probing, 5 confirming, -1 no tunnel); path: how our first frames left (direct when the
// tunnel was open at each send, relayed when it was not, mixed otherwise), path2 the same for the
// frames after the loss (none without --after-loss); offset: the port offset the probes found
// (working port minus the port the server reported), taken when the tunnel was open; sent and
// received count all frames.
// Exit status 0 when every expected frame arrived, 1 otherwise, 2 on a usage error.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "IMCommon/CommFrame.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/TunnalManager.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace {

constexpr uint16_t kTestCode = 4242;
constexpr uint16_t kTextAttr = 300;

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  const int p = std::atoi(text.c_str() + colon + 1);
  if (p < 1 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

class Receiver : public CDispatchAgent {
 public:
  int handle_input(const char* frame, uint32_t length, void*) override {
    CCommFrame* f = CCommFrame::FromBytes(frame, length);
    if (f == nullptr) return 0;
    if (f->GetCmdCode() == kTestCode) {
      std::string text;
      f->GetStringAttribute(kTextAttr, text);
      std::printf("received frame %u: %s\n", f->GetFrameSerial(), text.c_str());
      received.fetch_add(1);
    } else if (f->GetCmdCode() == 508) {
      const unsigned char* v = nullptr;
      uint32_t n = 0;
      address_info a;
      if (f->GetAttributeByType(lanyard::p2p_attr::kOpenedAddress, v, n) && a.Decode(v, n)) {
        in_addr ia{};
        ia.s_addr = a.addr;
        std::printf("tunnel opened, local %s:%u\n", inet_ntoa(ia), ntohs(a.port));
      }
      opened.store(true);
    }
    std::fflush(stdout);
    delete f;
    return 0;
  }
  std::atomic<int> received{0};
  std::atomic<bool> opened{false};
};

void Usage(const char* self) {
  std::fprintf(
      stderr,
      "usage: %s --server HOST:PORT --name NAME --peer PEER [--peer-addr IP:PORT] [--liaison IP:PORT]\n"
      "          [--local IP] [--kind K] [--frames N] [--open-wait S] [--seconds S] [--linger S] [--tcp]\n",
      self);
}

// Another process (the peer, the server) makes the progress waited for: poll it gently.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  return morvex::test::PollUntil(done, std::chrono::seconds(seconds), std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, name, peer, peerAddr, liaison, local;
  int kind = 0, frames = 3, openWait = 15, seconds = 20, linger = 3;
  int lossWait = 60;
  bool tcp = false, afterLoss = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--server")
      server = value();
    else if (a == "--name")
      name = value();
    else if (a == "--peer")
      peer = value();
    else if (a == "--peer-addr")
      peerAddr = value();
    else if (a == "--liaison")
      liaison = value();
    else if (a == "--local")
      local = value();
    else if (a == "--kind")
      kind = std::atoi(value().c_str());
    else if (a == "--frames")
      frames = std::atoi(value().c_str());
    else if (a == "--open-wait")
      openWait = std::atoi(value().c_str());
    else if (a == "--seconds")
      seconds = std::atoi(value().c_str());
    else if (a == "--linger")
      linger = std::atoi(value().c_str());
    else if (a == "--tcp")
      tcp = true;
    else if (a == "--after-loss")
      afterLoss = true;
    else if (a == "--loss-wait")
      lossWait = std::atoi(value().c_str());
    else {
      Usage(argv[0]);
      return 2;
    }
  }
  std::string serverHost, liaisonHost, peerHost;
  uint16_t serverPort = 0, liaisonPort = 0, peerPort = 0;
  if (!SplitHostPort(server, serverHost, serverPort) || name.empty() || peer.empty() ||
      (!peerAddr.empty() && !SplitHostPort(peerAddr, peerHost, peerPort))) {
    Usage(argv[0]);
    return 2;
  }
  if (liaison.empty()) liaison = server;
  if (!SplitHostPort(liaison, liaisonHost, liaisonPort)) {
    Usage(argv[0]);
    return 2;
  }
  if (!local.empty()) lanyard::SeedLocalAddress(local);
  // The layer keeps its server list in the program folder: two peers on one host must not share it.
  std::unique_ptr<morvex::test::TempFolder> ownFolder;
  if (const char* dir = std::getenv("MORVEX_PROGRAM_DIR"); dir == nullptr || *dir == '\0') {
    ownFolder = std::make_unique<morvex::test::TempFolder>("tunnel_peer");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread runs yet
    setenv("MORVEX_PROGRAM_DIR", ownFolder->Root().c_str(), 1);
  }

  Receiver receiver;
  CCommLayProxy* layer = CCommLayProxy::instance();
  layer->RegisterHandler(kTestCode, &receiver);
  layer->RegisterHandler(508, &receiver);
  layer->SetE164Name(name.c_str());
  layer->AddServer(serverHost.c_str(), serverPort);
  layer->SetFirstConnServer(serverHost.c_str(), serverPort);
  if (layer->StartUp(tcp) != 1) {
    std::printf(
        "RESULT name=%s peer=%s state=-1 open=no path=none path2=none offset=0 sent=0 received=0 "
        "contacted=no\n",
        name.c_str(), peer.c_str());
    return 1;
  }
  unsigned long mapAddr = 0;
  unsigned short mapPort = 0;
  // Contacted, with the address the server sees us at.
  const bool contacted = WaitFor(
      [&] {
        layer->GetMapAddr(mapAddr, mapPort);
        return layer->IsContacted() && mapAddr != 0;
      },
      10);
  // No login here: the layer takes relayed tunnel frames once the system is ready.
  layer->SetSysReady(true);
  {
    in_addr ia{};
    ia.s_addr = static_cast<in_addr_t>(mapAddr);
    std::printf("%s: server %s, seen as %s:%u\n", name.c_str(), contacted ? "answered" : "silent",
                inet_ntoa(ia), ntohs(mapPort));
    std::fflush(stdout);
  }

  if (!peerAddr.empty()) {
    p2p_createinfo info;
    lanyard::CopyPeerName(info.name, peer.c_str());
    info.liaisonAddr = inet_addr(liaisonHost.c_str());
    info.liaisonPort = htons(liaisonPort);
    info.peerAddr = inet_addr(peerHost.c_str());
    info.peerPort = htons(peerPort);
    layer->TryCreateP2PTunnalForNeighbour(&info, kind);
    std::printf("%s: asked for a tunnel to %s at %s\n", name.c_str(), peer.c_str(), peerAddr.c_str());
  } else {
    std::printf("%s: waiting for %s to punch\n", name.c_str(), peer.c_str());
  }
  std::fflush(stdout);

  CTunnalManager& tunnels = CTunnalManager::Instance();
  auto withTunnel = [&](auto fn) {
    CUDPTunnal* t = tunnels.Find(peer.c_str(), kind);
    if (t == nullptr) return false;
    fn(t);
    t->Release();
    return true;
  };
  auto isOpen = [&] {
    bool open = false;
    withTunnel([&](CUDPTunnal* t) { open = t->IsContacted(); });
    return open;
  };
  // The peer that waits gets its tunnel when the requester's punch request reaches it through the
  // server, which on a loaded machine can be long after this peer started: its time to open counts
  // from then.
  if (peerAddr.empty()) WaitFor([&] { return withTunnel([](CUDPTunnal*) {}); }, seconds);
  WaitFor(isOpen, openWait);

  struct Batch {
    int sent = 0, direct = 0, relayed = 0;
    const char* Path() const {
      return sent == 0 ? "none" : direct == sent ? "direct" : relayed == sent ? "relayed" : "mixed";
    }
  };
  auto sendBatch = [&](uint32_t serialBase) {
    Batch batch;
    for (int i = 0; i < frames; ++i) {
      withTunnel([&](CUDPTunnal* t) {
        CCommFrame f(kTestCode, serialBase + static_cast<uint32_t>(i));
        const std::string text = name + " to " + peer + " #" + std::to_string(serialBase + i);
        f.AddAttribute(kTextAttr, text.data(), static_cast<uint32_t>(text.size()));
        uint32_t n = 0;
        const unsigned char* b = f.GetFrameBuffer(n);
        const bool open = t->IsContacted();
        if (t->handle_output(reinterpret_cast<const char*>(b), static_cast<int>(n), false) > 0) {
          ++batch.sent;
          ++(open ? batch.direct : batch.relayed);
        }
      });
    }
    std::printf("%s: sent %d frames (%d direct, %d relayed)\n", name.c_str(), batch.sent, batch.direct,
                batch.relayed);
    std::fflush(stdout);
    return batch;
  };

  int offset = 0;
  bool offsetKnown = false;
  withTunnel([&](CUDPTunnal* t) {
    if (t->IsContacted()) {
      offset = t->ProbeOffsetUsed();
      offsetKnown = true;
    }
  });
  const Batch first = sendBatch(1000);
  Batch second;
  bool all = WaitFor([&] { return receiver.received.load() >= frames; }, seconds);
  if (all) {
    std::printf("%s: received all %d frames\n", name.c_str(), frames);
    std::fflush(stdout);
  }
  if (all && afterLoss) {
    // The direct path is cut from outside meanwhile; the tunnel notices by its keep-alives.
    const bool lost = WaitFor([&] { return !isOpen(); }, lossWait);
    std::printf("%s: tunnel %s\n", name.c_str(), lost ? "lost" : "still open");
    std::fflush(stdout);
    second = sendBatch(2000);
    all = WaitFor([&] { return receiver.received.load() >= 2 * frames; }, seconds);
  }
  if (all) std::this_thread::sleep_for(std::chrono::seconds(linger));

  int state = -1;
  withTunnel([&](CUDPTunnal* t) {
    state = t->State();
    if (!offsetKnown) offset = t->ProbeOffsetUsed();
  });
  std::printf(
      "RESULT name=%s peer=%s state=%d open=%s path=%s path2=%s offset=%d sent=%d received=%d contacted=%s\n",
      name.c_str(), peer.c_str(), state, state == 1 ? "yes" : "no", first.Path(), second.Path(), offset,
      first.sent + second.sent, receiver.received.load(), contacted ? "yes" : "no");
  std::fflush(stdout);
  layer->Shutdown();
  layer->UnRegisterHandler(&receiver);
  return all ? 0 : 1;
}
