/*
 * Stores the link's state for the whole process and posts the two local notices about the server
 * connection. The methods here copy values in and out under one lock, so an address and port set
 * together are also read together. SetContacted reaches beyond the stored state: its change from
 * false to true queues a notice. Ports and addresses are kept as given, without byte order
 * conversion.
 */
#include "lanyard/SystemInfo.h"

#include <arpa/inet.h>

#include <cstring>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/Dispatcher.h"

// Never deleted, so threads still running at process exit can go on using it.
CSystemInfo& CSystemInfo::Instance() {
  static CSystemInfo* info = new CSystemInfo();
  return *info;
}

CSystemInfo::CSystemInfo() {
  plat::InitializeCriticalSection(&lock_);
  // Network order, like the value SetLocalUdpPort is expected to replace it with.
  localUdpPort_ = htons(30000);
}

// Clears the contacted flag directly, so the next SetContacted(true) counts as a change and posts
// again.
void CSystemInfo::Reset() {
  plat::CritSecLock g(lock_);
  std::memset(name_, 0, sizeof(name_));
  userId_ = 0;
  contacted_ = ready_ = nat_ = false;
  localAddr_ = mapAddr_ = serverAddr_ = mediaAddr_ = sysInfoValue_ = 0;
  mapPort_ = serverPort_ = mediaPort_ = 0;
  localUdpPort_ = htons(30000);
  serverHost_.clear();
}

// Copies all 16 bytes, terminator included. Without a name the caller gets zeros and false.
bool CSystemInfo::GetOwnName(char (&name)[16]) {
  plat::CritSecLock g(lock_);
  std::memcpy(name, name_, sizeof(name_));
  return name_[0] != '\0';
}

// One hold of the lock covers all five values, so they belong to the same moment.
ISystemInfo::Location CSystemInfo::GetLocation() {
  plat::CritSecLock g(lock_);
  Location l;
  l.natFlag = nat_ ? 1 : 0;
  l.mapAddr = mapAddr_;
  l.mapPort = mapPort_;
  l.serverAddr = serverAddr_;
  l.serverPort = serverPort_;
  return l;
}

void CSystemInfo::SetOwnName(const char* name) {
  plat::CritSecLock g(lock_);
  std::memset(name_, 0, sizeof(name_));
  // At most 15 characters go into the zeroed 16 bytes, so a terminator remains: a name of 20
  // characters keeps its first 15. Null leaves the name empty.
  if (name != nullptr) std::strncpy(name_, name, kMaxName);
}

// Only the change is reported: true, true, false, true posts two notices. The post comes after the
// lock is released, so the dispatcher is not entered while it is held.
void CSystemInfo::SetContacted(bool on) {
  bool rising;
  {
    plat::CritSecLock g(lock_);
    rising = on && !contacted_;
    contacted_ = on;
  }
  if (rising) lanyard::PostServerConnected();
}

bool CSystemInfo::IsContacted() {
  plat::CritSecLock g(lock_);
  return contacted_;
}
void CSystemInfo::SetSysReady(bool on) {
  plat::CritSecLock g(lock_);
  ready_ = on;
}
bool CSystemInfo::IsSysReady() {
  plat::CritSecLock g(lock_);
  return ready_;
}
void CSystemInfo::SetLocalAddr(uint32_t a) {
  plat::CritSecLock g(lock_);
  localAddr_ = a;
}
uint32_t CSystemInfo::LocalAddr() {
  plat::CritSecLock g(lock_);
  return localAddr_;
}
void CSystemInfo::SetLocalUdpPort(uint16_t p) {
  plat::CritSecLock g(lock_);
  localUdpPort_ = p;
}
uint16_t CSystemInfo::LocalUdpPort() {
  plat::CritSecLock g(lock_);
  return localUdpPort_;
}
void CSystemInfo::SetMapAddr(uint32_t a, uint16_t p, bool nat) {
  plat::CritSecLock g(lock_);
  mapAddr_ = a;
  mapPort_ = p;
  nat_ = nat;
}
void CSystemInfo::GetMapAddr(uint32_t& a, uint16_t& p) {
  plat::CritSecLock g(lock_);
  a = mapAddr_;
  p = mapPort_;
}
void CSystemInfo::SetServer(uint32_t a, uint16_t p) {
  plat::CritSecLock g(lock_);
  serverAddr_ = a;
  serverPort_ = p;
}
// Leaves the port from the last SetServer in place.
void CSystemInfo::SetServerAddr(uint32_t a) {
  plat::CritSecLock g(lock_);
  serverAddr_ = a;
}
void CSystemInfo::GetServer(uint32_t& a, uint16_t& p) {
  plat::CritSecLock g(lock_);
  a = serverAddr_;
  p = serverPort_;
}
void CSystemInfo::SetServerHost(const std::string& host) {
  plat::CritSecLock g(lock_);
  serverHost_ = host;
}
// Returns a copy, because SetServerHost may replace the text as soon as the lock is released.
std::string CSystemInfo::ServerHost() {
  plat::CritSecLock g(lock_);
  return serverHost_;
}
void CSystemInfo::SetSysInfoValue(uint32_t v) {
  plat::CritSecLock g(lock_);
  sysInfoValue_ = v;
}
void CSystemInfo::SetMediaAddr(uint32_t a, uint16_t p) {
  plat::CritSecLock g(lock_);
  mediaAddr_ = a;
  mediaPort_ = p;
}

namespace lanyard {

// Queues the notice rather than handling it here; the frame is not touched again after Post.
void PostServerDisconnected(uint32_t reason) {
  auto* f = new CCommFrame(COMM_CONST::LOCAL_SERVER_DISCONNECTED, 0);
  f->AddU32Attribute(COMM_CONST::DISCONNECT_REASON, reason);
  CFrameDispatcher::Instance().Post(f);
}

void PostServerConnected() {
  CFrameDispatcher::Instance().Post(new CCommFrame(COMM_CONST::LOCAL_SERVER_CONNECTED, 0));
}

}  // namespace lanyard
