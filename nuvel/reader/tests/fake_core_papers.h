/*
 * Answers core calls from in-memory lists that a test fills and may change between calls. The
 * lambdas made by Functions() capture nothing and reach the lists through Current(), so an
 * instance must exist before one of them runs. Walks look up a paper and part and return it
 * through Give, which cuts the texts to the caller's buffers with Put. SetPartState writes into
 * the same lists, so later walks and queries see the new state. Log lines and state changes made
 * off the owner thread go to workerLogs under a lock.
 */
#pragma once
// A core library played by the test for page navigation: papers with their parts' states, URLs
// and local files, walked the way the core walks them, and a record of the requests and state
// changes the reader made.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nuvel/reader/core_proxy.h"

struct FakePaperCore {
  struct Part {
    int id;
    // Only in state 10 does a walk hand out the file; SetPartState overwrites this value.
    int state;
    std::string url, file;
  };
  struct Paper {
    int id;
    std::vector<Part> parts;
    std::string firstPart = "-";   // property 2; "-" gives the first part's id
    std::string owner = {};        // property 6
    std::string listStatus = "2";  // part property 4
    std::string title = {};        // property 1
    // GetNextPart compares this with the number of parts: a shorter list counts as incomplete once
    // the walk passes its last part.
    int headPartCount = 1;
    int issueKind = 1;
    std::string name = {}, issue = {};  // properties 3 and 4, GBK as the core hands them over
  };
  std::vector<Paper> papers;
  std::vector<std::string> calls;
  bool refuseDownloading = false;  // SetPartState(.., 9, ..) answers 0
  std::string insertToTopUrl;
  int reqResult = 1;
  std::function<void(int)> onReqPaperDetail;  // runs inside ReqPaperDetail(paper)
  // With hisIssue at -1 the caller's issue number stays as it was; another value replaces it.
  int hisResult = 1, hisIssue = -1;
  // A core that keeps answering the same saved part 2 (with this file) as the previous one.
  std::string stuckPreviousFile;

  // One slot for the whole process: the constructor sets it and the destructor clears it. A second
  // instance takes over from the first, and its end leaves the slot null even if the first still
  // lives, so tests keep one at a time.
  static FakePaperCore*& Current() {
    static FakePaperCore* c = nullptr;
    return c;
  }
  FakePaperCore() { Current() = this; }
  // Log lines of the reader's worker threads (the update check's, the downloads'): kept apart,
  // since `calls` belongs to the test's thread, which reads it while those threads still run.
  std::mutex workerLogLock;
  std::vector<std::string> workerLogs;
  // The thread that constructs the object, which must therefore be the one that later reads calls.
  const std::thread::id owner = std::this_thread::get_id();
  // Back to no papers and default answers (Current() stays this one).
  void Reset() {
    papers.clear();
    calls.clear();
    refuseDownloading = false;
    insertToTopUrl.clear();
    reqResult = hisResult = 1;
    onReqPaperDetail = nullptr;
    hisIssue = -1;
    stuckPreviousFile.clear();
  }
  ~FakePaperCore() { Current() = nullptr; }

  // The first match wins if an id is listed twice. The pointer leads into the vector, so adding or
  // removing papers can invalidate it.
  Paper* Find(int id) {
    for (auto& p : papers)
      if (p.id == id) return &p;
    return nullptr;
  }
  Part* FindPart(int paper, int part) {
    Paper* p = Find(paper);
    if (!p) return nullptr;
    for (auto& q : p->parts)
      if (q.id == part) return &q;
    return nullptr;
  }
  int State(int paper, int part) {
    Part* q = FindPart(paper, part);
    return q ? q->state : -1;
  }
  bool Called(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Matches by prefix, so end the prefix with a space where a number could run on: "SetPartState 1
  // 1" counts both "SetPartState 1 1 9" and "SetPartState 1 12 9".
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }

