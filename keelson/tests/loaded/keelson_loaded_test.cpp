// libKeelson.so loaded by name ("Keelson.dll") as the reader loads it, on a GUI thread of its own,
// against the operator emulator in a network namespace: login, the paper list with the user's
// order, basic info, part lists feeding the download queue and the download thread, past issues,
// a reply that never comes, and FreeSource while the download thread waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelson/Keelson.h"
#include "lanyard/CommLayProxy.h"
#include "platform/module.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/gui_thread.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace {

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": [],
  "oem": {"code": 77, "texts": ["t1", "t2", "http://site.example", "t4", "Title"]}},
  "bob": {"password": "bpw", "id": 1002, "friends": []},
  "carol": {"password": "cpw", "id": 1003, "friends": []}})";

// The exports the tests call, bound by name.
struct Api {
  decltype(&::Initialize) Initialize;
  decltype(&::FreeSource) FreeSource;
  decltype(&::Login) Login;
  decltype(&::PaperInitialize) PaperInitialize;
  decltype(&::GetPaperCount) GetPaperCount;
  decltype(&::GetPaperIDByIndex) GetPaperIDByIndex;
  decltype(&::GetPaperName) GetPaperName;
  decltype(&::AddPaper) AddPaper;
  decltype(&::ReqPaperDetail) ReqPaperDetail;
  decltype(&::GetPartState) GetPartState;
  decltype(&::IsURLQueneEmpty) IsURLQueneEmpty;
  decltype(&::GetDownFile) GetDownFile;
  decltype(&::FInSertToTop) FInSertToTop;
  decltype(&::SafeClearDownQuene) SafeClearDownQuene;
  decltype(&::TerMinateURLQueneThread) TerMinateURLQueneThread;
  decltype(&::GetHistoryPaperList) GetHistoryPaperList;
  decltype(&::ReqHisPaperDetail) ReqHisPaperDetail;
  decltype(&::GetPaperPartCount) GetPaperPartCount;
  decltype(&::GetPaperProperty) GetPaperProperty;
  decltype(&::QueryOEMInfo) QueryOEMInfo;
  decltype(&::GetPaperHandleByPaperID) GetPaperHandleByPaperID;
  decltype(&::GetPaperPropertyByHandle) GetPaperPropertyByHandle;
  decltype(&::FreePaperHandle) FreePaperHandle;

  bool Bind(plat::HMODULE m) {
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(plat::GetProcAddress(m, name));
      ok = ok && fn != nullptr;
    };
    bind(Initialize, "Initialize");
    bind(FreeSource, "FreeSource");
    bind(Login, "Login");
    bind(PaperInitialize, "PaperInitialize");
    bind(GetPaperCount, "GetPaperCount");
    bind(GetPaperIDByIndex, "GetPaperIDByIndex");
    bind(GetPaperName, "GetPaperName");
    bind(AddPaper, "AddPaper");
    bind(ReqPaperDetail, "ReqPaperDetail");
    bind(GetPartState, "GetPartState");
    bind(IsURLQueneEmpty, "IsURLQueneEmpty");
    bind(GetDownFile, "GetDownFile");
    bind(FInSertToTop, "FInSertToTop");
    bind(SafeClearDownQuene, "SafeClearDownQuene");
    bind(TerMinateURLQueneThread, "TerMinateURLQueneThread");
    bind(GetHistoryPaperList, "GetHistoryPaperList");
    bind(ReqHisPaperDetail, "ReqHisPaperDetail");
    bind(GetPaperPartCount, "GetPaperPartCount");
    bind(GetPaperProperty, "GetPaperProperty");
    bind(QueryOEMInfo, "QueryOEMInfo");
    bind(GetPaperHandleByPaperID, "GetPaperHandleByPaperID");
    bind(GetPaperPropertyByHandle, "GetPaperPropertyByHandle");
    bind(FreePaperHandle, "FreePaperHandle");
    return ok;
  }
};

// The emulator, the library and a GUI thread; the library's calls run on that thread while the
// virtual clock moves.
class Rig {
 public:
  explicit Rig(morvex::test::VirtualClockGuard& clock) : clock_(clock) {}
  ~Rig() {
    if (module_ != nullptr) plat::FreeLibrary(module_);
  }

