/*
 * Drives the uploader through its exported functions and supplies what the tests need around it: a
 * window that records progress, local servers, and files with known content. Progress messages
 * become notes under a lock, and the waiting functions advance the virtual clock until a
 * condition, usually one on those notes, holds. Calls that may themselves wait for the clock, such
 * as cancel and stop, run on a second thread while the calling thread moves it. The servers are
 * separate processes that count as started once their port accepts a connection.
 */
#include "hoistway/tests/upload_fixture.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "testing/source_tree.h"

namespace fs = std::filesystem;

namespace hoistway_test {

std::string ToString(const std::vector<Note>& notes) {
  std::ostringstream out;
  for (const Note& n : notes) out << "(" << n.id << "," << n.state << "," << n.lParam << ")";
  return out.str();
}

// Counts all failures and, among them, those with the given code; the comparison adds 0 or 1.
Failures CountFailures(const std::vector<Note>& notes, int64_t code) {
  Failures f;
  for (const Note& n : notes) {
    if (n.state != kTaskFailed) continue;
    ++f.all;
    f.withCode += n.lParam == code;
  }
  return f;
}

bool EveryFailureCarries(const std::vector<Note>& notes, int64_t code) {
  const Failures f = CountFailures(notes, code);
  // At least one failure is required, so an empty list does not pass. The number is left open
  // because restarts may have added more.
  const bool ok = f.withCode >= 1 && f.all == f.withCode;
  if (!ok) std::fprintf(stderr, "notes %s\n", ToString(notes).c_str());
  return ok;
}

NotifyWindow::NotifyWindow()
    : gui_(
          [this](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
            // Other messages are left unhandled and leave no note.
            if (msg != hoistway::UploadProgressMessage) return std::nullopt;
            std::lock_guard<std::mutex> g(lock_);
            // The task id is in the upper bits of wParam and the state in its low 16: id 100 with
            // state 3 arrives as 100 * 65536 + 3 = 6553603. lParam is kept whole; for a failure it
            // is the code.
            notes_.push_back(Note{static_cast<uint32_t>(w >> 16), static_cast<int>(w & 0xFFFF), l});
            lastState_[notes_.back().id] = notes_.back().state;
            return 0;
          }) {}

// Returns a copy, so callers can go through the notes without holding the lock while new ones
// arrive. NotesOf and Count build on it and must not take the lock themselves, as the mutex is not
// recursive.
std::vector<Note> NotifyWindow::Notes() {
  std::lock_guard<std::mutex> g(lock_);
  return notes_;
}

std::vector<Note> NotifyWindow::NotesOf(uint32_t id) {
  std::vector<Note> out;
  for (const Note& n : Notes()) {
    if (n.id == id) out.push_back(n);
  }
  return out;
}

size_t NotifyWindow::Count(uint32_t id, int state, int64_t lParam) {
  size_t count = 0;
  for (const Note& n : NotesOf(id)) {
    // A negative lParam matches any value; 0 cannot serve for that because it is a real failure
    // code.
    if (n.state == state && (lParam < 0 || n.lParam == lParam)) ++count;
  }
  return count;
}

void NotifyWindow::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  notes_.clear();
  lastState_.clear();
}

int NotifyWindow::LastState(uint32_t id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = lastState_.find(id);
  // -1 means that no note of this task has come since the start or the last Clear.
  return it == lastState_.end() ? -1 : it->second;
}

void NotifyWindow::Settle() {
  // Posted messages are handled in order: once this one has run, so have those posted before it.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  // The message shares ownership of the promise, so it can still run without harm after this wait
  // has given up. If posting fails there is nothing to wait for.
  if (gui_.Post([ran] { ran->set_value(); })) done.wait_for(std::chrono::seconds(30));
}

Uploader::Uploader(morvex::test::VirtualClockGuard& clock, NotifyWindow& window)
    : clock_(clock), window_(window) {
  // Remembers whether the start succeeded; otherwise Stop does nothing.
  running_ = InitUploader(window.Window()) == 1;
}

Uploader::~Uploader() { Stop(); }

int Uploader::Add(const std::string& file, const std::string& url, const char* user, const char* password) {
  return AddUploadTask(file.c_str(), url.c_str(), user, password);
}

