// Peer lists of the rendezvous server to a download, paged. A download of the engine's own
// tracker's content has a UDP link of its own to the server; a list that reaches it there asks for the next
// page over that link until the last; a list over the TCP link never asks again. The emulated server on its
// real port in a network namespace; the checks run in the namespace's child and report by exit code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/peer_record.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/rendezvous_task.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;

int PagedOverTheDownloadsLink() {
  test::TestFolder folder;
  folder.UseAsEngineFolder();
  test::RendezvousEmulator emulator("127.0.0.1", 8081);
  if (!emulator.Start()) return 2;
  // Three peers, two a page: page 0 names page 1 next, page 1 is the last.
  for (const char* p : {"RiV0222-pagedpeer001 2 192.0.2.1 7001 10.0.0.1 7001",
                        "RiV0222-pagedpeer002 1 192.0.2.2 7002 10.0.0.2 7002",
                        "RiV0222-pagedpeer003 0 192.0.2.3 7003 10.0.0.3 7003"})
    emulator.Command(std::string("addpeer ") + p);
  emulator.Command("pagesize 2");
  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(8080);
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = "RiV0222-udppagetest0";
  }
  InstallNetworkParts();
  RegisterP2PTaskFactories();
  CTaskMgr& mgr = CTaskMgr::Instance();
  mgr.StartDispatchers();
  // Content of the engine's own tracker: its start makes the download's UDP link to the server.
  // Two pieces; nothing is fetched here, so their hashes are any 40 bytes.
  const std::string pieces(40, 'h');
  folder.Write("Data/paged.get",
               "d8:announce30:http://127.0.0.1:8080/announce4:infod6:lengthi40000e4:name5:paged"
               "12:piece lengthi32768e6:pieces40:" +
                   pieces + "ee");
  int result = 0;
  const uint32_t number = mgr.AddMetainfoTask(folder.Path("Download/paged.bin"), "paged", false);
  std::shared_ptr<CP2PTask> found;
  for (const auto& t : mgr.Tasks())
    if (t->TaskNumber() == number && number != 0) found = std::dynamic_pointer_cast<CP2PTask>(t);
  CSocketBase* link = found ? found->TrackerLink() : nullptr;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (!found || !found->Metainfo()->NamesOwnTracker()) {
    result = 3;
  } else if (!link || link->Kind() != kKindUdpSocket ||
             link->PeerRecord()->Address() != Engine().trackerAddress ||
             getsockname(link->Socket(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    result = 4;
  } else {
    CP2PTask& task = *found;
    const std::string at = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    // The server sends page 0 over the link; the download asks for page 1 over it, gets the
    // last page and asks no more.
    if (emulator.Command("listto " + at + " 0") != "ok") {
      result = 10;
    } else if (!PollUntil([&] { return task.PeerListRounds() == 2; })) {
      result = 11;
    } else if (task.LastPage() != 0xFF || emulator.Count(rdv::kPeerQuery) != 1 ||
               emulator.LastByte(rdv::kPeerQuery, 27) != 1) {
      result = 12;
    } else if (QueuePeerQuery(mgr, &task, 0) != 0) {
      result = 13;
    } else {
      // Page 0 over the TCP link names page 1 as well, and is followed by nothing.
      mgr.ServiceRendezvousLink();
      if (!PollUntil([&] { return task.PeerListRounds() == 3 && !mgr.RendezvousLink(); })) {
        result = 14;
      } else if (task.LastPage() != 1) {
        result = 15;
      } else if (emulator.Command("listto " + at + " 0") != "ok" ||
                 !PollUntil([&] { return task.PeerListRounds() == 5; })) {
        // Asked again over UDP, the next query there is the second: none came after the TCP list.
        result = 16;
      } else if (emulator.Count(rdv::kPeerQuery) != 2 || emulator.LastByte(rdv::kPeerQuery, 27) != 1) {
        result = 17;
      } else if (emulator.Command("received").find("\"link\"") == std::string::npos) {
        result = 18;
      }
    }
  }
  mgr.StopAllTasks();
  mgr.StopDispatchers();
  Factories() = TaskFactory{};
  return result;
}

TEST(P2PTaskUdpPagingTest, OwnTrackerContentGetsAUdpLinkAndPagesFollowOverItNeverOverTcp) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(PagedOverTheDownloadsLink), 0);
}

}  // namespace
}  // namespace hawser