  bool Start(const std::string& clientSort, const std::string& extraConfig = "") {
    sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
    sandbox.WriteFile("bin/ClientSort.dat", clientSort);
    sandbox.WriteFile("bin/Morvex.ini", "[IPConfig]\r\nServerIP=127.0.0.1\r\n" + extraConfig);
    sandbox.WriteFile("accounts.json", kAccounts);
    if (!em.Start({"--tcp-port", "16000", "--udp-port", "16000", "--accounts",
                   (sandbox.Root() / "accounts.json").string(), "--papers", "demo"},
                  16091, (sandbox.Root() / "emulator.log").string()))
      return false;
    module_ = plat::LoadLibrary("Keelson.dll");
    return module_ != nullptr && api.Bind(module_);
  }

  template <class F>
  auto OnGui(F fn, uint64_t limitMs = 130000) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto value = std::make_shared<std::optional<R>>();
    gui.Post([=] {
      value->emplace(fn());
      *done = true;
    });
    // The emulator is a Python program: on a busy machine it can wait for a core longer than
    // the clock's usual patience while its answer is due.
    if (!clock_.AdvanceUntil([&] { return done->load(); }, 50, limitMs, std::chrono::milliseconds(50)))
      return std::nullopt;
    return *value;
  }
  int Frames(int code) { return em.CountFrames({"\"code\": " + std::to_string(code) + ","}); }

  morvex::test::Sandbox sandbox;
  morvex::test::Emulator em;
  morvex::test::GuiThread gui;
  Api api{};

 private:
  morvex::test::VirtualClockGuard& clock_;
  plat::HMODULE module_ = nullptr;
};

