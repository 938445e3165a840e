// Named objects and window messages between two processes: this test and the peer program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

using namespace plat;

namespace {

// A running peer with its stdin and stdout on pipes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {PLATFORM_PEER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() {
    CloseStdin();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The next line the peer printed; empty when it ended first. The limit only guards
  // against a hang.
  std::string ReadLine() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > until) return "<hang>";
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return line;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t Pid() const { return pid_; }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  int Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class Ipc : public ::testing::Test {
 protected:
  morvex::test::Sandbox sandbox_;  // MORVEX_RUNTIME_DIR of this test and its peers
};

TEST_F(Ipc, NamedMutexExistsWhileItsHolderLivesAndCanBeMadeAnewAfterAKill) {
  Peer holder({"mutex-hold", "Nuvel3"});
  ASSERT_EQ(holder.ReadLine(), "created 0");

  // Here it exists, and the holder owns it.
  HANDLE mine = CreateMutex(nullptr, FALSE, "Nuvel3");
  ASSERT_TRUE(mine);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  CloseHandle(mine);
  {
    Peer second({"mutex-probe", "Nuvel3"});
    EXPECT_EQ(second.ReadLine(), "183 258");  // ERROR_ALREADY_EXISTS, WAIT_TIMEOUT
  }

  holder.Kill();
  // Nobody holds it any more: a new creator makes it afresh, not abandoned, and owns it.
  Peer third({"mutex-probe", "Nuvel3"});
  EXPECT_EQ(third.ReadLine(), "0 0");
  third.Reap();
  HANDLE again = CreateMutex(nullptr, TRUE, "Nuvel3");
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
}

TEST_F(Ipc, NamedMutexExcludesAcrossProcessesAndReportsAnAbandonedOwner) {
  HANDLE m = CreateMutex(nullptr, FALSE, "SharedLock");
  ASSERT_TRUE(m);
  Peer holder({"mutex-hold", "SharedLock"});
  ASSERT_EQ(holder.ReadLine(), "created 183");
  // Only a creator gets initial ownership; the peer joined an existing mutex.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  holder.Kill();

  // Owner dies while holding: the next owner learns it was abandoned.
  Peer owner({"mutex-hold", "Abandoned"});
  ASSERT_EQ(owner.ReadLine(), "created 0");
  HANDLE a = CreateMutex(nullptr, FALSE, "Abandoned");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  owner.Kill();
  EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(a));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(a));

  // A thread of this process that ends holding it abandons it too; other processes see that.
  HANDLE t = CreateThread([&]() -> DWORD { return WaitForSingleObject(a, INFINITE); });
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  Peer probe({"mutex-probe", "Abandoned"});
  EXPECT_EQ(probe.ReadLine(), "183 128");  // ERROR_ALREADY_EXISTS, WAIT_ABANDONED
  probe.Reap();
  // Once no process holds a handle, the name is free and a creator starts afresh.
  CloseHandle(a);
  Peer fresh({"mutex-probe", "Abandoned"});
  EXPECT_EQ(fresh.ReadLine(), "0 0");
}

TEST_F(Ipc, NamedEventOpensOnlyWhileACreatorLivesAndSignalsAcross) {
  {
    Peer opener({"event-open-set", "PaperEventDead"});
    EXPECT_EQ(opener.ReadLine(), "open-failed 2");
  }
  SetLastError(0);
  EXPECT_FALSE(OpenEvent(EVENT_ALL_ACCESS, FALSE, "PaperEventDead"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Peer creates and waits; we open and set.
  Peer creator({"event-create", "PaperEventDead"});
  ASSERT_EQ(creator.ReadLine(), "ready");
  HANDLE ev = OpenEvent(EVENT_ALL_ACCESS, FALSE, "PaperEventDead");
  ASSERT_TRUE(ev);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(creator.ReadLine(), "signalled");
  // Auto-reset: the peer's wait took the signal.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  // We wait; a third process sets it.
  HANDLE waiter = CreateThread([&]() -> DWORD { return WaitForSingleObject(ev, INFINITE); });
  {
    Peer setter({"event-open-set", "PaperEventDead"});
    EXPECT_EQ(setter.ReadLine(), "set");
  }
  EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);

  // Once every holder is gone, the event is gone with them.
  creator.Kill();
  CloseHandle(ev);
  Peer late({"event-open-set", "PaperEventDead"});
  EXPECT_EQ(late.ReadLine(), "open-failed 2");
}

TEST_F(Ipc, NamedSemaphoreCountIsShared) {
  HANDLE s = CreateSemaphore(nullptr, 0, 2, "RivloExit");
  ASSERT_TRUE(s);
  HANDLE same = CreateSemaphore(nullptr, 0, 2, "RivloExit");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "RivloExit"));
  EXPECT_TRUE(ReleaseSemaphore(same, 2, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

// What a process leaves in the runtime folder: the socket of its windows and the files of the
// named objects it held.
std::set<std::string> LeftBy(const std::filesystem::path& dir, pid_t pid, const std::string& name) {
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n == "wnd-" + std::to_string(pid) + ".sock" || n.find("." + name + ".") != std::string::npos)
      left.insert(n);
  }
  return left;
}

