// HTTP downloads from nginx on a public-looking address inside a network namespace: plain,
// redirected, chunked, refused, and resumed with ranges from a partial file; FTP downloads from
// vsftpd, from pyftpdlib with a user's password and from scripted sources; an engine killed
// mid-download that takes the download up again where it stood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/url_servers.h"
#include "hawser/tests/notice_sink.h"
#include "hawser/tests/private_tmpfs.h"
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
using test::PasswordFtp;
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
    WriteAll(dir + "/www/files/a b.zip", content);
    WriteAll(dir + "/www/files/a+b.zip", content);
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
        {"/files/a%20b.zip", true, "data"},  // a blank in the path goes out as %20
        {"/files/a+b.zip", true, "data"},    // a plus in the path is a plus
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

    // A link to this machine is refused as the host adds it, though a server answers there:
    // nothing is asked, no task and no record is kept (the one an earlier run left goes too), the
    // user hears once why, with the link, and the host's reply says so.
    static std::mutex noticeLock;
    static std::vector<std::string> notices;
    Engine().callback = [](const void* record) {
      const auto* r = static_cast<const uint8_t*>(record);
      if (plat::GetLE32(r + 4) != RespNotice) return;
      std::lock_guard<std::mutex> g(noticeLock);
      notices.push_back(plat::GbkToUtf8Lossy(GetText(r + notice::kCaption, notice::kCaptionSize)) + " / " +
                        plat::GbkToUtf8Lossy(GetText(r + notice::kText, notice::kTextSize)));
    };
    const std::string link = "http://127.0.0.1/files/data.bin",
                      privatePath = test::Gbk(dir + "/Download/private.bin");
    {
      CSettingsFile& cfg = CSettingsFile::Instance();
      TaskConfigRecord left;
      left.SetPath(privatePath);
      left.SetUrl(link);
      left.SetKind("httpdownload");
      left.SetState(kTaskHttp);
      cfg.AppendRecord(left);
      cfg.RequestWrite();
      cfg.Write();
    }
    auto add = host_test::Command(CatAddTask, 3);
    host_test::PutStr(add, cmd::kUrl, link, cmd::kUrlSize);
    host_test::PutStr(add, cmd::kUrlTarget, privatePath, cmd::kPathSlot);
    std::vector<uint8_t> reply(reply::kAddedSize, 0);
    if (ExecuteAddCommand(add.data(), reply.data(), false) != 0 || GetLE32(&reply[12]) != 0)
      return Fail("a task for a link to this machine");
    if (GetLE32(&reply[reply::kAddedTold]) != 1) return Fail("the reply does not say the user heard why");
    Engine().callback = nullptr;
    if (CTaskMgr::Instance().FindTaskByPath(privatePath, 0)) return Fail("the refused task is listed");
    if (CSettingsFile::Instance().FindByPath(privatePath, 0)) return Fail("the refused link is remembered");
    if (nginx.AccessLog().find(" 127.0.0.1\n") != std::string::npos) return Fail("private address asked");
    const std::vector<std::string> expected = {"下载失败 / 下载地址是本机或局域网地址, 无法下载: " + link};
    if (notices != expected) return Fail("notices of the private address", ::testing::PrintToString(notices));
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
      TaskConfigRecord* rec = cfg.FindByPath(test::Gbk(target), 0);
      if (!rec || rec->Published() != 1 || rec->Kind() != "upload") return Fail("settings record");
    }
    Engine().loginFlag = 0;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A download started while the engine was logged out, taken up again once it is logged in: the