int Session() {
  morvex::test::VirtualClockGuard clock;
  Rig rig(clock);
  CHECK_OR(rig.Start("102 101"), 2);
  const Api& k = rig.api;
  CHECK_OR(rig.OnGui([&] { return k.Initialize(rig.gui.Window(), 1); }) == 1, 3);
  // The log lies in the program folder, whose path has Chinese letters and a blank.
  CHECK_OR(
      morvex::test::ReadWholeFile(rig.sandbox.ProgramDir() / "traceclient.txt").find("Software version") !=
          std::string::npos,
      70);
  // Paper requests need a logged-in account.
  CHECK_OR(rig.OnGui([&] { return k.PaperInitialize(nullptr, 0); }) == -1, 4);
  CHECK_OR(rig.OnGui([&] { return k.Login("alice", "apw", 0); }) == 16385, 5);

  // The reader's 460-byte block, field by field; its first six bytes are the caller's.
  unsigned char oem[460];
  std::memset(oem, 0xEE, sizeof oem);
  k.QueryOEMInfo(oem);
  CHECK_OR(oem[0] == 0xEE && oem[5] == 0xEE && oem[6] == 77 && oem[7] == 0, 8);
  CHECK_OR(std::strcmp(reinterpret_cast<char*>(oem + 10), "t1") == 0, 9);
  CHECK_OR(std::strcmp(reinterpret_cast<char*>(oem + 160), "http://site.example") == 0, 9);
  CHECK_OR(std::strcmp(reinterpret_cast<char*>(oem + 360), "Title") == 0, 9);

  // An id list over 10,240 ids in a group adds nothing.
  rig.em.Command("papers-malformed 1303 idcount");
  CHECK_OR(rig.OnGui([&] { return k.PaperInitialize(nullptr, 0); }) == -1, 6);
  CHECK_OR(k.GetPaperCount() == 0, 7);
  rig.em.Command("papers-malformed 1303 off");

  // The paper list in the user's order, basic info from the list's reply.
  CHECK_OR(rig.OnGui([&] { return k.PaperInitialize(nullptr, 0); }) == 1, 10);
  CHECK_OR(k.GetPaperCount() == 3, 11);
  CHECK_OR(k.GetPaperIDByIndex(0) == 102 && k.GetPaperIDByIndex(1) == 101 && k.GetPaperIDByIndex(2) == 201,
           12);
  int id = 0, type = 0;
  char name[256] = {}, date[256] = {};
  CHECK_OR(rig.OnGui([&] { return k.GetPaperName(1, &id, name, date, &type); }) == 1, 13);
  CHECK_OR(id == 101 && std::strcmp(name, "Morning Courier") == 0 && std::strcmp(date, "2008-03-05\n") == 0,
           14);
  CHECK_OR(rig.Frames(1310) == 0, 15);
  // A handle holds the paper-list lock on its thread until it is freed.
  char text[256] = {};
  unsigned textLen = sizeof text;
  CHECK_OR(rig.OnGui([&] {
    PaperHandle handle = nullptr;
    if (k.GetPaperHandleByPaperID(201, &handle) != 1) return 0;
    const int byHandle = k.GetPaperPropertyByHandle(handle, 3, text, &textLen);
    k.FreePaperHandle(handle);
    return byHandle;
  }) == 1,
           18);
  CHECK_OR(std::string(text, textLen) == "Weekly Review" && k.GetPaperCount() == 3, 19);
  // A paper without basic info asks for it (for itself and those after it).
  k.AddPaper(999, nullptr, nullptr, 3, 1);
  CHECK_OR(rig.OnGui([&] { return k.GetPaperName(3, &id, name, date, &type); }) == 1, 16);
  CHECK_OR(rig.Frames(1310) == 1 && id == 999, 17);

  // Part lists fill the queue; the download thread takes from it.
  int courier = 101;
  CHECK_OR(rig.OnGui([&] { return k.ReqPaperDetail(1, &courier); }) == 1, 20);
  CHECK_OR(k.IsURLQueneEmpty() == 0 && k.GetPartState(101, 1) == 8, 21);
  char url[1024] = {};
  int paper = 0, part = 0;
  CHECK_OR(std::async(std::launch::async, [&] { return k.GetDownFile(url, &paper, &part); }).get() == 1, 22);
  CHECK_OR(std::strcmp(url, "http://127.0.0.1/courier/0305/p1.pdf") == 0 && paper == 101 && part == 1, 23);
  CHECK_OR(k.GetPartState(101, 1) == 9, 24);
  rig.OnGui([&] {
    k.FInSertToTop(101, 3, url);
    return 0;
  });
  CHECK_OR(std::strcmp(url, "http://127.0.0.1/courier/0305/p3.pdf") == 0, 25);
  // The parts ahead of part 3 went to the end: 4, 2. Another paper: the queue is cut to its last
  // entry, which the thread then drops.
  CHECK_OR(rig.OnGui([&] { return k.SafeClearDownQuene(201); }) == 1, 26);
  CHECK_OR(rig.Frames(1306) == 1, 27);  // 201's head count is known: no part list asked for
  CHECK_OR(std::async(std::launch::async, [&] { return k.GetDownFile(url, &paper, &part); }).get() == 1, 28);
  CHECK_OR(url[0] == 0 && paper == 101 && part == 2, 29);
  CHECK_OR(k.GetPartState(101, 4) == 7 && k.GetPartState(101, 2) == 7, 30);

  // Past issues of a month (asked for once), then one issue's parts by its date and by its
  // id.
  int count = 0, ids[512] = {};
  CHECK_OR(rig.OnGui([&] { return k.GetHistoryPaperList(101, 2008, 2, &count, ids); }) == 1, 40);
  CHECK_OR(count == 1 && ids[0] == 50101 && rig.Frames(1304) == 1, 41);
  // The same year whole: the paper's own issue and the month's are known, but the year's list
  // was never asked for. Once answered, it is not asked for again, nor for a month of it.
  CHECK_OR(rig.OnGui([&] { return k.GetHistoryPaperList(101, 2008, 0, &count, ids); }) == 1, 47);
  CHECK_OR(count == 2 && ids[0] == 50101 && ids[1] == 101 && rig.Frames(1304) == 2, 48);
  CHECK_OR(rig.OnGui([&] { return k.GetHistoryPaperList(101, 2008, 0, &count, ids); }) == 1 && count == 2,
           49);
  CHECK_OR(rig.OnGui([&] { return k.GetHistoryPaperList(101, 2008, 3, &count, ids); }) == 1 && count == 1,
           49);
  CHECK_OR(rig.Frames(1304) == 2, 49);
  int historyId = -1;
  CHECK_OR(rig.OnGui([&] { return k.ReqHisPaperDetail(101, &historyId, "2008-02-28"); }) == 1, 42);
  CHECK_OR(historyId == 50101 && rig.Frames(1306) == 1, 43);
  CHECK_OR(rig.OnGui([&] { return k.ReqHisPaperDetail(101, &historyId, nullptr); }) == 1, 44);
  CHECK_OR(k.GetPaperPartCount(50101) == 3, 45);
  char owner[256] = {};
  unsigned len = sizeof owner;
  CHECK_OR(k.GetPaperProperty(50101, 3, owner, &len) == 1 && std::string(owner, len) == "Morning Courier",
           46);

  // A reply that never comes: the wait ends after 30 s of the clock.
  rig.em.Command("papers-withhold 1306 on");
  int ledger = 102;
  CHECK_OR(rig.OnGui([&] { return k.ReqPaperDetail(1, &ledger); }) == 0, 50);
  rig.em.Command("papers-withhold 1306 off");
  // Part records whose texts run past their value: refused, nothing merged.
  for (const char* variant : {"pastend", "short"}) {
    rig.em.Command(std::string("papers-malformed 1307 ") + variant);
    CHECK_OR(rig.OnGui([&] { return k.ReqPaperDetail(1, &ledger); }) == 0, 51);
    CHECK_OR(k.GetPaperPartCount(102) == 0, 52);
  }
  rig.em.Command("papers-malformed 1307 off");
  CHECK_OR(rig.OnGui([&] { return k.ReqPaperDetail(1, &ledger); }) == 1 && k.GetPaperPartCount(102) == 2, 53);
  // The queue was empty: the ledger's parts are queued and fetched.
  for (const char* expected : {"http://127.0.0.1/ledger/e/p1.pdf", "http://127.0.0.1/ledger/e/p2.pdf"}) {
    CHECK_OR(k.GetDownFile(url, &paper, &part) == 1 && std::strcmp(url, expected) == 0, 54);
  }

  // FreeSource while the download thread waits: it gets the quit entry.
  auto waiting = std::async(std::launch::async, [&] {
    char quitUrl[1024] = {};
    int p = 0, q = 0;
    const int r = k.GetDownFile(quitUrl, &p, &q);
    return r == 1 && std::strcmp(quitUrl, "READ_QUIT") == 0 && p == -6;
  });
  CHECK_OR(waiting.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout, 60);
  std::atomic<bool> freed{false};
  std::thread stop([&] {
    rig.OnGui([&] { return k.FreeSource(); });
    freed = true;
  });
  CHECK_OR(clock.AdvanceUntil([&] { return freed.load(); }, 100, 60000), 61);
  stop.join();
  CHECK_OR(waiting.get(), 62);
  // Calls after FreeSource give their failure values.
  CHECK_OR(k.GetPaperCount() == 0 && k.IsURLQueneEmpty() == 1, 63);
  return 0;
}