TEST_F(Ipc, AProcessTakesItsSocketAndObjectsAlongAndTheNextStartRemovesWhatAKilledOneLeft) {
  const std::filesystem::path dir = sandbox_.RuntimeDir();
  {
    Peer ends({"hold-all", "Leaving"});
    ASSERT_EQ(ends.ReadLine(), "ready");
    EXPECT_EQ(LeftBy(dir, ends.Pid(), "Leaving").size(), 10u);  // the socket, three files each
    ends.CloseStdin();
    EXPECT_EQ(ends.Reap(), 0);
    EXPECT_EQ(LeftBy(dir, ends.Pid(), "Leaving"), std::set<std::string>{});
  }
  // Held here as well: the one that ends leaves the objects to us, and we find no window of it.
  HANDLE kept = CreateSemaphore(nullptr, 0, 1, "Shared");
  ASSERT_TRUE(kept);
  {
    Peer ends({"hold-all", "Shared"});
    ASSERT_EQ(ends.ReadLine(), "ready");
    ends.CloseStdin();
    ends.Reap();
    EXPECT_EQ(LeftBy(dir, ends.Pid(), "Shared").size(), 3u);
    EXPECT_TRUE(OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Shared"));
    EXPECT_FALSE(FindWindow(nullptr, "Shared"));
  }
  CloseHandle(kept);
  EXPECT_EQ(LeftBy(dir, 0, "Shared"), std::set<std::string>{});

  // Killed: everything stays until the next process that uses the folder starts, which finds
  // nobody behind it. A live process's socket and objects stay.
  Peer killed({"hold-all", "Killed"});
  ASSERT_EQ(killed.ReadLine(), "ready");
  Peer alive({"hold-all", "Alive"});
  ASSERT_EQ(alive.ReadLine(), "ready");
  const pid_t killedPid = killed.Pid();
  killed.Kill();
  EXPECT_EQ(LeftBy(dir, killedPid, "Killed").size(), 10u);
  {
    Peer next({"mutex-probe", "Next"});
    EXPECT_EQ(next.ReadLine(), "0 0");
    next.Reap();
  }
  EXPECT_EQ(LeftBy(dir, killedPid, "Killed"), std::set<std::string>{});
  EXPECT_EQ(LeftBy(dir, alive.Pid(), "Alive").size(), 10u);
  EXPECT_TRUE(FindWindow(nullptr, "Alive"));
  EXPECT_TRUE(OpenEvent(EVENT_ALL_ACCESS, FALSE, "Alive"));
}

// Processes that make and drop one name at once, each the last holder now and then: the files
// one removes never take another's object away, nor leave a half-made one.
TEST_F(Ipc, ObjectsMadeAndDroppedAtOnceByManyProcessesStayWhole) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i)
    peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"churn", "Churn", "300"}));
  for (auto& p : peers) EXPECT_EQ(p->ReadLine(), "failed 0");
  for (auto& p : peers) p->Reap();
  EXPECT_EQ(LeftBy(sandbox_.RuntimeDir(), 0, "Churn"), std::set<std::string>{});
}

