// Downloads of torrents across a restart of the engine, as a host meets them: the engine in
// processes of its own (engine_host), started again in the same program folder, with or without
// a rendezvous server to log in to; torrents by mktorrent announcing to opentracker, and a
// libtorrent seed for the content.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hawser/settings_file.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/interop/sample_content.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

constexpr const char* kServer = "198.51.100.40";   // the rendezvous server, in the namespace
constexpr const char* kTracker = "198.51.100.41";  // opentracker

int Fail(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s\n%s\n", what.c_str(), detail.c_str());
  return 1;
}

// An HTTP tracker's front: each announce's request line is kept, then the request goes on to the
// tracker from the announcer's own address (the tracker lists a peer by the address it sees) and
// the answer comes back.
class AnnounceRecorder {
 public:
  ~AnnounceRecorder() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool Start(const std::string& address, uint16_t port, const std::string& trackerAddress,
             uint16_t trackerPort) {
    tracker_ = Address(trackerAddress, trackerPort);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Address(address, port);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
      return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // From now on announces are kept but not answered: nobody learns of a peer any more.
  void Hold() { hold_ = true; }
  // The request lines so far, in the order they came.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  static sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  void Serve() {
    while (!stop_) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const int c = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &n, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      ssize_t got;
      while (request.find("\r\n\r\n") == std::string::npos && (got = ::read(c, buf, sizeof buf)) > 0)
        request.append(buf, size_t(got));
      {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      if (hold_) {
        ::close(c);
        continue;
      }
      const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in own = from;
      own.sin_port = 0;
      if (::bind(t, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
          ::connect(t, reinterpret_cast<const sockaddr*>(&tracker_), sizeof tracker_) == 0 &&
          ::write(t, request.data(), request.size()) == ssize_t(request.size())) {
        while ((got = ::read(t, buf, sizeof buf)) > 0)
          if (::write(c, buf, size_t(got)) != got) break;
      }
      ::close(t);
      ::close(c);
    }
  }
  int listen_ = -1;
  sockaddr_in tracker_{};
  std::atomic<bool> stop_{false}, hold_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Every version of the program folder's rivlo.cfg the engine writes (it writes a temporary file
// and renames it), as the paused byte of its first download record: 0 or 1.
class PausedByteWatcher {
 public:
  explicit PausedByteWatcher(std::string folder) : folder_(std::move(folder)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd_, folder_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    thread_ = std::thread([this] { Watch(); });
  }
  ~PausedByteWatcher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  void Watch() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = e->len ? e->name : "";
        // The temporary file is read while it is still there; the renamed one otherwise.
        if (name == "rivlo.cfg.tmp" || name == "rivlo.cfg")
          Note(morvex::test::ReadWholeFile(folder_ + "/" + name));
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }
  void Note(const std::string& bytes) {
    for (size_t at = 77; at + 2141 <= bytes.size(); at += 2141)
      if (uint8_t(bytes[at + 1865]) == 1 && bytes[at + 1866] == 0) {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(bytes[at + 2131]);
        return;
      }
  }
  std::string folder_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> seen_;
};

// Lines of engine_host's output that begin with `word` and a space, without them.
std::vector<std::string> Said(const std::string& out, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
  return lines;
}

class TorrentRestartInterop : public ::testing::Test {
 protected:
  // Runs `body` in a network namespace with the rendezvous emulator and opentracker up; the
  // engine's program folder is `program`.
  template <typename F>
  void InNamespace(F&& body) {
    const int rc = morvex::test::RunInNetNamespace([&]() -> int {
      for (const char* address : {kServer, kTracker})
        if (std::system(("ip addr add " + std::string(address) + "/32 dev lo").c_str()) != 0)
          return Fail("no address", address);
      test::RendezvousEmulator rdv(kServer, 8081);
      if (!rdv.Start()) return Fail("no rendezvous emulator");
      test::Opentracker tracker;
      std::filesystem::create_directories(root_ + "/tracker");
      if (!tracker.Start(root_ + "/tracker", kTracker, {}, 6969)) return Fail("no tracker");
      std::filesystem::create_directories(program_ + "/Download");
      std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program_ + "/libHawser.so");
      return body();
    });
    EXPECT_EQ(rc, 0);
  }
  // A torrent of a folder "pack" of two files of random bytes (`seed` chooses them and their
  // names), saved as `torrent`.
  bool MakePack(const std::string& torrent, uint32_t seed) {
    const std::string top = root_ + "/src" + std::to_string(seed) + "/pack";
    std::filesystem::create_directories(top);
    std::filesystem::create_directories(std::filesystem::path(torrent).parent_path());
    std::mt19937 gen(seed);
    for (const char* name : {"a.bin", "b.bin"}) {
      std::string bytes(70000, '\0');
      for (char& c : bytes) c = static_cast<char>(gen());
      morvex::test::WriteWholeFile(top + "/" + std::to_string(seed) + name, bytes);
    }
    return morvex::test::RunCommand({"/usr/bin/mktorrent", "-l", "15", "-a",
                                     "http://" + std::string(kTracker) + ":6969/announce", "-o", torrent,
                                     top})
               .exitCode == 0;
  }
  // One run of the engine: adds `torrents` into the Download folder, logs in, and waits until
  // `listed` downloads are listed. Its output.
  std::string RunEngine(uint32_t listed, const std::vector<std::string>& torrents) {
    std::vector<std::string> argv = {host_test::OwnFolder() + "engine_host",
                                     program_,
                                     kServer,
                                     "torrents",
                                     program_ + "/Download/",
                                     std::to_string(listed)};
    argv.insert(argv.end(), torrents.begin(), torrents.end());
    return morvex::test::RunCommand(argv).output;
  }
  // The download records of the engine's settings file: path and copy name.
  std::vector<std::string> DownloadRecords() {
    CSettingsFile file;
    std::vector<std::string> out;
    if (!file.Open(test::Gbk(program_ + "/rivlo.cfg")) || !file.ReadHeader() || !file.ReadRecords())
      return out;
    std::vector<TaskConfigRecord*> records;
    file.CollectByState(&records, 0);
    for (const TaskConfigRecord* r : records) out.push_back(r->Name());
    file.Close();
    return out;
  }

