#pragma once
// Tells the tracker library which page the reader shows, so that readers of one paper can
// find each other. The tracker library "Beaconry.dll" is bound by name at the first report.
#include <string>

#include "platform/module.h"

class TCoreProxy;

inline constexpr int kLocalContentPaper = 16777213;  // the local content document: never reported

class TReaderTracer {
 public:
  using RegReaderInfoFunction = int (*)(const char* mac, int previousPaper, int paper, int part, int kind);
  // `regReaderInfo` null: bound from the tracker library of the program folder.
  explicit TReaderTracer(TCoreProxy& core, RegReaderInfoFunction regReaderInfo = nullptr);
  ~TReaderTracer();
  TReaderTracer(const TReaderTracer&) = delete;
  TReaderTracer& operator=(const TReaderTracer&) = delete;

  void ReportPage(int paperId, int partId);
  void SetPreviousPaper(int paperId);
  int PreviousPaper() const { return previousPaper_; }

 private:
  TCoreProxy& core_;
  RegReaderInfoFunction regReaderInfo_;
  plat::HMODULE library_{};
  bool bound_ = false;
  int previousPaper_ = -1;
};