// info-hash is not kept, so the resumed task asks for it by URL and length, and with it finds
// and uses the mirrors.
TEST_F(UrlDownloadInterop, AResumedDownloadAsksForItsHashAgainAndFindsItsMirrors) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    const std::vector<std::string> mirrors = {"198.51.100.11", "198.51.100.12", "198.51.100.13",
                                              "198.51.100.14"};
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 23);
    WriteAll(dir + "/www/files/data.zip", content);
    Nginx nginx(dir, mirrors);
    if (!nginx.Start()) return Fail("nginx did not start");
    const std::string server = "198.51.100.20";
    if (std::system(("ip addr add " + server + "/32 dev lo").c_str()) != 0) return Fail("no server address");
    test::RendezvousEmulator rdv(server, 8081);
    if (!rdv.Start()) return Fail("no rendezvous emulator");
    const std::string url = std::string("http://") + kServer + "/slow/data.zip";
    std::string list = "mirrors 255 " + url;
    for (const std::string& m : mirrors) list += " http://" + m + "/files/data.zip";
    if (rdv.Command(list) != "ok") return Fail("mirror list not set");
    Engine1 engine(dir);
    Engine().trackerAddress = inet_addr(server.c_str());
    Engine().trackerPort = htons(8080);
    Engine().loginFlag = 0;
    const std::string target = dir + "/Download/data.zip";
    auto first = Engine1::Add(url, target);
    if (!first) return Fail("no first task");
    if (!Engine1::Drive([&] { return first->Metainfo()->BytesDone() >= 300000; })) return Fail("no progress");
    CTaskMgr::Instance().RetireTask(first);
    if (rdv.Command("received").find("\"type\": 24597") != std::string::npos)
      return Fail("asked while logged out");

    Engine().loginFlag = 1;
    auto second = std::dynamic_pointer_cast<CHttpDownLoadTask>(Engine1::Add(url, target));
    if (!second) return Fail("no second task");
    const bool downloaded = Engine1::Drive([&] { return std::filesystem::exists(target); });
    const std::string received = rdv.Command("received");
    Engine().loginFlag = 0;
    if (!downloaded) return Fail("not downloaded", received);
    if (ReadAll(target) != content) return Fail("content differs");
    if (received.find("\"type\": 24597") == std::string::npos) return Fail("no hash asked again", received);
    if (!second->HasInfoHash()) return Fail("no info-hash");
    if (second->Mirrors().size() != 4) return Fail("mirror list", std::to_string(second->Mirrors().size()));
    const std::string log = nginx.AccessLog();
    size_t fromMirrors = 0;
    for (const std::string& m : mirrors) fromMirrors += log.find(" " + m + "\n") != std::string::npos;
    if (fromMirrors == 0) return Fail("no mirror asked", log);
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
        {"huge", Closed, "SIZE data.bin", "PASV", 1},     {"pasv5", NoData, "PASV", "data", 1},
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