  morvex::test::TempFolder dir_{"torrent-restart"};
  std::string root_ = dir_.Root().string(), program_ = root_ + "/engine";
};

// Two different torrents both called "pack.torrent", saved into one folder (each with files of
// its own): each keeps a record of its own, so that a restarted engine takes up both.
TEST_F(TorrentRestartInterop, TwoTorrentsSavedIntoOneFolderBothComeBack) {
  InNamespace([&]() -> int {
    const std::string one = root_ + "/mail/pack.torrent", two = root_ + "/web/pack.torrent";
    if (!MakePack(one, 1) || !MakePack(two, 2)) return Fail("mktorrent failed");
    const std::string first = RunEngine(2, {one, two});
    const auto tasks = Said(first, "task");
    if (tasks.size() != 2 || tasks[0] == "0" || tasks[1] == "0") return Fail("not both added", first);
    if (Said(first, "listed") != std::vector<std::string>{"2"}) return Fail("not both listed", first);
    if (DownloadRecords().size() != 2) return Fail("records after the adds", first);

    // Started again, it takes both up from its settings file, and tells the user of nothing.
    const std::string second = RunEngine(2, {});
    if (Said(second, "listed") != std::vector<std::string>{"2"}) return Fail("after the restart", second);
    if (!Said(second, "notice").empty()) return Fail("notices after the restart", second);
    const std::vector<std::string> names = DownloadRecords();
    if (names.size() != 2 || names[0] == names[1]) return Fail("records after the restart");
    return 0;
  });
}

// A torrent the host adds as the engine starts, before it has logged in: the engine's reload of
// its settings file at the login meets the download the host added, and the user hears nothing
// of a second one.
TEST_F(TorrentRestartInterop, ATorrentAddedBeforeTheLoginIsNotAddedAgain) {
  InNamespace([&]() -> int {
    const std::string torrent = root_ + "/mail/film.torrent";
    if (!MakePack(torrent, 3)) return Fail("mktorrent failed");
    const std::string out = RunEngine(1, {torrent});
    const auto tasks = Said(out, "task");
    if (tasks.size() != 1 || tasks[0] == "0") return Fail("not added", out);
    if (Said(out, "listed") != std::vector<std::string>{"1"}) return Fail("listed", out);
    if (!Said(out, "notice").empty()) return Fail("notices", out);
    return 0;
  });
}