// The proxy of the configuration is taken only with its type, server and port all given: then
// the layer's link goes to it (a listener standing in for the proxy sees the connection), else
// straight to the server.
struct ProxyCase {
  const char* config;  // "%d" stands for the listener's port
  bool viaProxy;
};

int ProxyFromConfiguration(const ProxyCase& c) {
  morvex::test::VirtualClockGuard clock;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  CHECK_OR(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(listener, 4) == 0 &&
               ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0,
           2);
  char config[256];
  std::snprintf(config, sizeof config, c.config, ntohs(addr.sin_port));
  Rig rig(clock);
  CHECK_OR(rig.Start("", config), 3);
  CHECK_OR(rig.OnGui([&] { return rig.api.Initialize(rig.gui.Window(), 1); }) == 1, 4);
  bool proxied = false;
  const auto linked = [&] {
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted >= 0) {
      proxied = true;
      ::close(accepted);
    }
    return proxied || CCommLayProxy::instance()->IsContacted();
  };
  CHECK_OR(clock.AdvanceUntil(linked, 50, 30000), 5);
  ::close(listener);
  CHECK_OR(proxied == c.viaProxy, 6);
  rig.OnGui([&] { return rig.api.FreeSource(); });
  return 0;
}

// The reader closes its session and opens a new one in the same process: each round contacts the
// server again before it logs in, and gets the paper list.
struct RestartCase {
  const char* name;
  int useTcp;
};