// A user's login with a password against pyftpdlib: the URL's user information logs in (an
// at-sign and a colon of the password, escaped in the URL, belong to the password); a wrong
// password, or none (pyftpdlib takes no anonymous logins here), gets 530 and ends the source
// without a file.
TEST_F(UrlDownloadInterop, FtpLogsInWithAUsersPassword) {
  if (!PasswordFtp::Installed()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    if (std::system((std::string("ip addr add ") + kServer + "/32 dev lo").c_str()) != 0)
      return Fail("no address");
    std::filesystem::create_directories(dir + "/ftproot/pub");
    const std::string content = RandomBytes(400000, 31);
    WriteAll(dir + "/ftproot/pub/data.bin", content);
    PasswordFtp ftp(dir);
    if (!ftp.Start(dir + "/ftproot")) return Fail("pyftpdlib did not start");
    Engine1 engine(dir);
    struct Case {
      std::string userInfo;
      bool downloads;
      const char* user;  // the USER line the server sees
    } cases[] = {
        {PasswordFtp::kUserInfo, true, "reader"},
        {"reader:wrong@", false, "reader"},
        {"", false, "anonymous"},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string target = dir + "/Download/login" + std::to_string(n++) + ".bin";
      const size_t logins = Count(ftp.Log(), "<- USER " + std::string(c.user) + "\n");
      auto task = Engine1::Add("ftp://" + c.userInfo + kServer + "/pub/data.bin", target);
      if (!task) return Fail("no task for", c.userInfo);
      bool ok;
      if (c.downloads) {
        ok = Engine1::Drive([&] { return std::filesystem::exists(target); }) && ReadAll(target) == content;
      } else {
        ok = Engine1::Drive([&] {
          return Count(ftp.Log(), "-> 530 ") > 0 &&
                 Count(ftp.Log(), "<- USER " + std::string(c.user) + "\n") > logins && Engine1::Settled(task);
        });
      }
      CTaskMgr::Instance().RetireTask(task);
      if (!ok) return Fail("unexpected course", c.userInfo + "\n" + ftp.Log());
      if (!c.downloads && std::filesystem::exists(target)) return Fail("a file without a login", c.userInfo);
    }
    const std::string log = ftp.Log();
    if (Count(log, "[reader] -> 230 ") != 1) return Fail("logins accepted", log);
    if (Count(log, "-> 226 ") != 1) return Fail("transfers", log);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Download folders that refuse the file from nginx and vsftpd, and one too small for it: the host
// hears the true cause once, never of a full disk where the disk has room; the source is not asked
// again until the user resumes the task; what the folder held before, and every piece written,
// stays.
TEST_F(UrlDownloadInterop, AFolderThatRefusesTheFileIsReportedWithItsCause) {
  if (morvex::test::FindProgram("vsftpd").empty()) GTEST_SKIP() << "vsftpd is not installed";
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    // The disks first: the servers and the engine's threads are to see them.
    const std::string readOnly = dir + "/ro/", small = dir + "/small/", blocked = dir + "/blocked";
    if (!test::MountPrivateTmpfs(readOnly, MS_RDONLY, "size=1m") ||
        !test::MountPrivateTmpfs(small, 0, "size=256k"))
      return Fail("no tmpfs", std::generic_category().message(errno));
    const std::string kept = RandomBytes(20000, 5), content = RandomBytes(kFileSize, 23);
    WriteAll(small + "kept.bin", kept);
    WriteAll(blocked, kept);  // a file where the folder should be
    std::filesystem::create_directories(dir + "/www/files");
    WriteAll(dir + "/www/files/data.bin", content);
    std::filesystem::create_directories(dir + "/ftp/pub");
    WriteAll(dir + "/ftp/pub/data.bin", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    Vsftpd ftp(dir);
    if (!ftp.Start()) return Fail("vsftpd did not start");
    Engine1 engine(dir);
    const std::string http = std::string("http://") + kServer, writeFailed = "写入文件失败";
    const struct {
      std::string target, url;
      std::string caption, text;
    } cases[] = {
        {readOnly + "ro.bin", http + "/files/data.bin", writeFailed, "磁盘是只读的: ro.bin"},
        {readOnly + "chunked.bin", http + "/chunked/data.bin", writeFailed, "磁盘是只读的: chunked.bin"},
        {readOnly + "ftp.bin", std::string("ftp://") + kServer + "/pub/data.bin", writeFailed,
         "磁盘是只读的: ftp.bin"},
        {blocked + "/blocked.bin", http + "/files/data.bin", writeFailed,
         "路径上已有同名的文件或文件夹: blocked.bin"},
        {small + "small.bin", http + "/files/data.bin", "请清理磁盘释放空间", "磁盘空间不足"},
    };
    // Requests the sources have answered so far, cut ones included.
    const auto requests = [&] {
      return Count(nginx.AccessLog(), "/data.bin ") + Count(ftp.Log(), "\"RETR ");
    };
    // The manager's queued work without its 5-second checks, until the task has settled after
    // `asked` requests.
    const auto settleAfter = [&](const std::shared_ptr<CTaskBase>& task, size_t asked) {
      return PollUntil(
          [&] {
            CTaskMgr::Instance().RunManagerJobs();
            return requests() >= asked && Engine1::Settled(task);
          },
          std::chrono::seconds(30));
    };
    for (const auto& c : cases) {
      const size_t before = requests();
      test::NoticeSink notices;
      auto task = Engine1::Add(c.url, c.target);
      if (!task) return Fail("no task for", c.target);
      // The file is fetched once: the task's checks do not ask the refused source again (the
      // disk stays full), the user's word does, to the same refusal, and the user hears of
      // each.
      if (!settleAfter(task, before + 1) || notices.Texts().empty())
        return Fail("no notice, or no rest after the refusal, for", c.target);
      if (requests() != before + 1)
        return Fail("asked again at once", c.target + "\n" + nginx.AccessLog() + ftp.Log());
      for (int tick = 0; tick < 6; ++tick) task->OnTick();
      CTaskMgr::Instance().RunManagerJobs();
      if (task->ConnectionCount() != 0 || requests() != before + 1)
        return Fail("asked again by the task's checks", c.target);
      if (task->UnwritableCause() == 0) return Fail("not held", c.target);
      task->Resume();
      if (!settleAfter(task, before + 2)) return Fail("not asked again when resumed", c.target);
      const uint32_t piece = task->Metainfo()->PieceLength();
      std::vector<uint32_t> done;
      for (uint32_t p = 0; p < task->Metainfo()->PieceCount(); ++p)
        if (task->Metainfo()->HasPiece(p)) done.push_back(p);
      const std::string partial = ReadAll(c.target + ".rivlo");
      CTaskMgr::Instance().RetireTask(task);
      if (!Engine1::Drive([&] { return Engine1::Settled(task); })) return Fail("did not settle", c.target);
      const auto texts = notices.Texts();
      if (texts.size() != 2) return Fail("notices for", c.target + ": " + std::to_string(texts.size()));
      for (const auto& text : texts)
        if (text.first != c.caption || text.second != c.text)
          return Fail("notice for", c.target + ": " + text.first + " / " + text.second);
      if (std::filesystem::exists(c.target)) return Fail("taken as finished", c.target);
      if (c.target.rfind(small, 0) == 0 && done.empty())
        return Fail("nothing written before the disk filled");
      for (uint32_t p : done)
        if (partial.substr(size_t(p) * piece, piece) != content.substr(size_t(p) * piece, piece))
          return Fail("a written piece differs", c.target + " piece " + std::to_string(p));
    }
    if (ReadAll(small + "kept.bin") != kept || ReadAll(blocked) != kept) return Fail("a stored file changed");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A public link whose server sends the download to this machine or the local network: the user
// hears once why it cannot be fetched, as for a private link, and the task's checks do not ask
// the public server again; the user's resume asks once more and tells again.
TEST_F(UrlDownloadInterop, ARedirectToAPrivateAddressIsToldOnceAndNotFollowed) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    WriteAll(dir + "/www/files/data.bin", RandomBytes(300000, 11));
    // The private addresses answer too: a request that reached one would be in the log.
    Nginx nginx(dir, {"192.168.7.9"});
    if (!nginx.Start()) return Fail("nginx did not start");
    Engine1 engine(dir);
    const struct {
      const char *path, *target;
    } cases[] = {
        {"/tolocal", "http://127.0.0.1/files/data.bin"},
        {"/tolan", "http://192.168.7.9/files/data.bin"},
        {"/toftp", "ftp://10.1.2.3/pub/data.bin"},
    };
    int n = 0;
    for (const auto& c : cases) {
      const std::string saved = dir + "/Download/r" + std::to_string(n++) + ".bin";
      const auto asked = [&] { return Count(nginx.AccessLog(), std::string(c.path) + " 302"); };
      test::NoticeSink notices;
      auto task = Engine1::Add(std::string("http://") + kServer + c.path, saved);
      if (!task) return Fail("no task for", c.path);
      const auto settled = [&](size_t requests) {
        return PollUntil(
            [&] {
              CTaskMgr::Instance().RunManagerJobs();
              return asked() >= requests && !notices.Texts().empty() && Engine1::Settled(task);
            },
            std::chrono::seconds(30));
      };
      if (!settled(1)) return Fail("no notice, or no rest after the redirect, for", c.path);
      // A minute of the task's checks.
      for (int tick = 0; tick < 12; ++tick) {
        task->OnTick();
        CTaskMgr::Instance().RunManagerJobs();
      }
      if (asked() != 1 || task->ConnectionCount() != 0)
        return Fail("the public server was asked again by the checks", c.path);
      const std::vector<std::pair<std::string, std::string>> once = {
          {"下载失败", std::string("下载地址是本机或局域网地址, 无法下载: ") + c.target}};
      if (notices.Texts() != once) return Fail("notices", ::testing::PrintToString(notices.Texts()));
      task->Resume();
      if (!settled(2) || !PollUntil([&] { return notices.Texts().size() == 2; }))
        return Fail("not asked and told again when resumed", c.path);
      for (int tick = 0; tick < 4; ++tick) task->OnTick();
      CTaskMgr::Instance().RunManagerJobs();
      if (asked() != 2 || notices.Texts().size() != 2) return Fail("asked again after the resume", c.path);
      CTaskMgr::Instance().RetireTask(task);
      if (std::filesystem::exists(saved)) return Fail("downloaded anyway", c.path);
    }
    // Nothing ever reached a private address.
    const std::string log = nginx.AccessLog();
    if (log.find(" 127.0.0.1\n") != std::string::npos || log.find(" 192.168.7.9\n") != std::string::npos)
      return Fail("a private address was asked", log);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Bytes each transfer of `name` sent, in log order: nginx's access log (the body bytes are the
// second field from the end) or pyftpdlib's ("RETR <path> completed=<0|1> bytes=<n>").
std::vector<uint64_t> HttpBytesSent(const std::string& log, const std::string& name) {
  std::vector<uint64_t> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
    std::vector<std::string> words;
    std::istringstream w(line);
    for (std::string word; w >> word;) words.push_back(word);
    if (words.size() >= 2) out.push_back(std::stoull(words[words.size() - 2]));
  }
  return out;
}
std::vector<uint64_t> FtpBytesSent(const std::string& log, const std::string& name) {
  std::vector<uint64_t> out;
  for (size_t at = log.find("RETR "); at != std::string::npos; at = log.find("RETR ", at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    const size_t bytes = line.find(" bytes=");
    if (line.find(name) != std::string::npos && bytes != std::string::npos)
      out.push_back(std::stoull(line.substr(bytes + 7)));
  }
  return out;
}

// Where the requests of a run asked to start: nginx's Range values ("-" for none), pyftpdlib's
// REST lines.
std::vector<int64_t> HttpStarts(const std::string& log, const std::string& name) {
  std::vector<int64_t> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
    const size_t range = line.find(" bytes=");
    out.push_back(range == std::string::npos ? -1 : std::stoll(line.substr(range + 7)));
  }
  return out;
}
std::vector<int64_t> FtpStarts(const std::string& log, const std::string&) {
  std::vector<int64_t> out;
  for (size_t at = log.find("<- REST "); at != std::string::npos; at = log.find("<- REST ", at + 1))
    out.push_back(std::stoll(log.substr(at + 8)));
  return out;
}

// A user pauses a download from a paced source and starts it again later: the pause ends the
// transfer (the server logs it cut short, and nothing is asked for however often the task's
// checks run), and the start asks for the rest from the first missing piece (nginx's Range,
// vsftpd's REST), so that the file ends whole.
TEST_F(UrlDownloadInterop, APauseEndsTheTransferAndAStartFetchesTheRest) {
  if (morvex::test::FindProgram("vsftpd").empty()) GTEST_SKIP() << "vsftpd is not installed";
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    std::filesystem::create_directories(dir + "/ftp/pub");
    const std::string content = RandomBytes(kFileSize, 43);
    WriteAll(dir + "/www/files/data.bin", content);
    WriteAll(dir + "/ftp/pub/data.bin", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    Vsftpd ftp(dir, 262144);
    if (!ftp.Start()) return Fail("vsftpd did not start");
    Engine1 engine(dir);
    struct Row {
      const char* name;
      std::string url;
      std::function<std::string()> log;
      std::function<std::vector<int64_t>(const std::string&)> starts;
      // The server has let go of every connection of the engine.
      std::function<bool()> closedOut;
    };
    const auto restStarts = [](const std::string& log) {
      std::vector<int64_t> out;
      for (size_t at = log.find("\"REST "); at != std::string::npos; at = log.find("\"REST ", at + 1))
        out.push_back(std::stoll(log.substr(at + 6)));
      return out;
    };
    const Row rows[] = {
        {"http", std::string("http://") + kServer + "/slow/data.bin", [&] { return nginx.AccessLog(); },
         [](const std::string& log) { return HttpStarts(log, "/slow/data.bin"); },
         [] { return Nginx::OpenConnections() == 1; }},
        {"ftp", std::string("ftp://") + kServer + "/pub/data.bin", [&] { return ftp.Log(); }, restStarts,
         [&] {
           const std::string log = ftp.Log();
           return Count(log, "CONNECT: Client") > 0 &&
                  Count(log, "DOWNLOAD: Client") == Count(log, "\"RETR ");
         }},
    };
    for (const Row& row : rows) {
      const std::string target = dir + "/Download/" + row.name + ".bin";
      auto task = Engine1::Add(row.url, target);
      if (!task) return Fail("no task", row.name);
      if (!Engine1::Drive([&] { return task->Metainfo()->BytesDone() >= 300000; }))
        return Fail("no progress", row.name);
      if (CTaskMgr::Instance().ControlTask(task->TaskNumber(), 6) != 0)
        return Fail("pause refused", row.name);
      if (task->GetRunState() != kRunPaused) return Fail("not paused", row.name);
      if (!Engine1::Drive([&] { return Engine1::Settled(task) && row.closedOut(); }))
        return Fail("the transfer goes on after the pause", std::string(row.name) + "\n" + row.log());
      const uint32_t doneAtPause = task->Metainfo()->BytesDone();
      const std::string logAtPause = row.log();
      // The task's checks come and go (a restart is due every second one): nothing is asked for.
      for (int tick = 0; tick < 6; ++tick) {
        task->OnTick();
        CTaskMgr::Instance().RunManagerJobs();
      }
      if (task->ConnectionCount() != 0 || task->Metainfo()->BytesDone() != doneAtPause)
        return Fail("fetched while paused", row.name);
      if (doneAtPause >= kFileSize || std::filesystem::exists(target))
        return Fail("finished anyway", row.name);
      std::vector<uint8_t> status(status::kReportBufferSize, 0);
      task->Status(status.data(), uint32_t(status.size()));
      if (GetLE32(&status[status::kRunState]) != status::kShowPaused)
        return Fail("not shown paused", row.name);

      if (CTaskMgr::Instance().ControlTask(task->TaskNumber(), 7) != 0)
        return Fail("start refused", row.name);
      if (!Engine1::Drive([&] { return std::filesystem::exists(target); }, 60))
        return Fail("not finished after the start", std::string(row.name) + "\n" + row.log());
      if (ReadAll(target) != content) return Fail("content differs", row.name);
      // The start asked first for the first piece the paused task lacked: the pieces came in order.
      const std::vector<int64_t> resumed = row.starts(row.log().substr(logAtPause.size()));
      if (resumed.empty() || resumed.front() != int64_t(doneAtPause))
        return Fail("the start did not ask from where the pause stopped",
                    std::string(row.name) + " " + std::to_string(doneAtPause) + "\n" + row.log());
      CTaskMgr::Instance().RetireTask(task);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A user pauses a link's download and ends the engine; started again in the same program folder
// (no rendezvous server answers), the engine lists the download paused with what it had, asks
// nginx for nothing until the user starts it, then fetches the rest from where the pause stopped.
TEST_F(UrlDownloadInterop, APausedDownloadStaysPausedAcrossARestart) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 47);
    WriteAll(dir + "/www/files/data.zip", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    const std::string program = dir + "/engine", target = program + "/Download/data.zip";
    const std::string url = std::string("http://") + kServer + "/slow/data.zip",
                      host = host_test::OwnFolder() + "engine_host", nobody = "127.0.0.99";
    std::filesystem::create_directories(program + "/Download");
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");
    const auto said = [&](const std::string& out, const std::string& word) {
      std::vector<std::string> values;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0) values.push_back(line.substr(word.size() + 1));
      return values;
    };

    morvex::test::ChildProcess first;
    if (!first.Start({host, program, nobody, "pause", url, target, "300000"}, program + "/first.out"))
      return Fail("no engine");
    if (!PollUntil([&] { return first.Exited(); }, std::chrono::seconds(120)))
      return Fail("the first engine did not end", ReadAll(program + "/first.out"));
    const auto paused = said(ReadAll(program + "/first.out"), "paused");
    if (paused.size() != 1) return Fail("not paused", ReadAll(program + "/first.out"));
    const uint64_t doneAtPause = std::stoull(paused.front());
    if (doneAtPause < 300000 || doneAtPause >= kFileSize) return Fail("not half way", paused.front());
    if (!PollUntil([] { return Nginx::OpenConnections() == 1; }, std::chrono::seconds(20),
                   std::chrono::milliseconds(50)))
      return Fail("the paused transfer never ended", nginx.AccessLog());
    const size_t logBefore = nginx.AccessLog().size();

    morvex::test::ChildProcess second;
    if (!second.Start({host, program, nobody, "taken", target}, program + "/second.out"))
      return Fail("no second engine");
    // The paused spell (three seconds of status lines) lies behind "resumed".
    if (!PollUntil([&] { return ReadAll(program + "/second.out").find("resumed") != std::string::npos; },
                   std::chrono::seconds(90)))
      return Fail("not taken up and resumed", ReadAll(program + "/second.out"));
    const std::string requestsWhilePaused = nginx.AccessLog().substr(logBefore);
    if (!PollUntil([&] { return ReadAll(program + "/second.out").find("kind ") != std::string::npos; },
                   std::chrono::seconds(120)))
      return Fail("not finished", ReadAll(program + "/second.out"));
    second.Stop();
    const std::string out = ReadAll(program + "/second.out");
    if (said(out, "state") != std::vector<std::string>{"paused"}) return Fail("not listed paused", out);
    const std::string beforeResume = out.substr(0, out.find("resumed"));
    for (const std::string& done : said(beforeResume, "done"))
      if (std::stoull(done) != doneAtPause) return Fail("fetched while paused", out);
    if (!HttpStarts(requestsWhilePaused, "/slow/data.zip").empty())
      return Fail("asked nginx while paused", requestsWhilePaused);
    if (out.find("complete") == std::string::npos) return Fail("not finished", out);
    if (ReadAll(target) != content) return Fail("content differs", out);
    const std::vector<int64_t> starts = HttpStarts(nginx.AccessLog().substr(logBefore), "/slow/data.zip");
    // nginx logs a request when it ends: the earliest range asked is where the start began.
    if (starts.empty() || *std::min_element(starts.begin(), starts.end()) != int64_t(doneAtPause))
      return Fail("the start did not ask from where the pause stopped",
                  std::to_string(doneAtPause) + "\n" + nginx.AccessLog().substr(logBefore));
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The engine in a process of its own is killed mid-download; started again, it takes the task up
// from its settings file and piece-state file: the file equals the source, the pieces it had
// saved are not asked for again, each resumed transfer fetches at most one piece twice, and the
// finished file is seeded. (What the first run loses is the piece it was filling, and what the
// server had sent that still sat in socket buffers.)
TEST_F(UrlDownloadInterop, AKilledEngineResumesFromItsSavedPieces) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    std::filesystem::create_directories(dir + "/ftproot/pub");
    const std::string content = RandomBytes(kFileSize, 37);
    WriteAll(dir + "/www/files/data.zip", content);
    WriteAll(dir + "/ftproot/pub/data.zip", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    // Both sources pace their transfers alike, so that the engine is killed well before the end.
    PasswordFtp ftp(dir, 262144);
    const bool withFtp = PasswordFtp::Installed();
    if (withFtp && !ftp.Start(dir + "/ftproot")) return Fail("pyftpdlib did not start");
    const std::string server = "198.51.100.20";
    if (std::system(("ip addr add " + server + "/32 dev lo").c_str()) != 0) return Fail("no server address");
    test::RendezvousEmulator rdv(server, 8081);
    if (!rdv.Start()) return Fail("no rendezvous emulator");

    struct Row {
      const char* name;
      std::string url;
      std::function<std::string()> log;
      std::vector<uint64_t> (*sent)(const std::string&, const std::string&);
      std::vector<int64_t> (*starts)(const std::string&, const std::string&);
      const char* file;  // how the server's log names the file
      // The server has ended every connection of the engine and logged its transfers.
      std::function<bool()> closedOut;
    };
    std::vector<Row> rows = {
        {"http", std::string("http://") + kServer + "/slow/data.zip", [&] { return nginx.AccessLog(); },
         HttpBytesSent, HttpStarts, "/slow/data.zip", [] { return Nginx::OpenConnections() == 1; }},
    };
    // pyftpdlib logs a session's end after the transfer it cut short.
    const auto ftpClosedOut = [&] {
      const std::string log = ftp.Log();
      return Count(log, "FTP session opened") == Count(log, "FTP session closed");
    };
    if (withFtp)
      rows.push_back({"ftp", std::string("ftp://") + PasswordFtp::kUserInfo + kServer + "/pub/data.zip",
                      [&] { return ftp.Log(); }, FtpBytesSent, FtpStarts, "/pub/data.zip", ftpClosedOut});
    const uint32_t pieceLength = PieceLengthFor(kFileSize);
    for (const Row& row : rows) {
      const std::string program = dir + "/" + row.name, target = program + "/Download/data.zip";
      std::filesystem::create_directories(program + "/Download");
      std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");
      const std::string host = host_test::OwnFolder() + "engine_host";
      const auto lastDone = [&](const std::string& out) -> uint64_t {
        const size_t at = out.rfind("done ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 5));
      };

      morvex::test::ChildProcess first;
      if (!first.Start({host, program, server, "url", row.url, target}, program + "/first.out"))
        return Fail("no engine", row.name);
      if (!PollUntil([&] { return lastDone(ReadAll(program + "/first.out")) >= 700000; },
                     std::chrono::seconds(60)))
        return Fail("no progress", std::string(row.name) + "\n" + ReadAll(program + "/first.out"));
      ::kill(first.Pid(), SIGKILL);
      first.Stop();
      // The server logs the killed transfer once it notices the end, which under load may come
      // after the next engine has started: that line belongs to the first run.
      if (!PollUntil(row.closedOut, std::chrono::seconds(20), std::chrono::milliseconds(50)))
        return Fail("the killed engine's transfer never ended", std::string(row.name) + "\n" + row.log());
      const size_t logBefore = row.log().size();
      const std::string firstOut = ReadAll(program + "/first.out");
      if (firstOut.find("complete") != std::string::npos) return Fail("finished before the kill", row.name);
      if (!std::filesystem::exists(target + ".rivlo") || std::filesystem::exists(target))
        return Fail("no partial file", row.name);
      // What the killed engine had saved: its piece-state file in its Data folder.
      Engine().dataFolder = test::Gbk(program) + "/Data/";
      CMetainfo saved(TaskKeyOf(test::Gbk(target)), "");
      if (saved.LoadPieceState() != 0 || saved.PieceLength() != pieceLength)
        return Fail("no piece state", row.name);
      const uint32_t savedBytes = saved.BytesDone();
      if (savedBytes < pieceLength || savedBytes >= kFileSize) return Fail("nothing saved", row.name);

      morvex::test::ChildProcess second;
      if (!second.Start({host, program, server, "resume", target}, program + "/second.out"))
        return Fail("no second engine", row.name);
      if (!PollUntil([&] { return ReadAll(program + "/second.out").find("kind ") != std::string::npos; },
                     std::chrono::seconds(120)))
        return Fail("not resumed", std::string(row.name) + "\n" + ReadAll(program + "/second.out"));
      second.Stop();
      const std::string secondOut = ReadAll(program + "/second.out");
      if (secondOut.find("complete") == std::string::npos ||
          secondOut.find("kind upload") == std::string::npos)
        return Fail("not finished and seeded", std::string(row.name) + "\n" + secondOut);
      if (ReadAll(target) != content) return Fail("content differs", row.name);

      // The resumed transfers start at pieces the first run had not saved, and each fetches at
      // most one piece that is already there (where it meets one, as it reads on).
      const std::string resumedLog = row.log().substr(logBefore);
      const std::vector<int64_t> starts = row.starts(resumedLog, row.file);
      if (starts.empty()) return Fail("no resumed transfer", std::string(row.name) + "\n" + resumedLog);
      for (int64_t s : starts)
        if (s < 0 || s % pieceLength != 0 || saved.HasPiece(uint32_t(s / pieceLength)))
          return Fail("asked again for what it had",
                      std::string(row.name) + " " + std::to_string(s) + "\n" + resumedLog);
      const std::vector<uint64_t> sent = row.sent(resumedLog, row.file);
      uint64_t total = 0;
      for (uint64_t n : sent) total += n;
      if (total < kFileSize - savedBytes ||
          total > kFileSize - savedBytes + sent.size() * uint64_t(pieceLength))
        return Fail("fetched twice more than a piece a transfer",
                    std::string(row.name) + " " + std::to_string(total) + " bytes in " +
                        std::to_string(sent.size()) + " for " + std::to_string(kFileSize - savedBytes) +
                        "\n" + resumedLog);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// An engine killed mid-download is started again while its host hands it the same link and
// target at once, as a host does with the links it keeps: the add is answered by the task the
// engine takes up again from its settings file (or that task by the add), so one task fetches
// the rest, no range twice, and no task is removed.
TEST_F(UrlDownloadInterop, ALinkAddedAgainAtARestartIsAnsweredByTheResumedTask) {
  const std::string dir = dir_.Root().string();
  int rc = morvex::test::RunInNetNamespace([&]() -> int {
    std::filesystem::create_directories(dir + "/www/files");
    const std::string content = RandomBytes(kFileSize, 41);
    WriteAll(dir + "/www/files/data.zip", content);
    Nginx nginx(dir);
    if (!nginx.Start()) return Fail("nginx did not start");
    const std::string server = "198.51.100.20";
    if (std::system(("ip addr add " + server + "/32 dev lo").c_str()) != 0) return Fail("no server address");
    test::RendezvousEmulator rdv(server, 8081);
    if (!rdv.Start()) return Fail("no rendezvous emulator");
    const std::string program = dir + "/engine", target = program + "/Download/data.zip";
    const std::string url = std::string("http://") + kServer + "/slow/data.zip",
                      host = host_test::OwnFolder() + "engine_host";
    std::filesystem::create_directories(program + "/Download");
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");

    morvex::test::ChildProcess first;
    if (!first.Start({host, program, server, "url", url, target}, program + "/first.out"))
      return Fail("no engine");
    if (!PollUntil(
            [&] {
              const std::string out = ReadAll(program + "/first.out");
              const size_t at = out.rfind("done ");
              return at != std::string::npos && std::stoull(out.substr(at + 5)) >= 700000;
            },
            std::chrono::seconds(60)))
      return Fail("no progress", ReadAll(program + "/first.out"));
    ::kill(first.Pid(), SIGKILL);
    first.Stop();
    if (!PollUntil([] { return Nginx::OpenConnections() == 1; }, std::chrono::seconds(20),
                   std::chrono::milliseconds(50)))
      return Fail("the killed engine's transfer never ended", nginx.AccessLog());
    const size_t logBefore = nginx.AccessLog().size();
    Engine().dataFolder = test::Gbk(program) + "/Data/";
    CMetainfo saved(TaskKeyOf(test::Gbk(target)), "");
    if (saved.LoadPieceState() != 0 || saved.BytesDone() == 0 || saved.BytesDone() >= kFileSize)
      return Fail("nothing saved");

    morvex::test::ChildProcess second;
    if (!second.Start({host, program, server, "readd", url, target}, program + "/second.out"))
      return Fail("no second engine");
    if (!PollUntil([&] { return ReadAll(program + "/second.out").find("most listed") != std::string::npos; },
                   std::chrono::seconds(120)))
      return Fail("not finished", ReadAll(program + "/second.out"));
    second.Stop();
    const std::string out = ReadAll(program + "/second.out");
    if (out.find("kind upload") == std::string::npos) return Fail("not finished and seeded", out);
    if (ReadAll(target) != content) return Fail("content differs", out);
    const size_t at = out.find("task ");
    const std::string answered =
        at == std::string::npos ? "" : out.substr(at + 5, out.find('\n', at) - at - 5);
    if (answered.empty() || answered == "0") return Fail("the add was refused", out);
    if (out.find("most listed 1\n") == std::string::npos) return Fail("more than one task at a time", out);
    if (out.find("removed ") != std::string::npos) return Fail("a task was removed", out);
    for (size_t a = out.find("added "); a != std::string::npos; a = out.find("added ", a + 1))
      if (out.substr(a + 6, out.find('\n', a) - a - 6) != answered)
        return Fail("another task was added", out);

    // One task fetched the rest: no range asked for twice, none that had been saved.
    const std::string resumedLog = nginx.AccessLog().substr(logBefore);
    std::vector<int64_t> starts = HttpStarts(resumedLog, "/slow/data.zip");
    if (starts.empty()) return Fail("no resumed transfer", resumedLog);
    const uint32_t pieceLength = saved.PieceLength();
    for (int64_t s : starts)
      if (s < 0 || s % pieceLength != 0 || saved.HasPiece(uint32_t(s / pieceLength)))
        return Fail("asked again for what it had", std::to_string(s) + "\n" + resumedLog);
    std::sort(starts.begin(), starts.end());
    if (std::adjacent_find(starts.begin(), starts.end()) != starts.end())
      return Fail("a range asked for twice", resumedLog);
    uint64_t total = 0;
    for (uint64_t n : HttpBytesSent(resumedLog, "/slow/data.zip")) total += n;
    if (total > kFileSize - saved.BytesDone() + starts.size() * uint64_t(pieceLength))
      return Fail("fetched twice", std::to_string(total) + "\n" + resumedLog);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace hawser
