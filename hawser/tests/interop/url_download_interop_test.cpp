// HTTP downloads from nginx on a public-looking address inside a network namespace: plain,
// redirected, chunked, refused, and resumed with ranges from a partial file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;

constexpr const char* kServer = "198.51.100.10";
constexpr uint32_t kFileSize = 3 * 1024 * 1024 + 1234;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s %s\n", what, detail.c_str());
  return 1;
}

// nginx serving `root` on kServer:80, 127.0.0.1:80 and the `more` addresses, started inside the
// current namespace.
class Nginx {
 public:
  explicit Nginx(const std::string& dir, std::vector<std::string> more = {})
      : dir_(dir), more_(std::move(more)) {}
  bool Start() {
    std::string listens;
    for (const std::string& a : more_) {
      if (std::system(("ip addr add " + a + "/32 dev lo").c_str()) != 0) return false;
      listens += " listen " + a + ":80;";
    }
    if (std::system((std::string("ip addr add ") + kServer + "/32 dev lo").c_str()) != 0) return false;
    const std::string conf = dir_ + "/nginx.conf";
    WriteAll(conf, "daemon off; master_process off; pid " + dir_ + "/nginx.pid; error_log " + dir_ +
                       "/error.log info;\nevents {}\nhttp {\n"
                       "  log_format ranges '$request_uri $status $http_range $sent_http_transfer_encoding "
                       "$server_addr';\n"
                       "  access_log " +
                       dir_ +
                       "/access.log ranges;\n"
                       "  client_body_temp_path " +
                       dir_ + "/tmp; proxy_temp_path " + dir_ +
                       "/tmp;\n"
                       "  fastcgi_temp_path " +
                       dir_ + "/tmp; uwsgi_temp_path " + dir_ + "/tmp; scgi_temp_path " + dir_ +
                       "/tmp;\n"
                       "  types { text/html html; application/octet-stream bin; }\n"
                       "  absolute_redirect off;\n"
                       "  server {\n    listen " +
                       kServer + ":80; listen 127.0.0.1:80;" + listens + " root " + dir_ +
                       "/www;\n"
                       "    location = /moved { return 301 http://" +
                       kServer +
                       "/files/data.bin; }\n"
                       "    location = /found { return 302 http://" +
                       kServer +
                       "/files/data.bin; }\n"
                       "    location = /relative { return 302 /files/data.bin; }\n"
                       "    location = /seeother { return 303 http://" +
                       kServer +
                       "/files/data.bin; }\n"
                       "    location = /loop1 { return 302 http://" +
                       kServer +
                       "/loop2/x; }\n"
                       "    location = /loop2/x { return 302 http://" +
                       kServer +
                       "/loop1/x; }\n"
                       "    location = /loop1/x { return 302 http://" +
                       kServer +
                       "/loop2/x; }\n"
                       "    location /chunked/ { ssi on; ssi_types *; alias " +
                       dir_ +
                       "/www/files/; }\n"
                       "    location /noranges/ { max_ranges 0; alias " +
                       dir_ +
                       "/www/files/; }\n"
                       "    location /slow/ { limit_rate 262144; alias " +
                       dir_ +
                       "/www/files/; }\n"
                       "  }\n}\n");
    std::filesystem::create_directories(dir_ + "/tmp");
    if (!proc_.Start({morvex::test::FindProgram("nginx"), "-c", conf, "-p", dir_}, dir_ + "/nginx.out"))
      return false;
    return PollUntil([] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      inet_pton(AF_INET, kServer, &a.sin_addr);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
  }
  std::string AccessLog() const { return ReadAll(dir_ + "/access.log"); }

 private:
  std::string dir_;
  std::vector<std::string> more_;
  morvex::test::ChildProcess proc_;
};

// The engine's parts a download needs, in this process.
struct Engine1 {
  explicit Engine1(const std::string& dir) {
    std::filesystem::create_directories(dir + "/Data");
    std::filesystem::create_directories(dir + "/Download");
    Engine().dataFolder = dir + "/Data/";
    CSettingsFile::Instance().Open(dir + "/rivlo.cfg");
    InstallNetworkParts();
    RegisterUrlTaskFactory();
    CTaskMgr::Instance().StartDispatchers();
  }
  ~Engine1() {
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
    CTaskMgr::Instance().StopDispatchers();
  }
  // Runs the manager's queued work and its 5-second checks until `done`.
  static bool Drive(const std::function<bool()>& done, int seconds = 30) {
    int passes = 0;
    return PollUntil(
        [&] {
          CTaskMgr::Instance().RunManagerJobs();
          CTaskMgr::Instance().ServiceRendezvousLink();
          if (++passes % 200 == 0)
            for (auto& t : CTaskMgr::Instance().Tasks()) t->OnTick();
          return done();
        },
        std::chrono::seconds(seconds));
  }
  static std::shared_ptr<CTaskBase> Add(const std::string& url, const std::string& path) {
    UrlTaskArgs a;
    a.url = url;
    a.path = path;
    CTaskMgr::Instance().AddUrlTask(a, false);
    return CTaskMgr::Instance().FindTaskByPath(path, 0);
  }
  // A task that has settled: no connection and nothing queued for it.
  static bool Settled(const std::shared_ptr<CTaskBase>& t) {
    return CTaskMgr::Instance().ManagerJobCount() == 0 && t->ConnectionCount() == 0;
  }
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class UrlDownloadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (morvex::test::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  }
  morvex::test::TempFolder dir_{"url-download"};
};

TEST_F(UrlDownloadInterop, SourcesAnswersAndRedirects) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 7);
    WriteAll(dir + "/www/files/data.bin", content);
    WriteAll(dir + "/www/files/empty.bin", "");
    WriteAll(dir + "/www/page.html", "<html><body>a page</body></html>");
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    Engine1 engine(dir);
    struct Case {
      const char* path;
      bool downloads;
      const char* expected;  // "data", "empty"
    } cases[] = {
        {"/files/data.bin", true, "data"},
        {"/moved", true, "data"},
        {"/found", true, "data"},
        {"/chunked/data.bin", true, "data"},
        {"/files/empty.bin", true, "empty"},
        {"/relative", false, ""},
        {"/seeother", false, ""},
        {"/page.html", false, ""},
        {"/loop1", false, ""},
    };
    // Redirects are followed at most ten times: the loop's task settles for good only after its
    // eleventh request (it may look settled between two of them).
    const auto loopsLogged = [&] {
      const std::string log = nginx.AccessLog();
      size_t loops = 0;
      for (size_t at = log.find("/loop"); at != std::string::npos; at = log.find("/loop", at + 1)) ++loops;
      return loops;
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string target = dir + "/Download/f" + std::to_string(n++) + ".bin";
      auto task = Engine1::Add(std::string("http://") + kServer + c.path, target);
      if (!task) return Fail("no task for", c.path);
      if (c.downloads) {
        if (!Engine1::Drive([&] { return std::filesystem::exists(target); }))
          return Fail("not downloaded", c.path);
        const std::string got = ReadAll(target);
        if (got != (std::string(c.expected) == "data" ? content : std::string()))
          return Fail("content differs", c.path);
        if (std::filesystem::exists(target + ".rivlo")) return Fail("partial left", c.path);
      } else {
        if (!Engine1::Drive([&] {
              return nginx.AccessLog().find(c.path) != std::string::npos && Engine1::Settled(task) &&
                     (std::string(c.path) != "/loop1" || loopsLogged() >= 11);
            }))
          return Fail("did not settle", c.path);
        if (std::filesystem::exists(target)) return Fail("downloaded anyway", c.path);
      }
      CTaskMgr::Instance().RetireTask(task);
    }
    const std::string log = nginx.AccessLog();
    if (log.find("/chunked/data.bin 200 - chunked") == std::string::npos) return Fail("not chunked", log);
    if (loopsLogged() != 11) return Fail("redirect chain length", std::to_string(loopsLogged()));

    // A source on a private address is never asked, though a server answers there.
    auto priv = Engine1::Add("http://127.0.0.1/files/data.bin", dir + "/Download/private.bin");
    if (!priv || priv->ConnectionCount() != 0) return Fail("private address asked");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Part of the file from a slow source, the engine's task dropped, then a new task on the same
