#pragma once
// Base of every comm handler of the layer (server transports, TCP links, UDP tunnels): the socket
// handle, the default answer of each comm handler operation, the link's send lock and the joining
// of frames that a sender split into UDP fragments (code 1005).
//
// Fragment frame: header serial = the fragment's index (0 first), attribute 230 = serial number
// of the split frame (its group), attribute 229 = this fragment's bytes. The fragments of a group
// in index order concatenate to the whole split frame, header included.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommHandler.h"
#include "platform/socket.h"
#include "platform/sync.h"

class CProtoAdapter : public CCommHandler {
 public:
  // Time to live of a fragment, in ageing steps.
  static constexpr uint32_t kFragmentTtl = 50;
  // Largest frame joined, and most fragment bytes an adapter holds at once.
  static constexpr uint32_t kMaxJoinedFrame = 1u << 20;
  static constexpr size_t kMaxHeldBytes = 1u << 20;
  // Most fragments held at once: each join walks them all.
  static constexpr size_t kMaxHeldFragments = 4096;
  // Copies of the confirmation 507 a tunnel sends for a joined frame.
  static constexpr int kJoinConfirmations = 3;

  struct FragmentRecord {
    uint32_t group;
    uint32_t index;
    uint32_t ttl;
    std::vector<unsigned char> bytes;
  };

  CProtoAdapter();
  ~CProtoAdapter() override;
  CProtoAdapter(const CProtoAdapter&) = delete;
  CProtoAdapter& operator=(const CProtoAdapter&) = delete;

  void close() override {}
  bool IsContacted() override { return false; }
  plat::SOCKET get_handle() override { return socket_; }
  void set_server(uint32_t addr, uint16_t port) override {}
  char* get_frame() override { return nullptr; }
  int initialize(uint32_t addr, uint16_t port) override { return 0; }
  int handle_timeout(int ticks) override { return 0; }
  int send_to(const char* bytes, int len, uint32_t addr, uint16_t port) override { return 0; }
  int handle_output(const char* bytes, int len, bool queued) override { return 0; }
  int handle_input(plat::SOCKET s, sockaddr_in* sender) override { return 0; }
  int handle_close(plat::SOCKET s) override { return 0; }
  bool IsWriteBlocked() override { return false; }

  // Takes one fragment frame. When it completes its group, the joined frame is in
  // JoinedFrame() and its length (the sum of the fragments' bytes) is returned; otherwise 0.
  // Duplicates, fragments without 229 or 230, a first fragment too short to hold a header and
  // groups that would pass kMaxJoinedFrame give 0 and are not kept.
  uint32_t JoinFragment(const CCommFrame& fragment);
  const unsigned char* JoinedFrame() const { return joined_.data(); }
  size_t JoinedCapacity() const { return joined_.size(); }

  // One ageing step: every fragment loses one step of its time to live and those at 0 are
  // dropped; with `trace` each dropped one is written to the trace log. Returns the number dropped.
  size_t AgeFragments(bool trace);
  // Counts one tick of the tunnel manager and ages on every tenth.
  size_t TickFragments();

  size_t HeldFragments() const { return fragments_.size(); }
  size_t HeldBytes() const { return heldBytes_; }

  // Sends the confirmation 507 (attribute 239 = group) three times through handle_output.
  void ConfirmJoined(uint32_t group);

  // Serialises the link's writes between the caller's thread (first sends) and the reactor's
  // threads. Taken last: no other lock is waited for while it is held.
  plat::CRITICAL_SECTION& SendLock() { return sendLock_; }

 protected:
  plat::SOCKET socket_ = plat::INVALID_SOCKET;

 private:
  void DropGroup(uint32_t group);
  // Makes room for `bytes` more by dropping the oldest fragments of other groups.
  bool MakeRoom(size_t bytes, uint32_t group);

  std::vector<unsigned char> joined_;
  std::list<FragmentRecord> fragments_;
  size_t heldBytes_ = 0;
  uint32_t ticks_ = 0;
  plat::CRITICAL_SECTION sendLock_;
};