  // Copies at most size - 1 bytes and adds the NUL, so ten bytes into a size of 5 leave four and
  // the NUL. The size must be at least 1, because size - 1 wraps around at 0.
  static void Put(const std::string& s, char* buf, unsigned size) {
    const size_t n = std::min<size_t>(s.size(), size - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  // Returns a part: its paper and id, its URL, its file once saved; the result is its state.
  static int Give(const Paper& p, const Part& q, int* outPaper, int* outPart, char* file, char* url) {
    *outPaper = p.id;
    *outPart = q.id;
    Put(q.url, url, kCoreUrlBytes);
    Put(q.state == 10 ? q.file : std::string(), file, kCoreTextBytes);
    return q.state;
  }

  static TCoreFunctions Functions() {
    TCoreFunctions f;
    f.WriteLog = [](const char* text) {
      FakePaperCore* core = Current();
      if (std::this_thread::get_id() == core->owner) {
        core->calls.push_back(std::string("log ") + text);
      } else {
        std::lock_guard<std::mutex> g(core->workerLogLock);
        core->workerLogs.push_back(std::string("log ") + text);
      }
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
      Paper* p = Current()->Find(id);
      return p ? static_cast<int>(p->parts.size()) : -1;
    };
    f.GetPaperHeadPartCount = [](int id) {
      Paper* p = Current()->Find(id);
      return p ? p->headPartCount : -1;
    };
    f.GetPaperName = [](int index, int* id, char* name, char* date, int* type) {
      auto& ps = Current()->papers;
      if (index < 0 || index >= static_cast<int>(ps.size())) return 0;
      *id = ps[index].id;
      Put(ps[index].title, name, kCoreTextBytes);
      Put("2026-12-12", date, kCoreTextBytes);
      *type = ps[index].issueKind;
      return 1;
    };
    // Part -1 asks for the first part. An unknown paper, a paper without parts and an unknown part
    // all give 4, the same as a part whose state is 4.
    f.GetPartState = [](int paper, int part) {
      FakePaperCore* c = Current();
      Paper* p = c->Find(paper);
      if (!p || p->parts.empty()) return 4;
      if (part == -1) return p->parts.front().state;
      Part* q = c->FindPart(paper, part);
      return q ? q->state : 4;
    };
    // The call is recorded before the outcome is known, so refused changes and unknown parts show
    // up in the record too. A refusal leaves the old state in place.
    f.SetPartState = [](int paper, int part, unsigned char state, const char*) {
      FakePaperCore* c = Current();
      const std::string call =
          "SetPartState " + std::to_string(paper) + " " + std::to_string(part) + " " + std::to_string(state);
      if (std::this_thread::get_id() == c->owner) {
        c->calls.push_back(call);
      } else {
        std::lock_guard<std::mutex> g(c->workerLogLock);
        c->workerLogs.push_back(call);
      }
      Part* q = c->FindPart(paper, part);
      if (!q || (state == 9 && c->refuseDownloading)) return 0;
      q->state = state;
      return 1;
    };
    // *len is only read, as the buffer's size. A property not listed here gives an empty text and
    // still returns 1; only an unknown paper returns 0.
    f.GetPaperProperty = [](int paper, int property, char* buf, unsigned* len) {
      Paper* p = Current()->Find(paper);
      if (!p) return 0;
      std::string v;
      if (property == 1) v = p->title;
      if (property == 2)
        v = p->firstPart != "-" ? p->firstPart : p->parts.empty() ? "-1" : std::to_string(p->parts[0].id);
      if (property == 3) v = p->name;
      if (property == 4) v = p->issue;
      if (property == 6) v = p->owner;
      Put(v, buf, *len);
      return 1;
    };
    f.GetPaperPartProperty = [](int paper, int part, int property, char* buf, unsigned* len) {
      FakePaperCore* c = Current();
      Paper* p = c->Find(paper);
      if (!p) return 0;
      // Answered from the paper alone, before the part is looked up, so it works for a part that
      // is not listed.
      if (property == 4) {
        Put(p->listStatus, buf, *len);
        return 1;
      }
      Part* q = c->FindPart(paper, part);
      if (!q) return 0;
      if (property == 2) Put(q->url, buf, *len);
      if (property == 3) Put(q->file, buf, *len);
      return 1;
    };
    f.GetNextPart = [](int paper, int part, int* outPaper, int* outPart, char* file, char* url, int next) {
      FakePaperCore* c = Current();
      *outPaper = -1;
      auto& ps = c->papers;
      for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].id != paper) continue;
        auto& parts = ps[i].parts;
        // An unknown part leaves k at parts.size(): going back then gives the last part, and going
        // on counts as being past the end.
        size_t k = 0;
        while (k < parts.size() && parts[k].id != part) ++k;
        if (!next) {
          if (!c->stuckPreviousFile.empty())
            return Give(ps[i], Part{2, 10, "", c->stuckPreviousFile}, outPaper, outPart, file, url);
          if (k == 0 || k > parts.size()) return 0;
          return Give(ps[i], parts[k - 1], outPaper, outPart, file, url);
        }
        if (k + 1 < parts.size()) return Give(ps[i], parts[k + 1], outPaper, outPart, file, url);
        // With headPartCount 4 and two parts, going on from the second gives k + 1 = 2 and 2 < 4,
        // so the result is 4 with this paper's id instead of a step into the next paper.
        if (static_cast<int>(parts.size()) < ps[i].headPartCount) {
          *outPaper = paper;  // its part list is incomplete
          return 4;
        }
        // Papers without parts are passed over here, whereas GetNextPapersHead stops at them.
        for (size_t j = i + 1; j < ps.size(); ++j)
          if (!ps[j].parts.empty()) return Give(ps[j], ps[j].parts[0], outPaper, outPart, file, url);
        return 255;
      }
      return 255;
    };
    // Paper -1 starts at the first paper whichever way next points. Otherwise the walk moves one
    // place from the given paper, and an unknown id gives 255.
    f.GetNextPapersHead = [](int paper, int* outPaper, int* outPart, char* file, char* url, int next) {
      auto& ps = Current()->papers;
      *outPaper = -1;
      int i = 0;
      if (paper != -1) {
        while (i < static_cast<int>(ps.size()) && ps[i].id != paper) ++i;
        if (i == static_cast<int>(ps.size())) return 255;
        i += next ? 1 : -1;
      }
      // Both this case and a paper without parts return 4; the caller tells them apart by
      // outPaper, which is -1 here and the paper's id there.
      if (i < 0) return 4;
      if (i >= static_cast<int>(ps.size())) return 255;
      if (ps[i].parts.empty()) {
        *outPaper = ps[i].id;
        return 4;
      }
      return Give(ps[i], ps[i].parts[0], outPaper, outPart, file, url);
    };
    // Only the first id is recorded and passed on, so the array needs at least one. The callback
    // runs before reqResult is read, so it can add parts or change the answer.
    f.ReqPaperDetail = [](int count, int* ids) {
      FakePaperCore* c = Current();
      c->calls.push_back("ReqPaperDetail " + std::to_string(count) + " " + std::to_string(ids[0]));
      if (c->onReqPaperDetail) c->onReqPaperDetail(ids[0]);
      return c->reqResult;
    };
    // The record keeps the issue number as it came in, while the callback gets the one that goes
    // out: with 5 passed and hisIssue 9, the line says 5 and the callback receives 9. A null date
    // is recorded as "-".
    f.ReqHisPaperDetail = [](int paper, int* issue, const char* date) {
      FakePaperCore* c = Current();
      c->calls.push_back("ReqHisPaperDetail " + std::to_string(paper) + " " + std::to_string(*issue) + " " +
                         (date ? date : "-"));
      if (c->hisIssue != -1) *issue = c->hisIssue;
      if (c->onReqPaperDetail) c->onReqPaperDetail(*issue);
      return c->hisResult;
    };
    f.FInSertToTop = [](int paper, int part, char* url) {
      FakePaperCore* c = Current();
      c->calls.push_back("FInSertToTop " + std::to_string(paper) + " " + std::to_string(part));
      Put(c->insertToTopUrl, url, kCoreTextBytes);
    };
    f.SafeClearDownQuene = [](int paper) {
      Current()->calls.push_back("SafeClearDownQuene " + std::to_string(paper));
      return 1;
    };
    return f;
  }
};