// path resumes from the piece state with ranged requests (or, where ranges are ignored, reads the
// whole file again keeping only the missing pieces).
TEST_F(UrlDownloadInterop, ResumesFromThePieceState) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 11);
    WriteAll(dir + "/www/files/data.bin", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    Engine1 engine(dir);
    for (const char* resumeFrom : {"/files/data.bin", "/noranges/data.bin"}) {
      const std::string target = dir + "/Download/" + (resumeFrom[1] == 'f' ? "a" : "b") + ".bin";
      auto first = Engine1::Add(std::string("http://") + kServer + "/slow/data.bin", target);
      if (!first) return Fail("no first task");
      if (!Engine1::Drive([&] { return first->Metainfo()->BytesDone() >= 300000; }))
        return Fail("no progress");
      const uint32_t done = first->Metainfo()->BytesDone();
      CTaskMgr::Instance().RetireTask(first);
      if (done >= kFileSize) return Fail("finished too early");
      auto second = Engine1::Add(std::string("http://") + kServer + resumeFrom, target);
      if (!second) return Fail("no second task");
      if (!Engine1::Drive([&] { return std::filesystem::exists(target); }))
        return Fail("not resumed", resumeFrom);
      if (ReadAll(target) != content) return Fail("resumed content differs", resumeFrom);
      CTaskMgr::Instance().RetireTask(second);
    }
    const std::string log = nginx.AccessLog();
    if (log.find("/files/data.bin 206 bytes=") == std::string::npos) return Fail("no ranged request", log);
    if (log.find("/noranges/data.bin 200 bytes=") == std::string::npos) return Fail("no ignored range", log);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A fresh download asks the rendezvous server for the info-hash of its URL and length and for the
// further sources of that hash, fetches from the four mirrors named there besides its own slow
// source, and once finished seeds the file and reports its URL under the file's own hash.
TEST_F(UrlDownloadInterop, MirrorsFromTheRendezvousServerThenSeeds) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    const std::vector<std::string> mirrors = {"198.51.100.11", "198.51.100.12", "198.51.100.13",
                                              "198.51.100.14"};
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 19);
    WriteAll(dir + "/www/files/data.zip", content);
    Nginx nginx(dir, mirrors);
    if (!nginx.Start()) return Fail("nginx did not start");
    const std::string server = "198.51.100.20";
    if (std::system(("ip addr add " + server + "/32 dev lo").c_str()) != 0) return Fail("no server address");
    test::RendezvousEmulator rdv(server, 8081);
    if (!rdv.Start()) return Fail("no rendezvous emulator");
    const std::string url = std::string("http://") + kServer + "/slow/data.zip";
    // The task's own URL and a second copy of a mirror are left out of the list.
    std::string list = "mirrors 255 " + url;
    for (const std::string& m : mirrors) list += " http://" + m + "/files/data.zip";
    list += " HTTP://" + mirrors[0] + "/files/data.zip";
    if (rdv.Command(list) != "ok") return Fail("mirror list not set");
    Engine1 engine(dir);
    Engine().trackerAddress = inet_addr(server.c_str());
    Engine().trackerPort = htons(8080);
    Engine().loginFlag = 1;
    const std::string target = dir + "/Download/data.zip";
    auto task = std::dynamic_pointer_cast<CHttpDownLoadTask>(Engine1::Add(url, target));
    if (!task) return Fail("no task");
    const bool downloaded = Engine1::Drive([&] { return std::filesystem::exists(target); });
    const std::string received = rdv.Command("received");
    if (!downloaded) return Fail("not downloaded", received);
    if (ReadAll(target) != content) return Fail("content differs");
    if (received.find("\"type\": 24597") == std::string::npos)
      return Fail("no hash asked by length", received);
    if (received.find("\"type\": 4116") == std::string::npos) return Fail("no mirrors asked", received);
    if (!task->HasInfoHash() ||
        !EqualsNoCase(HashToHex(task->InfoHash().hash), rdv.Command("urlhash " + url)))
      return Fail("not the server's info-hash");
    if (task->Mirrors().size() != 4 || task->SegmentCount() != 12)
      return Fail("mirror list",
                  std::to_string(task->Mirrors().size()) + " " + std::to_string(task->SegmentCount()));
    const std::string log = nginx.AccessLog();
    for (const std::string& m : mirrors)
      if (log.find("/files/data.zip 206 bytes=") == std::string::npos ||
          log.find(" " + m + "\n") == std::string::npos)
        return Fail("no ranged request to mirror", m + "\n" + log);

    // What the pool thread does after completion. The server refuses the first two reports: the
    // seeding task reports again every second check until it is accepted, then no more.
    if (rdv.Command("udp 1006 result:3 result:3") != "ok") return Fail("report script");
    if (task->FinishDownload() != 0) return Fail("not seeded");
    if (task->State() != kTaskSeed || task->InfoHash().kind != InfoHashRecord::kSingleFile)
      return Fail("not a seeding task");
    if (!PollUntil([&] { return rdv.Count(0x1006) == 1; })) return Fail("no report at once");
    if (rdv.LastByte(0x1006, 26) != 1) return Fail("first report kind");
    for (int pair = 0; pair < 2; ++pair) {
      // The refusal has come back once the task's link to the server is gone.
      if (!PollUntil([&] { return task->TrackerLink() == nullptr; })) return Fail("refusal not taken");
      task->OnTick();
      task->OnTick();
      if (!PollUntil([&] { return rdv.Count(0x1006) == 2 + pair; }))
        return Fail("one report per two checks",
                    std::to_string(rdv.Count(0x1006)) + " " + std::to_string(pair));
    }
    if (!PollUntil([&] { return task->UrlReported(); }) || rdv.LastByte(0x1006, 26) != 0)
      return Fail("URL report not accepted");
    for (int tick = 0; tick < 4; ++tick) task->OnTick();
    if (rdv.Count(0x1006) != 3) return Fail("reported after acceptance");
    const std::string report = rdv.Command("lastbody 1006");
    if (report.find(test::HexOf(task->InfoHash().hash, 20)) != 42)
      return Fail("report names another hash", report);
    if (report.find(test::HexOf(reinterpret_cast<const uint8_t*>(url.data()), url.size())) ==
        std::string::npos)
      return Fail("report without the URL", report);
    {
      CSettingsFile& cfg = CSettingsFile::Instance();
      std::lock_guard<std::recursive_mutex> g(cfg.Lock());
      TaskConfigRecord* rec = cfg.FindByPath(target, 0);
      if (!rec || rec->Published() != 1 || rec->Kind() != "upload") return Fail("settings record");
    }
    Engine().loginFlag = 0;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// vsftpd with anonymous logins on the same address, passive mode only.
