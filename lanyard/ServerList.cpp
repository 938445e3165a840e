/*
 * Keeps the known servers in two lists, each under its own lock: reference-counted records by host
 * text, and entries by address and port that carry whether a server answers. ReadFile fills the
 * records from the ini file and, without a proxy, the entries too; WriteFile stores host texts
 * alone, so addresses are looked up again after a restart. Tick ages the entries and sends the
 * contacts, MarkAlive ends an entry's silence, and Select picks among those marked alive.
 * Addresses and ports are compared as plain numbers, so callers must pass both in network order,
 * as ReadFile does.
 */
#include "lanyard/ServerList.h"

#include <algorithm>

#include "lanyard/LocalAddress.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace lanyard {

// Adds no separator, so the program folder's text has to end in one.
std::string ProgramFile(const char* name) { return plat::GetProgramDir() + name; }

// Reads the file anew on each call. Missing keys become 0 or empty text, which Configured() takes
// as no proxy.
ProxySettings ReadProxySettings() {
  const std::string file = ProgramFile(kSettingsFile);
  ProxySettings p;
  p.type = plat::GetPrivateProfileInt("IPConfig", "ProxyType", 0, file);
  p.host = plat::GetPrivateProfileString("IPConfig", "ProxyServer", "", file);
  p.port = plat::GetPrivateProfileInt("IPConfig", "ProxyPort", 0, file);
  p.user = plat::GetPrivateProfileString("IPConfig", "ProxyUserName", "", file);
  p.password = plat::GetPrivateProfileString("IPConfig", "ProxyPsw", "", file);
  return p;
}

}  // namespace lanyard

// Takes no lock: two threads may look up the same name at once, and the address stored last is
// kept.
uint32_t CServerRecord::Resolve(bool cancellable) {
  uint32_t known = addr_.load();
  if (known != kUnresolved) return known;
  uint32_t a = plat::inet_addr(host_.c_str());
  if (a == plat::INADDR_NONE_VALUE) a = ResolveHostOnce(host_.c_str(), cancellable);
  // An unresolved name is tried again next time rather than kept as 0 for ever.
  if (a != 0) addr_.store(a);
  return a;
}

CServerRecords::CServerRecords() { plat::InitializeCriticalSection(&lock_); }

CServerRecords::~CServerRecords() {
  Clear();
  plat::DeleteCriticalSection(&lock_);
}

// Compares the exact host text, so a name and its dotted address make two records. The list takes
// its own reference; the caller still has to release the one it holds.
bool CServerRecords::AddRecord(CServerRecord* record) {
  if (record == nullptr) return false;
  plat::CritSecLock g(lock_);
  for (CServerRecord* r : records_) {
    if (r->Host() == record->Host()) return false;
  }
  record->AddRef();
  records_.push_back(record);
  return true;
}

CServerRecord* CServerRecords::Find(const std::string& host) {
  plat::CritSecLock g(lock_);
  for (CServerRecord* r : records_) {
    if (r->Host() == host) {
      // Taken while the list is locked, so that Clear on another thread cannot drop the last
      // reference before the caller has one.
      r->AddRef();
      return r;
    }
  }
  return nullptr;
}

uint32_t CServerRecords::FindAddress(const std::string& host) {
  CServerRecord* r = Find(host);
  if (r == nullptr) return 0;
  // Resolved outside the lock: a slow name must not hold up the transports.
  uint32_t a = r->Resolve();
  r->Release();
  return a;
}

// Compares pointers without reading through `current`, which may therefore be null or already
// removed. With A, B, C: after B comes C, after C or null comes A; a single record follows itself.
CServerRecord* CServerRecords::Next(const CServerRecord* current) {
  plat::CritSecLock g(lock_);
  if (records_.empty()) return nullptr;
  auto it = std::find(records_.begin(), records_.end(), current);
  CServerRecord* next = (it == records_.end() || it + 1 == records_.end()) ? records_.front() : *(it + 1);
  next->AddRef();
  return next;
}

std::vector<std::string> CServerRecords::Hosts() {
  plat::CritSecLock g(lock_);
  std::vector<std::string> out;
  for (CServerRecord* r : records_) out.push_back(r->Host());
  return out;
}

size_t CServerRecords::Count() {
  plat::CritSecLock g(lock_);
  return records_.size();
}

// The records are released after the lock is left, so no record's destructor runs under it. Those
// still referenced elsewhere live on.
void CServerRecords::Clear() {
  std::vector<CServerRecord*> old;
  {
    plat::CritSecLock g(lock_);
    old.swap(records_);
  }
  for (CServerRecord* r : old) r->Release();
}