int RestartsInOneProcess(const RestartCase& c) {
  morvex::test::VirtualClockGuard clock;
  Rig rig(clock);
  CHECK_OR(rig.Start("102 101"), 2);
  const Api& k = rig.api;
  for (int round = 1; round <= 3; ++round) {
    const int code = 10 * round;
    CHECK_OR(rig.OnGui([&] { return k.Initialize(rig.gui.Window(), c.useTcp); }) == 1, code);
    const auto login = rig.OnGui([&] { return k.Login("alice", "apw", 0); });
    if (login != 16385) std::fprintf(stderr, "round %d: login gave %d\n", round, login ? *login : -100);
    CHECK_OR(login == 16385, code + 1);
    CHECK_OR(rig.OnGui([&] { return k.PaperInitialize(nullptr, 0); }) == 1 && k.GetPaperCount() == 3,
             code + 2);
    CHECK_OR(rig.OnGui([&] { return k.FreeSource(); }) == 1, code + 3);
    CHECK_OR(k.GetPaperCount() == 0, code + 4);
  }
  return 0;
}

// Three readers start at once on a machine where other programs hold the UDP ports 30000 and
// 30001: each is a program of its own, and each logs in.
int ThreeReadersOnOneMachine() {
  morvex::test::VirtualClockGuard clock;
  Rig rig(clock);
  CHECK_OR(rig.Start(""), 2);
  std::vector<int> held;
  for (uint16_t port : {30000, 30001}) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    CHECK_OR(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, 3);
    held.push_back(s);
  }
  const std::string logs = rig.sandbox.Root().string();
  std::string script;
  for (const char* user : {"alice", "bob", "carol"}) {
    script += std::string("'") + PAPERS_DEMO + "' " + user + " " + user[0] + "pw >'" + logs + "/" + user +
              ".log' 2>&1 & " + user + "=$!; ";
  }
  script += "wait $alice && wait $bob && wait $carol";
  const morvex::test::CommandResult run = morvex::test::RunShell(script);
  for (const char* user : {"alice", "bob", "carol"}) {
    const std::string log = rig.sandbox.ReadFile(std::string(user) + ".log");
    if (log.find(std::string("login as ") + user + ": 16385") == std::string::npos)
      std::fprintf(stderr, "%s:\n%s\n", user, log.c_str());
    CHECK_OR(log.find(std::string("login as ") + user + ": 16385") != std::string::npos, 4);
  }
  CHECK_OR(run.exitCode == 0, 5);
  for (int s : held) ::close(s);
  return 0;
}

}  // namespace

TEST(KeelsonLoaded, ThreeReadersOnOneMachineLogIn) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ThreeReadersOnOneMachine), 0);
}

TEST(KeelsonLoaded, RestartsInOneProcess) {
  const RestartCase cases[] = {{"TCP", 1}, {"UDP", 0}};
  for (const RestartCase& c : cases)
    EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return RestartsInOneProcess(c); }), 0) << c.name;
}

TEST(KeelsonLoaded, ProxyOnlyWithTypeServerAndPort) {
  const ProxyCase cases[] = {
      {"ProxyType=1\r\nProxyServer=127.0.0.1\r\nProxyPort=%d\r\n", true},
      {"ProxyServer=127.0.0.1\r\nProxyPort=%d\r\n", false},
      {"ProxyType=1\r\nProxyPort=%d\r\n", false},
      {"ProxyType=1\r\nProxyServer=127.0.0.1\r\nProxyPort=0\r\n", false},
  };
  for (const ProxyCase& c : cases)
    EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return ProxyFromConfiguration(c); }), 0) << c.config;
}

TEST(KeelsonLoaded, SessionAgainstTheEmulator) { EXPECT_EQ(morvex::test::RunInNetNamespace(Session), 0); }
