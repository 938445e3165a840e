#include "testing/proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/source_tree.h"

namespace morvex::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void PauseMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// Runs a program to its end; its exit status, or -1.
int RunAndWait(const std::vector<std::string>& argv, const std::string& stdinText) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!stdinText.empty()) {
    ssize_t n = write(in[1], stdinText.data(), stdinText.size());
    (void)n;
  }
  close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The system user dante checks the user-name method against; made once, under a lock shared
// by tests running side by side.
bool EnsureSystemUser(const char* name, const char* password, std::string* error) {
  if (geteuid() != 0) {
    *error = "the dante user-name test needs root to create its system user";
    return false;
  }
  int lock = open("/tmp/morvex-proxy-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock /tmp/morvex-proxy-user.lock";
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = true;
  if (!getpwnam(name)) {
    std::string useradd = FindProgram("useradd");
    if (useradd.empty() || RunAndWait({useradd, "-M", "-N", "-s", "/usr/sbin/nologin", name}, "") != 0) {
      *error = "useradd failed for " + std::string(name);
      ok = false;
    }
  }
  if (ok) {
    std::string chpasswd = FindProgram("chpasswd");
    if (chpasswd.empty() || RunAndWait({chpasswd}, std::string(name) + ":" + password + "\n") != 0) {
      *error = "chpasswd failed for " + std::string(name);
      ok = false;
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

std::string DanteConfig(const fs::path& dir, uint16_t port, bool userMethod) {
  std::ostringstream c;
  c << "logoutput: " << (dir / "danted.log").string() << "\n"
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

std::string FindProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    fs::path p = fs::path(folder) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  Stop();
  if (argv.empty()) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that its helpers end with it
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  pid_ = pid;
  return true;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  bool reaped = false;
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    PauseMs(10);
  }
  if (!reaped) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  kill(-pid_, SIGKILL);  // helpers the program left behind in its group
  pid_ = -1;
}

ProxyServer::ProxyServer() {
  char tmpl[] = "/tmp/morvex-proxy-XXXXXX";
  if (mkdtemp(tmpl)) dir_ = tmpl;
}

ProxyServer::~ProxyServer() {
  process_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool ProxyServer::Start(Kind kind, const std::string& scriptedMode) {
  if (dir_.empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  // A port picked as free can be taken by a test running beside this one: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(kind, scriptedMode)) return true;
    if (error_.find("not installed") != std::string::npos || error_.find("root") != std::string::npos) break;
  }
  return false;
}

bool ProxyServer::StartOnce(Kind kind, const std::string& scriptedMode) {
  process_.Stop();
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return false;
  }
  fs::path dir(dir_);
  std::string log = (dir / "proxy.out").string();
  std::vector<std::string> argv;
  auto need = [&](const char* program, const char* package) -> std::string {
    std::string p = FindProgram(program);
    if (p.empty()) error_ = std::string(program) + " is not installed (Debian package " + package + ")";
    return p;
  };
  switch (kind) {
    case kDanteNoAuth:
    case kDanteUser: {
      std::string danted = need("danted", "dante-server");
      if (danted.empty()) return false;
      if (kind == kDanteUser && !EnsureSystemUser(kDanteUserName, kDantePassword, &error_)) return false;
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
      argv = {python, script, std::to_string(port_), scriptedMode, (dir / "record.txt").string()};
      break;
    }
  }
  if (!process_.Start(argv, log)) {
    error_ = "cannot start " + argv[0];
    return false;
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (CanConnect(port_)) {
      error_.clear();
      return true;
    }
    PauseMs(20);
  }
  std::ifstream f(log);
  std::stringstream out;
  out << f.rdbuf();
  error_ = argv[0] + " did not accept connections on port " + std::to_string(port_) + ": " + out.str();
  process_.Stop();
  return false;
}

std::vector<std::string> ProxyServer::Records() const {
  std::vector<std::string> lines;
  std::ifstream f(fs::path(dir_) / "record.txt");
  std::string line;
  // Connections that sent nothing (the start-up probe among them) leave empty lines.
  while (std::getline(f, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> ProxyServer::WaitForRecords(size_t count) const {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines = Records();
  while (lines.size() < count && Clock::now() < deadline) {
    PauseMs(10);
    lines = Records();
  }
  return lines;
}

EchoServer::EchoServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listenFd_, 16) == 0 && ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

EchoServer::~EchoServer() {
  if (wakePipe_[1] >= 0) {
    char c = 0;
    ssize_t n = write(wakePipe_[1], &c, 1);
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void EchoServer::Run() {
  std::vector<pollfd> fds = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents) {
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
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
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace morvex::test