TEST_F(Ipc, ObjectNamesStayInsideTheRuntimeFolder) {
  const char* tricky[] = {"../../escape", "a/b", "\xC4\xE3\xBA\xC3/..", "."};
  for (const char* name : tricky) {
    SCOPED_TRACE(name);
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, name);
    ASSERT_TRUE(e);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(OpenEvent(EVENT_ALL_ACCESS, FALSE, name));
  }
  for (auto& entry : std::filesystem::recursive_directory_iterator(sandbox_.Root())) {
    auto rel = entry.path().lexically_relative(sandbox_.RuntimeDir()).string();
    if (entry.is_regular_file() && entry.path().filename().string().rfind("ev.", 0) == 0) {
      EXPECT_EQ(rel.find('/'), std::string::npos) << rel;
    }
  }
  // The session prefixes of Windows name the same object.
  HANDLE g = CreateMutex(nullptr, FALSE, "Global\\Single");
  HANDLE l = CreateMutex(nullptr, FALSE, "Single");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(g, l);
}

TEST_F(Ipc, ARuntimeFolderOthersCanEnterIsNotUsed) {
  std::filesystem::permissions(sandbox_.RuntimeDir(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec);
  EXPECT_EQ(RuntimeDir(), "");
  SetLastError(0);
  EXPECT_FALSE(CreateEvent(nullptr, TRUE, FALSE, "Exposed"));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(FindWindow(nullptr, "Anything"));
  // Unnamed objects do not need the folder.
  EXPECT_TRUE(CreateEvent(nullptr, TRUE, FALSE, nullptr));
}

std::vector<char> Payload() {
  std::vector<char> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  bytes[0] = 0;  // embedded NULs and high bytes travel too
  return bytes;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(Ipc, CopyDataToAWindowOfAnotherProcess) {
  std::string out = sandbox_.Path("received.bin").string();
  Peer receiver({"window", "rvmorvex", out});
  ASSERT_EQ(receiver.ReadLine(), "ready");

  HWND h = FindWindow(nullptr, "rvmorvex");
  ASSERT_TRUE(h);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(FindWindow("MorvexPeer", nullptr), h);
  EXPECT_EQ(FindWindow("morvexpeer", "RVMORVEX"), h);  // names compare without case
  EXPECT_FALSE(FindWindow("OtherClass", "rvmorvex"));
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  EXPECT_NE(pid, static_cast<DWORD>(getpid()));

  std::vector<char> bytes = Payload();
  COPYDATASTRUCT cds;
  cds.dwData = 14;
  cds.cbData = static_cast<DWORD>(bytes.size());
  cds.lpData = bytes.data();
  EXPECT_EQ(SendMessage(h, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds))),
            static_cast<LRESULT>(14 * 1000 + bytes.size()));
  EXPECT_EQ(ReadAll(out), std::string(bytes.begin(), bytes.end()));

  // An empty payload is still a message.
  cds.dwData = 20;
  cds.cbData = 0;
  cds.lpData = nullptr;
  EXPECT_EQ(SendMessage(h, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds))), 20000);
  EXPECT_EQ(ReadAll(out), "");

  // Closing it over there ends its loop.
  EXPECT_TRUE(PostMessage(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(receiver.Reap(), 0);
  EXPECT_EQ(SendMessage(h, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds))), 0);
  EXPECT_FALSE(IsWindow(h));
}

