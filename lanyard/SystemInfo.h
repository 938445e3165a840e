#pragma once
// The process-wide system information: own name, user id, addresses and the link's flags, all
// under one lock. Setting the contacted flag from false to true posts the server-connected notice.
#include <cstdint>
#include <string>

#include "lanyard/LayerServices.h"
#include "platform/sync.h"

class CSystemInfo : public ISystemInfo {
 public:
  static constexpr size_t kMaxName = 15;
  static CSystemInfo& Instance();

  bool GetOwnName(char (&name)[16]) override;
  Location GetLocation() override;

  void SetOwnName(const char* name);
  const char* OwnNamePointer() { return name_; }
  void SetUserId(unsigned long id) { userId_ = id; }
  unsigned long UserId() const { return userId_; }

  void SetContacted(bool on);
  bool IsContacted();
  void SetSysReady(bool on);
  bool IsSysReady();

  void SetLocalAddr(uint32_t a);
  uint32_t LocalAddr();
  void SetLocalUdpPort(uint16_t p);
  uint16_t LocalUdpPort();
  void SetMapAddr(uint32_t a, uint16_t p, bool nat);
  void GetMapAddr(uint32_t& a, uint16_t& p);
  void SetServer(uint32_t a, uint16_t p);
  void SetServerAddr(uint32_t a);
  void GetServer(uint32_t& a, uint16_t& p);
  void SetServerHost(const std::string& host);
  std::string ServerHost();
  void SetSysInfoValue(uint32_t v);
  void SetMediaAddr(uint32_t a, uint16_t p);

  plat::CRITICAL_SECTION& Lock() { return lock_; }
  // Back to the state at creation (tests).
  void Reset();

 private:
  CSystemInfo();
  plat::CRITICAL_SECTION lock_;
  char name_[kMaxName + 1] = {};
  unsigned long userId_ = 0;
  bool contacted_ = false;
  bool ready_ = false;
  bool nat_ = false;
  uint32_t localAddr_ = 0;
  uint16_t localUdpPort_ = 0;
  uint32_t mapAddr_ = 0;
  uint16_t mapPort_ = 0;
  uint32_t serverAddr_ = 0;
  uint16_t serverPort_ = 0;
  std::string serverHost_;
  uint32_t sysInfoValue_ = 0;
  uint32_t mediaAddr_ = 0;
  uint16_t mediaPort_ = 0;
};

namespace lanyard {
// Notices 2501 (with the reason as attribute 115) and 2502 into the dispatcher's queue.
void PostServerDisconnected(uint32_t reason);
void PostServerConnected();
inline constexpr uint32_t kReasonServerEnded = 600;
inline constexpr uint32_t kReasonUnreachable = 601;
}  // namespace lanyard