// CancelTask may wait on the virtual clock, so it runs on its own thread while this one advances
// the clock by 10 ms at a time, up to 1000 ms. The initial -1 means that it has not returned yet.
int Uploader::Cancel(int id) {
  std::atomic<int> result{-1};
  std::thread cancel([&] { result = CancelTask(id); });
  clock_.AdvanceUntil([&] { return result.load() >= 0; }, 10, 1000);
  cancel.join();
  return result;
}

bool Uploader::RunUntil(const std::function<bool()>& done, uint64_t limitMs, uint64_t stepMs) {
  // Small steps, never jumps: libcurl's transfers run on real time, which the clock cannot see,
  // and must keep pace with it.
  return clock_.AdvanceUntil(done, stepMs, limitMs);
}

// A task has ended when it is done, when it went idle after a cancel, or at its third failure, the
// first run and two restarts having all failed. True therefore does not mean success, and callers
// look at the last note for that.
bool Uploader::RunUntilEnded(uint32_t id, uint64_t limitMs) {
  const bool ended = RunUntil(
      [&] {
        const std::vector<Note> notes = window_.NotesOf(id);
        size_t failures = 0;
        bool cancelling = false;
        for (const Note& n : notes) {
          if (n.state == hoistway::kTaskDone) return true;
          if (n.state == hoistway::kTaskCancelling) cancelling = true;
          // Idle counts only after a cancelling note, so the order of the notes matters here.
          if (n.state == hoistway::kTaskIdle && cancelling) return true;
          if (n.state == hoistway::kTaskFailed && ++failures == 3) return true;
        }
        return false;
      },
      limitMs);
  if (!ended) std::fprintf(stderr, "task %u did not end: %s\n", id, ToString(window_.NotesOf(id)).c_str());
  return ended;
}

void Uploader::Stop() {
  if (!running_) return;
  // Cleared first, so that the destructor's call after an explicit Stop does nothing.
  running_ = false;
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    UnInitUploader();
    stopped = true;
  });
  // Stopping waits for the workers, which may be waiting on the clock; it moves in steps of 100 ms
  // for up to ten virtual minutes. The join then waits for however long UnInitUploader still
  // takes.
  clock_.AdvanceUntil([&] { return stopped.load(); }, 100, 600000);
  stop.join();
}

bool Helper::Start(const std::vector<std::string>& argv, const std::string& log, const char* host,
                   uint16_t port) {
  if (!process_.Start(argv, log)) return false;
  // Real time, because the helper is a separate process that the virtual clock does not govern.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each try, since a socket whose connect failed cannot portably be used
    // again.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host, &sa.sin_addr);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "%s did not come up (log %s)\n", argv[0].c_str(), log.c_str());
  return false;
}

bool UploadEmulator::Start(const fs::path& dir) {
  dir_ = dir / "store";
  fs::create_directories(dir_);
  const std::string script = morvex::test::SourcePath("testing/operator_emulator/upload.py").string();
  return helper_.Start(
      {"/usr/bin/python3", script, "--control-port", std::to_string(kControlPort), "--dir", dir_.string()},
      (dir / "upload-emulator.log").string(), "127.0.0.1", kControlPort);
}

// One connection for each command. The reply is read until the emulator closes its side, and its
// line ends are dropped so that callers can compare it with "ok". If the connection fails, the
// reply is empty.
std::string UploadEmulator::Control(const std::string& line) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kControlPort);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string out = line + "\n";
    (void)!::send(s, out.data(), out.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  return reply;
}

bool HttpAnswerer::Start(const fs::path& dir, const std::vector<std::string>& mode) {
  log_ = dir / "answerer-requests.log";
  const std::string script = morvex::test::SourcePath("testing/http_answerer.py").string();
  std::vector<std::string> argv = {"/usr/bin/python3", script,  "--port", "80", "--log",
                                   log_.string(),      "--mode"};
  // The mode's words follow "--mode" directly, so they must stay the last arguments.
  argv.insert(argv.end(), mode.begin(), mode.end());
  return helper_.Start(argv, (dir / "answerer.log").string(), "127.0.0.1", 80);
}

