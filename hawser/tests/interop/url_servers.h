/*
 * Starts nginx, vsftpd and a pyftpdlib server as child processes and runs the engine's
 * process-wide parts inside the test itself. Each server takes a folder for its configuration,
 * output and logs, and its Start returns true only after the server has been seen to be ready, so
 * a download can follow at once. Nginx::Start is what puts kServer on the loopback here; the FTP
 * servers bind to that address and need it there before they start. Engine1 prepares the engine,
 * Add hands it a URL, and Drive then does the manager's work on the calling thread until a
 * condition holds.
 */
#pragma once
// The HTTP and FTP servers URL downloads are tried against, on public-looking addresses inside
// a network namespace, and the engine parts a download needs, driven from the calling thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/files_fixture.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"

namespace hawser::test {

constexpr const char* kServer = "198.51.100.10";

// A file that cannot be opened reads as an empty string, so a caller may poll a log that its
// server has not created yet.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// server started on the next line finds the whole text.
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// nginx serving `root` on kServer:80, 127.0.0.1:80 and the `more` addresses, started inside the
// current namespace.
class Nginx {
 public:
  // `dir` must hold the served tree as www, with the test data under www/files: the redirects lead
  // to /files/data.bin, and the chunked, rangeless and slow locations are aliases of that same
  // folder.
  explicit Nginx(const std::string& dir, std::vector<std::string> more = {})
      : dir_(dir), more_(std::move(more)) {}
  // Adds the addresses, writes the configuration, launches nginx and waits for port 80. `ip addr
  // add` fails for an address that is already there, so a second Start in the same namespace
  // returns false. nginx runs in the foreground as one process, which makes the child held in
  // proc_ the server itself.
  bool Start() {
    std::string listens;
    for (const std::string& a : more_) {
      if (std::system(("ip addr add " + a + "/32 dev lo").c_str()) != 0) return false;
      listens += " listen " + a + ":80;";
    }
    if (std::system((std::string("ip addr add ") + kServer + "/32 dev lo").c_str()) != 0) return false;
    const std::string conf = dir_ + "/nginx.conf";
    // Every path is quoted: the test folder's name has a blank.
    const auto q = [](const std::string& path) { return "\"" + path + "\""; };
    WriteAll(conf, "daemon off; master_process off; pid " + q(dir_ + "/nginx.pid") + "; error_log " +
                       q(dir_ + "/error.log") +
                       " info;\nevents {}\nhttp {\n"
                       "  log_format ranges '$request_uri $status $http_range $sent_http_transfer_encoding "
                       "$body_bytes_sent $server_addr';\n"
                       "  access_log " +
                       q(dir_ + "/access.log") +
                       " ranges;\n"
                       "  client_body_temp_path " +
                       q(dir_ + "/tmp") + "; proxy_temp_path " + q(dir_ + "/tmp") +
                       ";\n"
                       "  fastcgi_temp_path " +
                       q(dir_ + "/tmp") + "; uwsgi_temp_path " + q(dir_ + "/tmp") + "; scgi_temp_path " +
                       q(dir_ + "/tmp") +
                       ";\n"
                       "  types { text/html html; application/octet-stream bin; }\n"
                       "  absolute_redirect off;\n"
                       "  server {\n    listen " +
                       kServer + ":80; listen 127.0.0.1:80;" + listens + " root " + q(dir_ + "/www") +
                       ";\n"
                       "    location = /moved { return 301 http://" +
                       kServer +
                       "/files/data.bin; }\n"
                       "    location = /found { return 302 http://" +
                       kServer +
                       "/files/data.bin; }\n"
                       "    location = /relative { return 302 /files/data.bin; }\n"
                       "    location = /tolocal { return 302 http://127.0.0.1/files/data.bin; }\n"
                       "    location = /tolan { return 302 http://192.168.7.9/files/data.bin; }\n"
                       "    location = /toftp { return 302 ftp://10.1.2.3/pub/data.bin; }\n"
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
                       q(dir_ + "/www/files/") +
                       "; }\n"
                       "    location /noranges/ { max_ranges 0; alias " +
                       q(dir_ + "/www/files/") +
                       "; }\n"
                       "    location /slow/ { limit_rate 262144; alias " +
                       q(dir_ + "/www/files/") +
                       "; }\n"
                       "    location = /connections { stub_status; access_log off; }\n"
                       "  }\n}\n");
    // The temporary paths in the configuration all lie in this folder, so it is made before nginx
    // starts.
    std::filesystem::create_directories(dir_ + "/tmp");
    if (!proc_.Start({morvex::test::FindProgram("nginx"), "-c", conf, "-p", dir_}, dir_ + "/nginx.out"))
      return false;
    // Ready means that a TCP connection to port 80 is accepted. Each attempt opens and closes a
    // socket of its own, as one whose connect failed is not to be reused.
    return morvex::test::PollUntil([] {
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
  // Connections nginx holds, the one asking included; -1 without an answer. nginx logs a
  // request before it closes its connection.
  static int OpenConnections() {
    const auto answer = morvex::test::RunCommand(
        {"curl", "-s", "--max-time", "5", std::string("http://") + kServer + "/connections"});
    // The answer begins like "Active connections: 3", so the number starts 20 characters after the
    // match, and atoi stops at the blank or line end behind it.
    const std::string field = "Active connections: ";
    const size_t at = answer.output.find(field);
    // A curl that could not connect or ran into its 5 seconds ends with a nonzero code, which must
    // not be read as zero connections.
    if (answer.exitCode != 0 || at == std::string::npos) return -1;
    return std::atoi(answer.output.c_str() + at + field.size());
  }

 private:
  std::string dir_;
  std::vector<std::string> more_;
  morvex::test::ChildProcess proc_;
};

// vsftpd with anonymous logins on the same address, passive mode only; `rate` caps each transfer
// in bytes a second (0: no cap).
class Vsftpd {
 public:
  explicit Vsftpd(const std::string& dir, uint32_t rate = 0) : dir_(dir), rate_(rate) {}
  // `dir`/ftp must exist already, because setting the permissions of a missing path throws. The
  // server stays in the foreground, so proc_ holds the process that listens.
  bool Start() {
    std::filesystem::create_directories(dir_ + "/empty");
    // Replaces the folder's whole mode, so that the account anonymous sessions run under can enter
    // and list it.
    std::filesystem::permissions(dir_ + "/ftp", std::filesystem::perms(0755));
    const std::string conf = dir_ + "/vsftpd.conf";
    // Requests and replies reach vsftpd.log only while the standard xferlog format is off, hence
    // both settings. Paths go unquoted, unlike in nginx.conf: a value here runs to the end of its
    // line, blanks included.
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
                       dir_ + "/vsftpd.log\nanon_max_rate=" + std::to_string(rate_) + "\n");
    if (!proc_.Start({morvex::test::FindProgram("vsftpd"), conf}, dir_ + "/vsftpd.out")) return false;
    return morvex::test::PollUntil([] {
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
  uint32_t rate_;
  morvex::test::ChildProcess proc_;
};

// An FTP server where one user logs in with a password (Debian's python3-pyftpdlib), on kServer:21;
// `rate` caps each transfer in bytes a second (0: no cap).
class PasswordFtp {
 public:
  static constexpr const char* kUser = "reader";
  // Contains '@' and ':', which delimit the user information in a URL. Unescaped they would split
  // it in the wrong place, so a URL needs them as %40 and %3A.
  static constexpr const char* kPassword = "p@ss:w";
  // The user information of a URL for that login, escaped.
  static constexpr const char* kUserInfo = "reader:p%40ss%3Aw@";
  static bool Installed() { return std::filesystem::exists("/usr/lib/python3/dist-packages/pyftpdlib"); }
  PasswordFtp(const std::string& dir, uint32_t rate = 0) : dir_(dir), rate_(rate) {}
  // Serves `root`; kServer must be on the loopback already.
  bool Start(const std::string& root) {
    // The log and the rate are passed on the command line, so there is no configuration file to
    // write first. Readiness is read from the script's own output instead of by connecting, which
    // keeps a probe connection out of the server.
    if (!proc_.Start({"/usr/bin/python3", morvex::test::SourcePath("testing/ftp_login_server.py").string(),
                      "--address", kServer, "--port", "21", "--root", root, "--user", kUser, "--password",
                      kPassword, "--log", dir_ + "/pyftpd.log", "--rate", std::to_string(rate_)},
                     dir_ + "/pyftpd.out"))
      return false;
    return morvex::test::PollUntil(
        [&] { return ReadAll(dir_ + "/pyftpd.out").find("ready") != std::string::npos; });
  }
  std::string Log() const { return ReadAll(dir_ + "/pyftpd.log"); }

 private:
  std::string dir_;
  uint32_t rate_;
  morvex::test::ChildProcess proc_;
};

// The engine's parts a download needs, in this process.
struct Engine1 {
  // The folder texts are handed over in GBK, and the Data folder ends in a slash because file
  // names are appended to it directly. The dispatchers start last, once the folder, settings,
  // network parts and URL task factory are in place.
  explicit Engine1(const std::string& dir) {
    std::filesystem::create_directories(dir + "/Data");
    std::filesystem::create_directories(dir + "/Download");
    Engine().dataFolder = Gbk(dir) + "/Data/";
    CSettingsFile::Instance().Open(Gbk(dir) + "/rivlo.cfg");
    InstallNetworkParts();
    RegisterUrlTaskFactory();
    CTaskMgr::Instance().StartDispatchers();
  }
  ~Engine1() {
    // The manager is process-wide and outlives this object: tasks left in it would meet the next
    // Engine1 of the same process. They are retired while the dispatchers still run.
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
    CTaskMgr::Instance().StopDispatchers();
  }
  // Runs the manager's queued work and its 5-second checks until `done`.
  static bool Drive(const std::function<bool()>& done, int seconds = 30) {
    int passes = 0;
    return morvex::test::PollUntil(
        [&] {
          CTaskMgr::Instance().RunManagerJobs();
          CTaskMgr::Instance().ServiceRendezvousLink();
          // Tasks tick on passes 200, 400 and so on, after that pass's queued work. `done` is
          // asked last, so it sees the state the pass has just produced.
          if (++passes % 200 == 0)
            for (auto& t : CTaskMgr::Instance().Tasks()) t->OnTick();
          return done();
        },
        std::chrono::seconds(seconds));
  }
  // `path` is the file's native path; the engine is handed its GBK form.
  static std::shared_ptr<CTaskBase> Add(const std::string& url, const std::string& path) {
    // The path is converted once and the same bytes serve for adding and for finding the task
    // again, since the lookup goes by path.
    UrlTaskArgs a;
    a.url = url;
    a.path = Gbk(path);
    CTaskMgr::Instance().AddUrlTask(a, false);
    return CTaskMgr::Instance().FindTaskByPath(a.path, 0);
  }
  // A task that has settled: no connection and nothing queued for it.
  static bool Settled(const std::shared_ptr<CTaskBase>& t) {
    // The job count is that of the whole manager, so work queued for another task also keeps this
    // false.
    return CTaskMgr::Instance().ManagerJobCount() == 0 && t->ConnectionCount() == 0;
  }
};

}  // namespace hawser::test