class Vsftpd {
 public:
  explicit Vsftpd(const std::string& dir) : dir_(dir) {}
  bool Start() {
    std::filesystem::create_directories(dir_ + "/empty");
    std::filesystem::permissions(dir_ + "/ftp", std::filesystem::perms(0755));
    const std::string conf = dir_ + "/vsftpd.conf";
    WriteAll(conf, std::string("listen=YES\nlisten_address=") + kServer +
                       "\nlisten_port=21\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                       "anon_root=" +
                       dir_ +
                       "/ftp\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=YES\n"
                       "pasv_min_port=30000\npasv_max_port=30100\nseccomp_sandbox=NO\nisolate=NO\n"
                       "isolate_network=NO\nsecure_chroot_dir=" +
                       dir_ +
                       "/empty\nallow_writeable_chroot=YES\n"
                       "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
                       dir_ + "/vsftpd.log\n");
    if (!proc_.Start({morvex::test::FindProgram("vsftpd"), conf}, dir_ + "/vsftpd.out")) return false;
    return PollUntil([] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(21);
      inet_pton(AF_INET, kServer, &a.sin_addr);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
  }
  std::string Log() const { return ReadAll(dir_ + "/vsftpd.log"); }

 private:
  std::string dir_;
  morvex::test::ChildProcess proc_;
};

// A whole file over FTP, then a partial one resumed: the data connections start with REST at
// piece boundaries and the result equals the source.
TEST_F(UrlDownloadInterop, FtpDownloadsAndResumes) {
  if (morvex::test::FindProgram("vsftpd").empty()) GTEST_SKIP() << "vsftpd is not installed";
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/ftp/pub");
    const std::string content = RandomBytes(kFileSize, 13);
    WriteAll(dir + "/ftp/pub/data.bin", content);
    std::filesystem::create_directories(dir + "/www/files");
    WriteAll(dir + "/www/files/data.bin", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    Vsftpd ftp(dir);
    if (!ftp.Start()) return Fail("vsftpd did not start");
    Engine1 engine(dir);
    const std::string url = std::string("ftp://") + kServer + "/pub/data.bin";

    const std::string whole = dir + "/Download/whole.bin";
    auto task = Engine1::Add(url, whole);
    if (!task) return Fail("no FTP task");
    if (!Engine1::Drive([&] { return std::filesystem::exists(whole); }))
      return Fail("not downloaded", ftp.Log());
    if (ReadAll(whole) != content) return Fail("FTP content differs");
    CTaskMgr::Instance().RetireTask(task);

    // Part from the slow HTTP source, the rest over FTP.
    const std::string resumed = dir + "/Download/resumed.bin";
    auto first = Engine1::Add(std::string("http://") + kServer + "/slow/data.bin", resumed);
    if (!first || !Engine1::Drive([&] { return first->Metainfo()->BytesDone() >= 300000; }))
      return Fail("no progress");
    const uint32_t pieceLength = first->Metainfo()->PieceLength();
    CTaskMgr::Instance().RetireTask(first);
    auto second = Engine1::Add(url, resumed);
    if (!second || !Engine1::Drive([&] { return std::filesystem::exists(resumed); }))
      return Fail("not resumed", ftp.Log());
    if (ReadAll(resumed) != content) return Fail("resumed FTP content differs");
    const std::string log = ftp.Log();
    size_t rests = 0;
    for (size_t at = log.find("\"REST "); at != std::string::npos; at = log.find("\"REST ", at + 1)) {
      ++rests;
      if (std::stoul(log.substr(at + 6)) % pieceLength != 0) return Fail("REST off a piece boundary", log);
    }
    if (log.find("\"REST 0\"") == std::string::npos || rests < 2) return Fail("too few RESTs", log);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Answers nginx will not give, from a scripted source on the same kind of address.
TEST_F(UrlDownloadInterop, ScriptedAnswers) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    if (std::system((std::string("ip addr add ") + kServer + "/32 dev lo").c_str()) != 0)
      return Fail("no address");
    const std::string content = RandomBytes(200000, 17), log = dir + "/answers.log";
    WriteAll(dir + "/body.bin", content);
    morvex::test::ChildProcess server;
    if (!server.Start({morvex::test::FindProgram("python3"),
                       morvex::test::SourcePath("testing/source_answerer.py").string(), "--address", kServer,
                       "--port", "80", "--file", dir + "/body.bin", "--log", log},
                      dir + "/answerer.out"))
      return Fail("no scripted server");
    if (!PollUntil([&] { return ReadAll(dir + "/answerer.out").find("ready") != std::string::npos; }))
      return Fail("scripted server not ready");
    Engine1 engine(dir);
    enum Expect { Downloads, Refused, Restarted };
    struct Case {
      const char* path;
      Expect expect;
    } cases[] = {
        {"/lower", Downloads}, {"/notype", Downloads}, {"/plain", Downloads}, {"/huge", Refused},
        {"/crlf", Refused},    {"/noend", Refused},    {"/fin", Restarted},   {"/rst", Restarted},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string target = dir + "/Download/s" + std::to_string(n++) + ".bin";
      auto task = Engine1::Add(std::string("http://") + kServer + c.path, target);
      if (!task) return Fail("no task for", c.path);
      const std::string asked = std::string(c.path) + "\n";
      bool ok = true;
      switch (c.expect) {
        case Downloads:
          ok = Engine1::Drive([&] { return std::filesystem::exists(target); }) && ReadAll(target) == content;
          break;
        case Refused:
          ok = Engine1::Drive([&] { return Count(ReadAll(log), asked) >= 1 && Engine1::Settled(task); });
          break;
        case Restarted:
          // Started again after each cut, never taken as finished.
          ok = Engine1::Drive([&] { return Count(ReadAll(log), asked) >= 3; });
          break;
      }
      CTaskMgr::Instance().RetireTask(task);
      if (!ok) return Fail("unexpected course", c.path);
      if (c.expect != Downloads && std::filesystem::exists(target)) return Fail("taken as finished", c.path);
    }
    // The redirect with a line break in its target was not followed.
    if (Count(ReadAll(log), "/notype\n") != 1) return Fail("a broken redirect was followed");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// FTP replies vsftpd will not give, from a scripted source: the user name picks the course.
TEST_F(UrlDownloadInterop, ScriptedFtpReplies) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    if (std::system((std::string("ip addr add ") + kServer + "/32 dev lo").c_str()) != 0)
      return Fail("no address");
    const std::string content = RandomBytes(200000, 23), log = dir + "/ftp.log";
    WriteAll(dir + "/body.bin", content);
    morvex::test::ChildProcess server;
    if (!server.Start({morvex::test::FindProgram("python3"),
                       morvex::test::SourcePath("testing/ftp_answerer.py").string(), "--address", kServer,
                       "--port", "21", "--file", dir + "/body.bin", "--log", log},
                      dir + "/ftp.out"))
      return Fail("no scripted server");
    if (!PollUntil([&] { return ReadAll(dir + "/ftp.out").find("ready") != std::string::npos; }))
      return Fail("scripted server not ready");
    Engine1 engine(dir);
    enum Expect { Downloads, Closed, NoData };
    struct Case {
      const char* user;
      Expect expect;
      const char* last;   // the last command the source gets
      const char* never;  // a command it never gets
      size_t logins;      // sessions at least
    } cases[] = {
        {"alice", Downloads, "RETR data.bin", "", 1},      // multi-line and split replies
        {"busy", Downloads, "RETR data.bin", "", 2},       // 421: started again
        {"elsewhere", Downloads, "RETR data.bin", "", 1},  // the data connection goes to the source
        {"refused", Closed, "PASS pw", "PWD", 1},         {"missing", Closed, "CWD /pub/", "SIZE", 1},
        {"huge", Closed, "SIZE data.bin", "TYPE", 1},     {"pasv5", NoData, "PASV", "data", 1},
        {"pasv256", NoData, "PASV", "data", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string user = std::string(c.user) + ": ";
      const std::string target = dir + "/Download/ftp" + std::to_string(n++) + ".bin";
      auto task = Engine1::Add(std::string("ftp://") + c.user + ":pw@" + kServer + "/pub/data.bin", target);
      if (!task) return Fail("no task for", c.user);
      const auto saw = [&](const std::string& what) {
        return ReadAll(log).find(user + what) != std::string::npos;
      };
      bool ok = true;
      switch (c.expect) {
        case Downloads:
          ok = Engine1::Drive([&] { return std::filesystem::exists(target); }) && ReadAll(target) == content;
          break;
        case Closed:
          ok = Engine1::Drive([&] { return saw(c.last) && Engine1::Settled(task); });
          break;
        case NoData:
          // The control connection waits for its idle limit; no data connection is ever opened.
          ok = Engine1::Drive([&] { return saw(c.last); }) && !Engine1::Drive([&] { return saw("data"); }, 1);
          break;
      }
      CTaskMgr::Instance().RetireTask(task);
      if (!ok) return Fail("unexpected course", c.user + std::string("\n") + ReadAll(log));
      if (*c.never && saw(c.never)) return Fail("went too far", c.user);
      if (Count(ReadAll(log), "USER " + std::string(c.user) + "\n") < c.logins)
        return Fail("too few sessions", c.user);
      if (c.expect != Downloads && std::filesystem::exists(target)) return Fail("taken as finished", c.user);
    }
    // A multi-line reply is acted on once, at its last line.
    if (Count(ReadAll(log), "alice: PWD") != 1) return Fail("multi-line reply acted on more than once");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace hawser
