#pragma once
// What the uploader's tests share: a notify window on a GUI thread that records every
// UploadProgressMessage, the servers of the other side (the upload emulator, the scripted HTTP
// answerer, nginx with DAV) started in the test's network namespace, and local files to upload.
// Tests run in a forked child (RunInNetNamespace) and report a failed check as its exit code.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hoistway/CommTask.h"
#include "testing/check_or.h"
#include "testing/gui_thread.h"
#include "testing/proxy_servers.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace hoistway_test {

using hoistway::kTaskCancelling;
using hoistway::kTaskDone;
using hoistway::kTaskFailed;
using hoistway::kTaskIdle;
using hoistway::kTaskRunning;

struct Note {
  uint32_t id;
  int state;
  int64_t lParam;
  bool operator==(const Note&) const = default;
};
std::string ToString(const std::vector<Note>& notes);

// The failure notes among `notes`, and how many of them carry `code`: counted from one copy,
// since a restart may add a failure between two reads of the window.
struct Failures {
  long all = 0;
  long withCode = 0;
};
Failures CountFailures(const std::vector<Note>& notes, int64_t code);
// At least one failure, and every failure carries `code` (a restart may have failed again);
// prints the notes when not.
bool EveryFailureCarries(const std::vector<Note>& notes, int64_t code);

// The notify window: records (id, state, lParam) of every message 10025 it gets.
class NotifyWindow {
 public:
  NotifyWindow();
  plat::HWND Window() const { return gui_.Window(); }
  std::vector<Note> Notes();
  std::vector<Note> NotesOf(uint32_t id);
  // How many notes of the task have `state` (and `lParam` when given).
  size_t Count(uint32_t id, int state, int64_t lParam = -1);
  void Clear();
  // The state of the task's latest note (-1 before any), without copying the notes.
  int LastState(uint32_t id);
  // Returns once every note posted before the call has been recorded.
  void Settle();

 private:
  std::mutex lock_;
  std::vector<Note> notes_;
  std::map<uint32_t, int> lastState_;
  morvex::test::GuiThread gui_;
};

// The uploader started for a notify window, stopped on destruction with the clock moving.
class Uploader {
 public:
  Uploader(morvex::test::VirtualClockGuard& clock, NotifyWindow& window);
  ~Uploader();
  // `file` is a native path; the task gets it as the reader stores paths (GBK).
  int Add(const std::string& file, const std::string& url, const char* user = nullptr,
          const char* password = nullptr);
  // CancelTask, which waits 30 ms of clock time, with the clock moving.
  int Cancel(int id);
  // Moves the clock until `done` holds (bounded); false when it never did. Steps longer than
  // 100 ms only where no libcurl transfer runs: those keep to real time.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs = 600000, uint64_t stepMs = 100);
  // Lets `ms` of clock time pass in steps, the threads settling between them.
  void Pass(uint64_t ms) {
    const uint64_t until = clock_.Now() + ms;
    clock_.AdvanceUntil([&] { return clock_.Now() >= until; }, 100, ms);
  }
  // Runs until the task has ended: done (4), cancelled (0 after 3) or failed three times.
  bool RunUntilEnded(uint32_t id, uint64_t limitMs = 600000);
  void Stop();

 private:
  morvex::test::VirtualClockGuard& clock_;
  NotifyWindow& window_;
  bool running_ = false;
};

// A helper program of the test, started with its output in the sandbox and ready once a TCP
// port of it accepts connections.
class Helper {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& log, const char* host, uint16_t port);
  void Stop() { process_.Stop(); }

 private:
  morvex::test::ChildProcess process_;
};

// testing/operator_emulator/upload.py on 127.0.0.2:16000 with its control port.
class UploadEmulator {
 public:
  static constexpr uint16_t kControlPort = 16099;
  bool Start(const std::filesystem::path& dir);
  std::string Control(const std::string& line);
  std::string StoredSha256(const std::string& path) { return Control("sha256 " + path); }
  int Connections() { return std::stoi(Control("connections")); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Helper helper_;
};

// testing/http_answerer.py on 127.0.0.1:80.
class HttpAnswerer {
 public:
  bool Start(const std::filesystem::path& dir, const std::vector<std::string>& mode);
  std::vector<std::string> Requests() const;

 private:
  std::filesystem::path log_;
  Helper helper_;
};

// nginx on 127.0.0.1:80 with WebDAV PUT under /dav/, Basic authentication under /private/
// (kUser, kPassword), a denied location /denied/ and /plain/ without DAV.
class Nginx {
 public:
  static constexpr const char* kUser = "publisher";
  static constexpr const char* kPassword = "Pa ss:w0rd";
  bool Start(const std::filesystem::path& dir);
  std::filesystem::path Root() const { return dir_ / "www"; }
  // Request lines of the access log ("PUT /dav/a 201").
  std::vector<std::string> Requests() const;
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::string error_;
  Helper helper_;
};

// A file of `size` bytes of a fixed pattern; its SHA-256 in hex.
std::filesystem::path MakeFile(const std::filesystem::path& path, uint64_t size);
std::string Sha256OfFile(const std::filesystem::path& path);
std::string Sha256OfText(const std::string& text);
std::string ReadText(const std::filesystem::path& path);

// What most upload tests start from: local files, the virtual clock and the notify window.
struct Env {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
};

}  // namespace hoistway_test
