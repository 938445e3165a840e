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
#include "hawser/tests/interop/url_servers.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using test::Engine1;
using test::kServer;
using test::Nginx;
using test::ReadAll;
using test::Vsftpd;
using test::WriteAll;

using morvex::test::PollUntil;

constexpr uint32_t kFileSize = 3 * 1024 * 1024 + 1234;

int Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s %s\n", what, detail.c_str());
  return 1;
}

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