// A program that hands another process requests looks its window up before each one; each
// lookup has to see what happened to that process's windows since the last.
TEST_F(Ipc, FindWindowSeesEachChangeToTheWindowsOfAnotherProcess) {
  std::string out = sandbox_.Path("received.bin").string();
  auto order = [](HWND h, ULONG_PTR code, std::string text) {
    COPYDATASTRUCT cds;
    cds.dwData = code;
    cds.cbData = static_cast<DWORD>(text.size());
    cds.lpData = text.data();
    return SendMessage(h, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds)));
  };
  constexpr ULONG_PTR kRename = 900, kOpenSecond = 901, kCloseSecond = 902;  // the peer's orders

  Peer first({"window", "Alpha", out});
  ASSERT_EQ(first.ReadLine(), "ready");
  HWND alpha = FindWindow(nullptr, "Alpha");
  ASSERT_TRUE(alpha);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FindWindow(nullptr, "Alpha"), alpha);
  EXPECT_FALSE(FindWindow(nullptr, "Second"));

  ASSERT_EQ(order(alpha, kOpenSecond, "Second"), 1);
  HWND second = FindWindow(nullptr, "Second");
  ASSERT_TRUE(second);
  EXPECT_NE(second, alpha);
  EXPECT_EQ(FindWindow(nullptr, "Second"), second);
  ASSERT_EQ(order(alpha, kCloseSecond, ""), 1);
  EXPECT_FALSE(FindWindow(nullptr, "Second"));
  EXPECT_EQ(FindWindow(nullptr, "Alpha"), alpha);

  ASSERT_EQ(order(alpha, kRename, "Beta"), 1);
  EXPECT_FALSE(FindWindow(nullptr, "Alpha"));
  EXPECT_EQ(FindWindow(nullptr, "Beta"), alpha);
  EXPECT_EQ(FindWindow(nullptr, "Beta"), alpha);

  // Killed: nothing of it is found any more, though it had no chance to say so.
  first.Kill();
  EXPECT_FALSE(FindWindow(nullptr, "Beta"));

  // Another process with a window of that title is found, and reached.
  Peer next({"window", "Beta", out});
  ASSERT_EQ(next.ReadLine(), "ready");
  HWND beta = FindWindow(nullptr, "Beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(FindWindow(nullptr, "Beta"), beta);
  EXPECT_EQ(order(beta, 5, "xyz"), 5003);
  EXPECT_EQ(ReadAll(out), "xyz");
}

TEST_F(Ipc, CopyDataFromAnotherProcessToOurWindow) {
  std::string got;
  ULONG_PTR gotData = 0;
  morvex::test::GuiThread gui(
      [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
        if (m != WM_COPYDATA) return std::nullopt;
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(l));
        got.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        gotData = cds->dwData;
        return 77;
      },
      "RivloPlayWnd");
  sandbox_.WriteFile("cmd.txt", std::string("\"http://example.invalid/a b\"\0\0", 30));
  Peer sender({"send", "RivloPlayWnd", sandbox_.Path("cmd.txt").string()});
  EXPECT_EQ(sender.ReadLine(), "77");
  // Read on the GUI thread, which wrote them.
  EXPECT_EQ(gui.Call([&] { return gotData; }), 7u);
  EXPECT_EQ(gui.Call([&] { return got; }), std::string("\"http://example.invalid/a b\"\0\0", 30));
  // A title nobody has is not found.
  Peer nobody({"send", "NoSuchWindow", sandbox_.Path("cmd.txt").string()});
  EXPECT_EQ(nobody.ReadLine(), "nowindow");
}

TEST_F(Ipc, DeadOrStalledReceiverDoesNotHangTheSender) {
  std::string out = sandbox_.Path("r.bin").string();
  char byte = 'x';
  COPYDATASTRUCT cds;
  cds.dwData = 1;
  cds.cbData = 1;
  cds.lpData = &byte;
  LPARAM l = static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds));

  // Killed: the send fails at once.
  Peer dead({"window", "Gone", out});
  ASSERT_EQ(dead.ReadLine(), "ready");
  HWND h = FindWindow(nullptr, "Gone");
  ASSERT_TRUE(h);
  dead.Kill();
  EXPECT_EQ(SendMessage(h, WM_COPYDATA, 0, l), 0);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(FindWindow(nullptr, "Gone"));

  // Alive but not pumping: the sender gives up when its time limit passes on the clock.
  Peer stalled({"window", "Stalled", out, "stall"});
  ASSERT_EQ(stalled.ReadLine(), "ready");
  HWND s = FindWindow(nullptr, "Stalled");
  ASSERT_TRUE(s);
  morvex::test::VirtualClockGuard clock;
  std::atomic<LRESULT> result{-1};
  HANDLE sender = CreateThread([&]() -> DWORD {
    result = SendMessage(s, WM_COPYDATA, 0, l);
    return GetLastError();
  });
  EXPECT_TRUE(clock.AdvanceUntil([&] { return WaitForSingleObject(sender, 0) == WAIT_OBJECT_0; }, 1000,
                                 kRemoteSendTimeoutMs + 5000));
  DWORD err = 0;
  GetExitCodeThread(sender, &err);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_GE(GetTickCount64() - 1000, kRemoteSendTimeoutMs);  // not given up early
}