// A download that was half done when the engine ended, as a user meets it after starting the
// engine again in the same program folder (under a parent with Chinese letters and a blank), the
// host adding nothing: the engine takes it up from its settings file whether or not its own
// server answers (most users reach none), and finishes it byte for byte. One the user had paused
// comes back paused: its tracker hears nothing of it and its record never says running until the
// user starts it; a seed that connects meanwhile is kept, and the start fetches from it.
TEST(TorrentRestartHalfDone, TheDownloadComesBackAndFinishes) {
  struct Case {
    const char* name;
    bool login;  // the rendezvous emulator answers; else every name leads where nobody answers
    bool pause;  // paused by the user, the engine then ended; else the engine killed
  };
  const Case cases[] = {
      {"killed, no server", false, false},
      {"killed, logged in again", true, false},
      {"paused, no server", false, true},
  };
  for (const Case& c : cases) {
    // Each case in a namespace of its own: no tracker or seed remembers the engines of another.
    morvex::test::TempFolder dir("torrent-half-done");
    const std::string root = dir.Root().string();
    const int rc = morvex::test::RunInNetNamespace([&]() -> int {
      if (c.login && std::system(("ip addr add " + std::string(kServer) + "/32 dev lo").c_str()) != 0)
        return Fail("no address", kServer);
      std::unique_ptr<test::RendezvousEmulator> rdv;
      if (c.login) {
        rdv = std::make_unique<test::RendezvousEmulator>(kServer, 8081);
        if (!rdv->Start()) return Fail("no rendezvous emulator");
      }
      const std::string server = c.login ? kServer : "127.0.0.99";
      const std::string content = root + "/content";
      std::map<std::string, std::string> files = test::MakeContent(content);
      files["a.dat"] = test::SampleBytes(1500000, 5);
      morvex::test::WriteWholeFile(content + "/a.dat", files["a.dat"]);
      // The seed sends slowly enough for the engine to end half way.
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has no other thread yet
      setenv("LT_SEED_UPLOAD_LIMIT", "400000", 1);
      const std::string made = root + "/content.torrent";
      const std::string trackerAddress = "127.0.0.30";
      const uint16_t port = morvex::test::FreeLoopbackPort();
      const std::string url = "http://" + trackerAddress + ":" + std::to_string(port) + "/announce";
      // The announces reach opentracker through a front that keeps each one.
      const uint16_t trackerPort = morvex::test::FreeLoopbackPort();
      AnnounceRecorder announces;
      if (!announces.Start(trackerAddress, port, "127.0.0.32", trackerPort)) return Fail("no tracker front");
      // The engine's announces since `from` (the seed's say "-LT").
      const auto engineAnnounces = [&](size_t from) {
        std::vector<std::string> mine;
        const std::vector<std::string> lines = announces.Lines();
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].find("peer_id=-LT") == std::string::npos) mine.push_back(lines[i]);
        return mine;
      };
      // A fresh seed for each engine: one that found an engine gone waits a minute before it
      // dials that address again.
      auto seed = std::make_unique<test::LibtorrentSeed>();
      const auto startSeed = [&] {
        seed = nullptr;
        seed = std::make_unique<test::LibtorrentSeed>();
        return seed->Start(root, content, "127.0.0.31", 32768, made, url);
      };
      if (!startSeed()) return Fail("no seed", seed->Log());
      test::Opentracker tracker;
      std::filesystem::create_directories(root + "/tracker");
      if (!tracker.Start(root + "/tracker", "127.0.0.32", {seed->HashHex()}, trackerPort))
        return Fail("no tracker");
      const std::string host = host_test::OwnFolder() + "engine_host";
      const std::string program = root + "/engine", target = program + "/got/";
      std::filesystem::create_directories(target);
      std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");
      const auto out = [&](const char* name) { return morvex::test::ReadWholeFile(program + "/" + name); };

      morvex::test::ChildProcess first;
      if (c.pause) {
        if (!first.Start({host, program, server, "pause", made, target, "600000"}, program + "/first.out"))
          return Fail("no engine", c.name);
        if (!morvex::test::PollUntil([&] { return first.Exited(); }, std::chrono::seconds(120)) ||
            Said(out("first.out"), "paused").empty())
          return Fail("not paused", out("first.out") + seed->Log());
      } else {
        if (!first.Start({host, program, server, "torrent", made, target}, program + "/first.out"))
          return Fail("no engine", c.name);
        if (!morvex::test::PollUntil(
                [&] {
                  const auto done = Said(out("first.out"), "done");
                  return !done.empty() && std::stoull(done.back()) >= 600000;
                },
                std::chrono::seconds(60)))
          return Fail("no progress", out("first.out") + seed->Log());
        ::kill(first.Pid(), SIGKILL);
        first.Stop();
      }
      const auto firstDone = Said(out("first.out"), c.pause ? "paused" : "done");
      if (firstDone.empty() || std::stoull(firstDone.back()) >= 1500000)
        return Fail("not half way", out("first.out"));

      const size_t announcedBefore = announces.Lines().size();
      const std::string go = program + "/go";
      std::unique_ptr<PausedByteWatcher> pausedByte;
      if (c.pause) pausedByte = std::make_unique<PausedByteWatcher>(program);
      morvex::test::ChildProcess second;
      if (!second.Start(c.pause ? std::vector<std::string>{host, program, server, "taken", target, go}
                                : std::vector<std::string>{host, program, server, "taken", target},
                        program + "/second.out"))
        return Fail("no second engine", c.name);
      if (c.pause) {
        // The seed comes once the engine listens, and connects while the download is paused.
        if (!morvex::test::PollUntil([&] { return !Said(out("second.out"), "state").empty(); },
                                     std::chrono::seconds(70)))
          return Fail("not taken up", out("second.out"));
        if (!startSeed()) return Fail("no second seed", c.name);
        if (!morvex::test::PollUntil(
                [&] { return out("second.out").find("peer while paused") != std::string::npos; },
                std::chrono::seconds(90)))
          return Fail("the seed never connected while paused", out("second.out") + seed->Log());
        if (!engineAnnounces(announcedBefore).empty())
          return Fail("announced while paused", engineAnnounces(announcedBefore).front());
        const std::vector<int> bytes = pausedByte->Seen();
        if (bytes.empty() || std::any_of(bytes.begin(), bytes.end(), [](int b) { return b != 1; }))
          return Fail("the record's paused byte went " + ::testing::PrintToString(bytes));
        // The start can only fetch from the seed that connected while paused.
        announces.Hold();
        morvex::test::WriteWholeFile(go, "");
      }
      if (!morvex::test::PollUntil([&] { return !Said(out("second.out"), "task").empty(); },
                                   std::chrono::seconds(70)) ||
          Said(out("second.out"), "task") !=
              std::vector<std::string>{Said(out("second.out"), "task").front()} ||
          Said(out("second.out"), "task").front() == "0")
        return Fail(std::string(c.name) + ": the download did not come back", out("second.out"));
      if (!c.pause && !startSeed()) return Fail("no second seed", c.name);
      std::string why = "nothing yet";
      const bool arrived = morvex::test::PollUntil(
          [&] {
            try {
              for (const auto& [name, bytes] : test::FilesUnder(target))
                if (name.find(".rivlo") != std::string::npos) return false;
              return test::ArrivedWhole(files, target, &why, "content");
            } catch (const std::exception&) {
              return false;  // a file renamed under the walk
            }
          },
          std::chrono::seconds(90));
      second.Stop();
      const std::string said = out("second.out");
      if (!arrived) return Fail(std::string(c.name) + ": " + why, said);
      const auto state = Said(said, "state");
      if (state != std::vector<std::string>{c.pause ? "paused" : "running"}) return Fail("run state", said);
      if (c.pause) {
        // While paused it fetched nothing: every "done" line up to the resume tells one figure.
        if (said.find("resumed") == std::string::npos) return Fail("never resumed", said);
        const auto whilePaused = Said(said.substr(0, said.find("resumed")), "done");
        for (const std::string& done : whilePaused)
          if (done != whilePaused.front()) return Fail("fetched while paused", said);
        // Started, it told its tracker of itself.
        if (engineAnnounces(announcedBefore).empty()) return Fail("no announce after the start", said);
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

}  // namespace
}  // namespace hawser
