#pragma once
// A core library played by the test: papers and their parts' local files, and a record of
// the calls the reader made.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nuvel/reader/core_proxy.h"

struct FakeCore {
  struct Paper {
    int id;
    std::vector<std::string> localFiles;  // part 1, 2, ...
  };
  std::vector<Paper> papers;
  std::vector<std::string> calls;
  uint64_t initializedWith = 0;
  std::vector<uint8_t> oem;                 // what QueryOEMInfo writes, from byte 0
  int headState = 0;                        // GetNextPapersHead's result: the head part's state
  std::function<void()> onPaperInitialize;  // runs inside PaperInitialize
  // The reader's download threads log too, as the real library allows; their lines are kept
  // apart so that `calls` stays the GUI thread's own.
  std::thread::id owner = std::this_thread::get_id();
  std::mutex workerLogLock;
  std::vector<std::string> workerLogs;

  static FakeCore*& Current() {
    static FakeCore* c = nullptr;
    return c;
  }
  FakeCore() { Current() = this; }
  ~FakeCore() { Current() = nullptr; }

  const Paper* Find(int id) const {
    for (auto& p : papers)
      if (p.id == id) return &p;
    return nullptr;
  }

  static TCoreFunctions Functions() {
    TCoreFunctions f;
    f.Initialize = [](plat::HWND wnd, int tcp) {
      Current()->initializedWith = wnd.value;
      Current()->calls.push_back("Initialize " + std::to_string(tcp));
      return 1;
    };
    f.FreeSource = [] {
      Current()->calls.push_back("FreeSource");
      return 1;
    };
    f.PaperInitialize = [](const void*, int len) {
      Current()->calls.push_back("PaperInitialize " + std::to_string(len));
      if (Current()->onPaperInitialize) Current()->onPaperInitialize();
      return 1;
    };
    f.GetPaperCount = [] { return static_cast<int>(Current()->papers.size()); };
    f.GetPaperIDByIndex = [](int i) {
      auto& p = Current()->papers;
      return i >= 0 && i < static_cast<int>(p.size()) ? p[i].id : -1;
    };
    f.GetPaperIndex = [](int id) {
      auto& p = Current()->papers;
      for (size_t i = 0; i < p.size(); ++i)
        if (p[i].id == id) return static_cast<int>(i);
      return -1;
    };
    f.GetPaperPartCount = [](int id) {
      auto* p = Current()->Find(id);
      return p ? static_cast<int>(p->localFiles.size()) : -1;
    };
    f.GetPaperPartProperty = [](int id, int part, int prop, char* buf, unsigned* len) {
      auto* p = Current()->Find(id);
      if (!p || prop != 3 || part < 1 || part > static_cast<int>(p->localFiles.size())) return 0;
      const std::string& s = p->localFiles[part - 1];
      size_t n = std::min<size_t>(s.size(), *len - 1);  // cut as the library does
      std::copy(s.begin(), s.begin() + n, buf);
      buf[n] = 0;
      return 1;
    };
    f.AddPaper = [](int id, const char* name, const char* date, char type, int order) {
      Current()->calls.push_back("AddPaper " + std::to_string(id) + " " + name + " " + date + " " +
                                 std::to_string(type) + " " + std::to_string(order));
      return 1;
    };
    f.AddPart = [](int id, int part, const char* date, int state, const char*) {
      Current()->calls.push_back("AddPart " + std::to_string(id) + " " + std::to_string(part) + " " + date +
                                 " " + std::to_string(state));
      return 1;
    };
    // As the library walks: -1 starts at the first paper, "previous" (next 0) of the first paper
    // gives nothing (0), "next" of a listed one gives the following paper's head. Only the first
    // paper has a head part here, in state `headState`.
    f.GetNextPapersHead = [](int id, int* paper, int* part, char* file, char*, int next) {
      auto& ps = Current()->papers;
      *paper = -1;
      *part = -1;
      file[0] = 0;
      int at = 0;
      if (id != -1) {
        while (at < static_cast<int>(ps.size()) && ps[at].id != id) ++at;
        if (at == static_cast<int>(ps.size())) return 255;
        if (next == 0) return 0;
        ++at;
      } else if (next == 0) {
        return 0;
      }
      if (at >= static_cast<int>(ps.size())) return 255;
      *paper = ps[at].id;
      if (at != 0 || Current()->headState == 0) return 4;
      *part = 1;
      return Current()->headState;
    };
    f.WriteLog = [](const char* text) {
      FakeCore* core = Current();
      if (!core) return 1;  // a thread left running past the test's core
      if (std::this_thread::get_id() == core->owner) {
        core->calls.push_back(std::string("log ") + text);
      } else {
        std::lock_guard<std::mutex> g(core->workerLogLock);
        core->workerLogs.push_back(std::string("log ") + text);
      }
      return 1;
    };
    f.TerMinateURLQueneThread = [] { Current()->calls.push_back("TerMinateURLQueneThread"); };
    f.QueryOEMInfo = [](void* record) {
      auto& oem = Current()->oem;
      std::copy_n(oem.begin(), std::min(oem.size(), kOemRecordBytes), static_cast<uint8_t*>(record));
    };
    return f;
  }
};
