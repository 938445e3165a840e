// A video share library that tests script: each share name gets the answer scripted for it
// (a URL and a code) from a thread of the library's own, a name without a script gets silence,
// a scripted connection failure answers the next request without a name, and held answers
// wait until released. Init refuses port 9999 with 7.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
using Callback = int (*)(const char*, int, const char*, int, int);

struct Answer {
  std::string name, url;
  int code = 0;
};

std::mutex gLock;
Callback gCallback = nullptr;
std::map<std::string, Answer> gScript;
int gFailure = 0;
bool gHold = false;
std::vector<Answer> gHeld;

void Deliver(const Answer& a) {
  Callback cb;
  {
    std::lock_guard<std::mutex> g(gLock);
    cb = gCallback;
  }
  if (!cb) return;
  if (a.name.empty())
    cb(nullptr, 0, nullptr, 0, a.code);
  else
    cb(a.name.c_str(), static_cast<int>(a.name.size()), a.url.c_str(), static_cast<int>(a.url.size()),
       a.code);
}
}  // namespace

// "url NAME URL CODE", "fail CODE", "hold", "release", "reset".
EXPORT void Script(const char* line) {
  const std::string s(line);
  std::vector<std::string> w;
  for (size_t at = 0; at < s.size();) {
    const size_t sp = s.find(' ', at);
    w.push_back(s.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    at = sp == std::string::npos ? s.size() : sp + 1;
  }
  std::vector<Answer> release;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (w.size() == 4 && w[0] == "url") gScript[w[1]] = Answer{w[1], w[2], std::stoi(w[3])};
    if (w.size() == 2 && w[0] == "fail") gFailure = std::stoi(w[1]);
    if (w.size() == 1 && w[0] == "hold") gHold = true;
    if (w.size() == 1 && w[0] == "release") {
      gHold = false;
      release.swap(gHeld);
    }
    if (w.size() == 1 && w[0] == "reset") {
      gScript.clear();
      gFailure = 0;
      gHold = false;
      gHeld.clear();
    }
  }
  if (!release.empty())
    std::thread([release] {
      for (const Answer& a : release) Deliver(a);
    }).join();
}

EXPORT int Init(Callback callback, const char*, int port) {
  if (port == 9999) return 7;
  std::lock_guard<std::mutex> g(gLock);
  gCallback = callback;
  return 0;
}

EXPORT int Terminate() {
  std::lock_guard<std::mutex> g(gLock);
  gCallback = nullptr;
  return 1;
}

EXPORT int AddShare(const char* name, int length) {
  const std::string n(name, static_cast<size_t>(length));
  Answer answer;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (gFailure != 0) {
      answer.code = std::exchange(gFailure, 0);
    } else {
      const auto it = gScript.find(n);
      if (it == gScript.end()) return 0;  // silence
      answer = it->second;
    }
    if (gHold) {
      gHeld.push_back(answer);
      return 0;
    }
  }
  std::thread([answer] { Deliver(answer); }).join();
  return 0;
}