std::vector<std::string> HttpAnswerer::Requests() const {
  std::vector<std::string> out;
  // A log that does not exist yet reads as no requests.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Nginx::Start(const fs::path& dir) {
  dir_ = dir / "nginx";
  fs::create_directories(dir_ / "www" / "dav");
  fs::create_directories(dir_ / "www" / "private");
  fs::create_directories(dir_ / "www" / "plain");
  fs::create_directories(dir_ / "tmp");
  const std::string nginx = morvex::test::FindProgram("nginx");
  const std::string openssl = morvex::test::FindProgram("openssl");
  if (nginx.empty() || openssl.empty()) {
    error_ = "nginx or openssl is not installed (scripts/debian-packages.txt)";
    std::fprintf(stderr, "%s\n", error_.c_str());
    return false;
  }
  // The password file as nginx reads it: user:apr1 hash.
  const std::string cmd = openssl + " passwd -apr1 '" + kPassword + "'";
  std::string hash;
  // The command goes through a shell with the password in single quotes, so kPassword must not
  // contain one. The line end is cut off below because the hash has to stay on one line with the
  // user.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) hash += buf;
    pclose(p);
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.empty()) return false;
  std::ofstream(dir_ / "htpasswd") << kUser << ":" << hash << "\n";
  // `q` begins with a quotation mark that the text after each use closes, so a directory with
  // blanks in its name remains one nginx argument.
  const std::string d = dir_.string(), q = "\"" + d;
  std::ofstream conf(dir_ / "nginx.conf");
  // Every location gives another outcome for a PUT: /dav/ stores it, /private/ asks for the
  // password first, /denied/ refuses everyone, and /plain/ has no PUT enabled. A body size of 0
  // switches nginx's limit off. The temporary paths keep its working files inside the test's
  // directory.
  conf << "user root;\nworker_processes 1;\npid " << q << "/nginx.pid\";\nerror_log " << q
       << "/error.log\";\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  access_log " << q << "/access.log\";\n"
       << "  client_body_temp_path " << q << "/tmp/body\";\n  proxy_temp_path " << q << "/tmp/proxy\";\n"
       << "  fastcgi_temp_path " << q << "/tmp/fastcgi\";\n  uwsgi_temp_path " << q << "/tmp/uwsgi\";\n"
       << "  scgi_temp_path " << q << "/tmp/scgi\";\n"
       << "  server {\n    listen 127.0.0.1:80;\n    root " << q << "/www\";\n"
       << "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n"
       << "    location /private/ { auth_basic \"upload\"; auth_basic_user_file " << q << "/htpasswd\";\n"
       << "      dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n"
       << "    location /denied/ { deny all; }\n"
       << "    location /plain/ { }\n"
       << "  }\n}\n";
  // Flushes the configuration to disk before nginx reads it.
  conf.close();
  // With "daemon off" nginx stays in the foreground, so the process started here remains the
  // server itself instead of forking and exiting.
  return helper_.Start({nginx, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"},
                       d + "/nginx.out", "127.0.0.1", 80);
}

std::vector<std::string> Nginx::Requests() const {
  // "127.0.0.1 - - [time] "PUT /dav/a HTTP/1.1" 201 0 "-" "test"" as "PUT /dav/a 201".
  std::vector<std::string> out;
  std::ifstream in(dir_ / "access.log");
  for (std::string line; std::getline(in, line);) {
    const size_t q1 = line.find('"');
    const size_t q2 = line.find('"', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos) continue;
    std::string request = line.substr(q1 + 1, q2 - q1 - 1);
    // Cuts the protocol version after the last blank; the status is the first word after the
    // closing quote.
    request = request.substr(0, request.rfind(' '));
    std::istringstream rest(line.substr(q2 + 1));
    std::string status;
    rest >> status;
    out.push_back(request + " " + status);
  }
  return out;
}

// The content depends on the size alone: two files of the same size are identical, and a rerun
// gives the same bytes.
fs::path MakeFile(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk(65536, '\0');
  uint64_t written = 0;
  uint32_t x = 0x12345678u ^ static_cast<uint32_t>(size);
  while (written < size) {
    for (char& c : chunk) {
      x = x * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat after a short
      // period.
      c = static_cast<char>(x >> 24);
    }
    // The last chunk is cut to what is missing: 100000 bytes are written as 65536 and 34464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return path;
}

std::string Sha256OfText(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, in lower case: the byte 0xA3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sha256OfFile(const fs::path& path) { return Sha256OfText(ReadText(path)); }

}  // namespace hoistway_test