// Gaps are allowed: with ServerCount 3 and an empty ServerName_1, entries 0 and 2 are read.
// Without a proxy each name may block in the resolver.
void CServerRecords::ReadFile(const std::string& path, bool proxyConfigured, CServerLiveness& liveness) {
  int count = plat::GetPrivateProfileInt(lanyard::kServerListSection, "ServerCount", 0, path.c_str());
  // A damaged count must not make us walk millions of keys.
  count = std::clamp(count, 0, 4096);
  for (int i = 0; i < count; ++i) {
    std::string key = "ServerName_" + std::to_string(i);
    char host[256] = {};
    plat::GetPrivateProfileString(lanyard::kServerListSection, key.c_str(), "", host, sizeof(host),
                                  path.c_str());
    if (host[0] == '\0') continue;
    CServerRecord* r = new CServerRecord(host);
    r->AddRef();
    if (!proxyConfigured) {
      uint32_t a = r->Resolve();
      // A name that did not resolve joins as address 0, which Tick does not contact; several such
      // names share one entry, because Add drops equal pairs.
      liveness.Add(a, htons(lanyard::kDefaultServerPort));
    }
    AddRecord(r);
    r->Release();
  }
}

// After the list has shrunk, higher ServerName_ keys may remain in the file; ReadFile stops at
// ServerCount and does not see them.
bool CServerRecords::WriteFile(const std::string& path) {
  plat::CritSecLock g(lock_);
  bool ok = plat::WritePrivateProfileString(lanyard::kServerListSection, "ServerCount",
                                            std::to_string(records_.size()).c_str(), path.c_str()) != 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    std::string key = "ServerName_" + std::to_string(i);
    // The write stands left of the && so that it still runs after an earlier key has failed.
    ok = plat::WritePrivateProfileString(lanyard::kServerListSection, key.c_str(),
                                         records_[i]->Host().c_str(), path.c_str()) != 0 &&
         ok;
  }
  return ok;
}

CServerLiveness& CServerLiveness::Instance() {
  static CServerLiveness* list = new CServerLiveness();
  return *list;
}

CServerLiveness::CServerLiveness() { plat::InitializeCriticalSection(&lock_); }
CServerLiveness::~CServerLiveness() { plat::DeleteCriticalSection(&lock_); }

// A new entry starts as not alive, so Select passes over it until MarkAlive has been called for
// it.
void CServerLiveness::Add(uint32_t addr, uint16_t port) {
  plat::CritSecLock g(lock_);
  for (const Entry& e : entries_) {
    if (e.addr == addr && e.port == port) return;
  }
  Entry e;
  e.addr = addr;
  e.port = port;
  entries_.push_back(e);
}

// Goes by list order. When it returns false, `addr` and `port` keep the caller's values.
bool CServerLiveness::Select(uint32_t& addr, uint16_t& port) {
  plat::CritSecLock g(lock_);
  for (const Entry& e : entries_) {
    // Another server is another address or another port: the servers share port 16000.
    if (e.alive && !(e.addr == addr && e.port == port)) {
      addr = e.addr;
      port = e.port;
      return true;
    }
  }
  return false;
}

void CServerLiveness::MarkAlive(uint32_t addr, uint16_t port) {
  plat::CritSecLock g(lock_);
  for (Entry& e : entries_) {
    if (e.addr == addr && e.port == port) {
      e.alive = true;
      e.unanswered = 0;
      e.probed = false;
    }
  }
}

bool CServerLiveness::IsAlive(uint32_t addr, uint16_t port) {
  plat::CritSecLock g(lock_);
  for (const Entry& e : entries_) {
    if (e.addr == addr && e.port == port) return e.alive;
  }
  return false;
}

// An entry added before the first tick, with no answer and its contacts sent, is contacted at
// ticks_ 0, 5 and 10. At ticks_ 15 its count has reached 15, so it loses `alive` and rests for
// more than 600 seconds.
void CServerLiveness::Tick(IContactProber& prober) {
  plat::CritSecLock g(lock_);
  const int64_t now = plat::GetUnixTime();
  int sent = 0;
  for (Entry& e : entries_) {
    if (e.down) {
      // Back from its rest with a fresh count, so that it is probed before it can go down again.
      if (now - e.downSince > kRestSeconds) {
        e.down = false;
        e.unanswered = 0;
        e.probed = false;
      }
      continue;
    }
    if (e.unanswered++ >= kSilentTicks) {
      e.alive = false;
      // Only a server that was really contacted goes to rest. One that is silent because its turn
      // never came stays in the round.
      if (e.probed) {
        e.down = true;
        e.downSince = now;
        e.probed = false;
        continue;
      }
    }
    // The contact is sent with the list locked, so a slow prober holds up Select and MarkAlive.
    // When nothing was sent, `probed` stays as it was.
    if (ticks_ % kProbeEvery == 0 && e.addr != 0 && prober.ContactServer(e.addr, e.port)) {
      e.probed = true;
      // Leaving the loop also skips the ageing of the entries further down for this tick.
      if (++sent >= kProbesPerRound) break;
    }
  }
  ++ticks_;
}

std::vector<CServerLiveness::Entry> CServerLiveness::Snapshot() {
  plat::CritSecLock g(lock_);
  return entries_;
}

void CServerLiveness::Clear() {
  plat::CritSecLock g(lock_);
  entries_.clear();
  // Makes the next Tick a probing round, as 0 is a multiple of kProbeEvery.
  ticks_ = 0;
}