// Raw records against this process's own window socket, as a misbehaving peer would send them.
class RawWindowSocket : public Ipc {
 protected:
  static void Put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  static std::vector<uint8_t> Request(uint8_t kind, uint8_t flags, uint64_t hwnd, uint32_t msg,
                                      uint64_t dwData, const std::string& payload, uint32_t claimedPayload) {
    std::vector<uint8_t> v;
    Put(v, 0x3157564Du, 4);
    Put(v, kind, 1);
    Put(v, flags, 1);
    Put(v, 0, 2);
    Put(v, hwnd, 8);
    Put(v, msg, 4);
    Put(v, 1000, 4);
    Put(v, 0, 8);
    Put(v, 0, 8);
    Put(v, dwData, 8);
    Put(v, 0, 4);
    Put(v, 0, 4);
    Put(v, claimedPayload, 4);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
  }
  // Sends the bytes and returns the reply's status byte, or -1 when the socket closed
  // without a reply.
  int Exchange(const std::vector<uint8_t>& bytes) {
    std::string path = sandbox_.RuntimeDir().string() + "/wnd-" + std::to_string(getpid()) + ".sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -2;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    uint8_t reply[13];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == sizeof reply ? reply[4] : -1;
  }
};

TEST_F(RawWindowSocket, MalformedOrUnsafeRequestsAreRefusedAndHarmless) {
  std::atomic<int> handled{0};
  morvex::test::GuiThread gui(
      [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_COPYDATA || m == WM_TIMER || m == WM_USER + 9) ++handled;
        return std::nullopt;
      },
      "Target");
  morvex::test::GuiThread hidden;  // message-only: not reachable from outside
  uint64_t target = gui.Window().value, inner = hidden.Window().value;
  constexpr int kOk = 0, kNoWindow = 1, kBad = 3;

  // A well-formed send works, so the refusals below are about the records themselves.
  EXPECT_EQ(Exchange(Request(2, 4, target, WM_COPYDATA, 1, "abc", 3)), kOk);
  EXPECT_EQ(Exchange(Request(3, 0, target, WM_USER + 9, 0, "", 0)), kOk);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int status;
  } cases[] = {
      {"garbage", std::vector<uint8_t>(60, 0xEE), kBad},
      {"truncated head", std::vector<uint8_t>(20, 0), -1},
      {"payload shorter than claimed", Request(2, 4, target, WM_COPYDATA, 1, "abc", 1000), kBad},
      {"payload longer than claimed", Request(2, 4, target, WM_COPYDATA, 1, "abcdef", 3), kBad},
      {"huge claimed payload", Request(2, 4, target, WM_COPYDATA, 1, "", 0xFFFFFFF0u), kBad},
      {"payload without the copy-data flag", Request(2, 0, target, WM_COPYDATA, 1, "abc", 3), kBad},
      {"system message carrying a pointer", Request(2, 0, target, WM_TIMER, 0, "", 0), kBad},
      {"posted copy data", Request(3, 4, target, WM_COPYDATA, 1, "abc", 3), kBad},
      {"unknown kind", Request(9, 0, target, WM_USER, 0, "", 0), kBad},
      {"message-only window", Request(2, 0, inner, WM_USER + 9, 0, "", 0), kNoWindow},
      {"made-up handle", Request(2, 0, 0x7777777700000001ULL, WM_USER + 9, 0, "", 0), kNoWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(c.bytes), c.status);
  }
  // Only the two good requests reached the window, and it still answers. The posted one is
  // handled when the window's thread gets to it, which may be after a sent call.
  for (int i = 0; i < 1000 && handled.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gui.Call([&] { return handled.load(); }), 2);
  EXPECT_EQ(Exchange(Request(1, 2, 0, 0, 0, "", 0)), kNoWindow);  // find with empty title
}

}  // namespace
