#pragma once
// The servers the client knows, in two forms: the server records (one per host text), which the
// TCP transport rotates through and which are kept in "MorvexServer.ini" so that the next start
// knows every server learned before; and the liveness list (one entry per address and port),
// which the UDP transport probes with CONTACT to learn which servers answer.
#include <cstdint>
#include <string>
#include <vector>

#include "IMCommon/RefCounted.h"
#include "platform/sync.h"

namespace lanyard {

inline constexpr uint16_t kDefaultServerPort = 16000;
inline constexpr const char* kServerListFile = "MorvexServer.ini";
inline constexpr const char* kServerListSection = "ServerCnfig";
inline constexpr const char* kSettingsFile = "Morvex.ini";

// "Morvex.ini", section "IPConfig".
struct ProxySettings {
  int type = 0;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  bool Configured() const { return type != 0 && !host.empty() && port != 0; }
};
ProxySettings ReadProxySettings();
inline bool ProxyConfigured() { return ReadProxySettings().Configured(); }

// Full path of a file in the program folder.
std::string ProgramFile(const char* name);

}  // namespace lanyard

// One server by its host text (a name or a dotted address).
class CServerRecord : public CRefCounted {
 public:
  static constexpr uint32_t kUnresolved = 0xFFFFFFFFu;
  explicit CServerRecord(std::string host) : host_(std::move(host)) {}

  const std::string& Host() const { return host_; }
  uint32_t failures = 0;

  // The address in network order (0 when it cannot be resolved); resolved once and kept. A
  // dotted text needs no resolver. Blocks up to the resolver's limit otherwise.
  uint32_t Resolve(bool cancellable = false);
  bool IsResolved() const { return addr_.load() != kUnresolved; }
  uint32_t Address() const { return addr_.load(); }

 private:
  std::string host_;
  std::atomic<uint32_t> addr_{kUnresolved};
};

class CServerLiveness;

// Records in the order they were added. Holders of a record take a reference of their own.
class CServerRecords {
 public:
  CServerRecords();
  ~CServerRecords();
  CServerRecords(const CServerRecords&) = delete;
  CServerRecords& operator=(const CServerRecords&) = delete;

  // False (nothing added) when a record with that host text exists; else takes a reference.
  bool AddRecord(CServerRecord* record);
  // The record of that host text with a reference for the caller, or null.
  CServerRecord* Find(const std::string& host);
  // The resolved address of that host's record (resolving it now when needed); 0 without one.
  uint32_t FindAddress(const std::string& host);
  // The record after `current` (the first when `current` is the last or not listed), with a
  // reference for the caller; null when the list is empty.
  CServerRecord* Next(const CServerRecord* current);
  std::vector<std::string> Hosts();
  size_t Count();
  void Clear();

  // Reads the server list file: each host becomes a record and, without a proxy, its address
  // joins the liveness list with port 16000. Hosts already known are skipped.
  void ReadFile(const std::string& path, bool proxyConfigured, CServerLiveness& liveness);
  // Writes every record's host text; false when the file could not be written.
  bool WriteFile(const std::string& path);

  plat::CRITICAL_SECTION& Lock() { return lock_; }

 private:
  plat::CRITICAL_SECTION lock_;
  std::vector<CServerRecord*> records_;
};

// What the liveness list needs of the UDP transport.
class IContactProber {
 public:
  virtual ~IContactProber() = default;
  // Sends CONTACT to that server; false when nothing was sent.
  virtual bool ContactServer(uint32_t addr, uint16_t port) = 0;
};

class CServerLiveness {
 public:
  // Ticks without an answer before a server counts as silent; seconds a silent probed server
  // rests; ticks between probing rounds; servers contacted in one round at most.
  static constexpr uint32_t kSilentTicks = 15;
  static constexpr int64_t kRestSeconds = 600;
  static constexpr uint32_t kProbeEvery = 5;
  static constexpr int kProbesPerRound = 2;

  struct Entry {
    uint32_t addr = 0;
    uint16_t port = 0;
    bool alive = false;
    uint32_t unanswered = 0;
    bool down = false;
    int64_t downSince = 0;
    bool probed = false;
  };

  static CServerLiveness& Instance();
  CServerLiveness();
  ~CServerLiveness();
  CServerLiveness(const CServerLiveness&) = delete;
  CServerLiveness& operator=(const CServerLiveness&) = delete;

  void Add(uint32_t addr, uint16_t port);
  // The first alive entry other than (addr, port); written back.
  bool Select(uint32_t& addr, uint16_t& port);
  void MarkAlive(uint32_t addr, uint16_t port);
  bool IsAlive(uint32_t addr, uint16_t port);
  void Tick(IContactProber& prober);

  std::vector<Entry> Snapshot();
  void Clear();

 private:
  plat::CRITICAL_SECTION lock_;
  std::vector<Entry> entries_;
  uint32_t ticks_ = 0;
};
