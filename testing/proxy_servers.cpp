/*
 * Runs proxy programs as child processes on loopback ports, and an echo server in a thread of this
 * process. Start tries StartOnce up to three times; each try picks a port, writes the settings the
 * chosen proxy needs into the temporary folder, launches it and polls until the port accepts
 * connections and belongs to the child. Failures travel through error_, whose "missing:" prefix
 * also steers the retries. The scripted proxy writes record.txt, which Records and WaitForRecords
 * read back. The echo server serves its clients from one poll loop, which a byte in a pipe ends.
 */
#include "testing/proxy_servers.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "testing/poll_until.h"
#include "testing/prerequisites.h"
#include "testing/source_tree.h"

namespace morvex::test {

namespace {

namespace fs = std::filesystem;

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// dante checks the user-name method against the system's user database. It gets one of its own:
// passwd, shadow and group files with root, nobody and the proxy's user only, bound over /etc's
// inside a mount namespace that only the dante process sees. The machine never gets the user.
std::vector<ChildProcess::BindMount> DanteUserDatabase(const fs::path& dir, std::string* error) {
  static const char kSaltChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
  std::random_device random;
  // The prefix "$6$" makes crypt_r use SHA-512.
  std::string salt = "$6$";
  // The subtraction drops the string's closing NUL, leaving the 64 characters that a salt may
  // hold.
  for (int i = 0; i < 16; ++i) salt += kSaltChars[random() % (sizeof kSaltChars - 1)];
  // make_unique zeroes the structure, which crypt_r requires before its first use; on the heap its
  // large size does not burden the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(ProxyServer::kDantePassword, salt.c_str(), data.get());
  // crypt_r can report failure with a null pointer or with a string that starts with '*', so both
  // are checked.
  if (hash == nullptr || hash[0] != '$') {
    *error = "cannot hash the dante user's password";
    return {};
  }
  const std::string user = ProxyServer::kDanteUserName;
  // The "x" in the password field sends the lookup to the shadow file, where "*" for root and
  // nobody matches no password; only the proxy's user can log in.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
      user + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n";
  const std::string shadow = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + user + ":" + hash +
                             ":19000:0:99999:7:::\n";
  const std::string group = "root:x:0:\nnogroup:x:65534:\n";
  // Pairs of source file and the path it covers; the writes below pick them by index, so the order
  // passwd, shadow, group matters.
  std::vector<ChildProcess::BindMount> mounts = {{(dir / "passwd").string(), "/etc/passwd"},
                                                 {(dir / "shadow").string(), "/etc/shadow"},
                                                 {(dir / "group").string(), "/etc/group"}};
  if (!WriteText(mounts[0].first, passwd) || !WriteText(mounts[1].first, shadow) ||
      !WriteText(mounts[2].first, group)) {
    *error = "cannot write dante's user files in " + dir.string();
    return {};
  }
  // This file holds the password hash, so only its owner keeps access.
  fs::permissions(mounts[1].first, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return mounts;
}

std::string DanteConfig(const fs::path& dir, uint16_t port, bool userMethod) {
  std::ostringstream c;
  // Dante's log list is split at blanks and takes no quotes: it logs to its standard error, which
  // goes to proxy.out.
  c << "logoutput: stderr\n"
    << "internal: 127.0.0.1 port = " << port << "\n"
    << "external: 127.0.0.1\n"
    << "clientmethod: none\n"
    << "socksmethod: " << (userMethod ? "username" : "none") << "\n"
    << "user.privileged: root\n"
    << "user.unprivileged: nobody\n"
    << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
    << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
  return c.str();
}

std::string TinyproxyConfig(const fs::path& dir, uint16_t port) {
  std::ostringstream c;
  c << "Port " << port << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 30\n"
    << "MaxClients 20\n"
    << "Allow 127.0.0.1\n"
    << "BasicAuth " << ProxyServer::kUserName << " " << ProxyServer::kPassword << "\n"
    << "LogLevel Info\n"
    << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\n"
    << "DisableViaHeader Yes\n";
  return c.str();
}

}  // namespace

ProxyServer::ProxyServer() = default;

// Stops the child in the destructor's body, while the folder with its settings and logs still
// exists.
ProxyServer::~ProxyServer() { process_.Stop(); }

bool ProxyServer::Start(Kind kind, const std::string& scriptedMode) {
  // A port picked as free can be taken by a test running beside this one: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(kind, scriptedMode)) return true;
    // A missing program or missing root will not appear on a second try, so only other failures,
    // such as a lost port, use up the three attempts.
    if (error_.rfind("missing:", 0) == 0) break;
  }
  return false;
}

bool ProxyServer::StartOnce(Kind kind, const std::string& scriptedMode) {
  // Ends what an earlier attempt or an earlier Start left running, before the port is chosen anew.
  process_.Stop();
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return false;
  }
  const fs::path& dir = folder_.Root();
  std::string log = (dir / "proxy.out").string();
  std::vector<std::string> argv;
  // Sets error_ to the "missing:" line, or empties it when the program is there, and returns the
  // program's path, empty if not found.
  auto need = [&](const char* program, const char* package) -> std::string {
    error_ = MissingProgram(program, package);
    return FindProgram(program);
  };
  std::vector<ChildProcess::BindMount> mounts;
  switch (kind) {
    case kDanteNoAuth:
    case kDanteUser: {
      std::string danted = need("danted", "dante-server");
      if (danted.empty()) return false;
      if (kind == kDanteUser) {
        if (const auto root = HaveRoot("dante's user database in a mount namespace of its own"); !root) {
          error_ = root.message();
          return false;
        }
        mounts = DanteUserDatabase(dir, &error_);
        // An empty list means failure here, and DanteUserDatabase has already put the reason in
        // error_.
        if (mounts.empty()) return false;
      }
      fs::path conf = dir / "danted.conf";
      WriteText(conf, DanteConfig(dir, port_, kind == kDanteUser));
      argv = {danted, "-f", conf.string(), "-p", (dir / "danted.pid").string()};
      break;
    }
    case kMicrosocks: {
      std::string microsocks = need("microsocks", "microsocks");
      if (microsocks.empty()) return false;
      argv = {microsocks, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", kUserName, "-P", kPassword};
      break;
    }
    case kTinyproxy: {
      std::string tinyproxy = need("tinyproxy", "tinyproxy");
      if (tinyproxy.empty()) return false;
      fs::path conf = dir / "tinyproxy.conf";
      WriteText(conf, TinyproxyConfig(dir, port_));
      argv = {tinyproxy, "-d", "-c", conf.string()};
      break;
    }
    case kNcatHttp: {
      std::string ncat = need("ncat", "ncat");
      if (ncat.empty()) return false;
      argv = {ncat,
              "-l",
              "127.0.0.1",
              std::to_string(port_),
              "-k",
              "--proxy-type",
              "http",
              "--proxy-auth",
              std::string(kUserName) + ":" + kPassword};
      break;
    }
    case kScripted: {
      std::string python = need("python3", "python3");
      if (python.empty()) return false;
      std::string script = morvex::test::SourcePath("testing/proxy/scripted_proxy.py").string();
      // The last argument is the file that Records reads, so both must keep the name record.txt.
      argv = {python, script, std::to_string(port_), scriptedMode, (dir / "record.txt").string()};
      break;
    }
  }
  // The mounts are empty for every kind but kDanteUser, and removeUserFiles then has nothing to
  // do.
  const bool started = process_.Start(argv, log, mounts);
  // The mounts hold on to the user files: with dante up or not, they leave the disk now.
  auto removeUserFiles = [&] {
    for (const auto& m : mounts) fs::remove(m.first);
  };
  if (!started) {
    removeUserFiles();
    error_ = "cannot start " + argv[0];
    return false;
  }
  const bool up = PollUntil([&] { return AcceptsConnections(port_); }, std::chrono::seconds(15),
                            std::chrono::milliseconds(20));
  removeUserFiles();
  // An accepting port alone proves little: if another test bound it after FreeLoopbackPort picked
  // it, the probe reaches that test's server. The listener must belong to this child's process.
  if (up && ListensOn(process_.Pid(), port_)) {
    error_.clear();
    return true;
  }
  if (up) {
    error_ = "another program took port " + std::to_string(port_) + " before " + argv[0];
    process_.Stop();
    return false;
  }
  // The child's output goes into the error text, as it usually holds the reason, for example a
  // rejected setting.
  std::ifstream f(log);
  std::stringstream out;
  out << f.rdbuf();
  error_ = argv[0] + " did not accept connections on port " + std::to_string(port_) + ": " + out.str();
  process_.Stop();
  return false;
}

std::vector<std::string> ProxyServer::Records() const {
  std::vector<std::string> lines;
  // If the file does not exist yet, the loop reads nothing and the list is empty.
  std::ifstream f(folder_.Path("record.txt"));
  std::string line;
  // Connections that sent nothing (the start-up probe among them) leave empty lines.
  while (std::getline(f, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> ProxyServer::WaitForRecords(size_t count) const {
  std::vector<std::string> lines;
  // Each poll reads the whole file again into lines, so after ten seconds without success the
  // caller gets what there is, perhaps fewer than count, and must check the size.
  PollUntil([&] { return (lines = Records()).size() >= count; }, std::chrono::seconds(10),
            std::chrono::milliseconds(10));
  return lines;
}

EchoServer::EchoServer() {
  listenFd_ = ListenOnLoopback(&port_);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  // Started last, because Run uses the listening socket and the pipe set up above.
  thread_ = std::thread([this] { Run(); });
}

EchoServer::~EchoServer() {
  if (wakePipe_[1] >= 0) {
    char c = 0;
    ssize_t n = write(wakePipe_[1], &c, 1);
    (void)n;
  }
  // The byte wakes the poll in Run, and the join waits for its end. Only then are the descriptors
  // closed, so the thread never polls a number that has been closed or reused.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void EchoServer::Run() {
  // Entry 0 is the wake pipe, entry 1 the listening socket, and those from 2 on are clients; the
  // loops below rely on this order.
  std::vector<pollfd> fds = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The new entry has revents 0, so the loop below passes over it until the next poll.
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
    // The index moves on only past entries that stay: after erasing entry 2, the former entry 3
    // sits at 2 and is looked at next.
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents) {
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // A closed peer (n is 0), an error or a partial send ends the connection. MSG_NOSIGNAL
        // keeps a send to a vanished client from killing the test with SIGPIPE.
        if (n > 0 && ::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n) {
          ++i;
          continue;
        }
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      ++i;
    }
  }
  // Clients still connected are closed here, since the destructor knows only the listening socket
  // and the pipe.
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace morvex::test
