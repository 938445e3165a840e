#pragma once
// The paper requests to the server (paper list 1302, past issues 1304, part list 1306, basic
// info 1310) and the handler of their replies, which merges what arrives into the paper list.
#include <cstdint>
#include <mutex>
#include <string>

#include "IMCommon/CommFrame.h"
#include "keelson/PaperRecords.h"
#include "lanyard/Request.h"

class CPaperList;

class CPaperHandler : public CResponseHander {
 public:
  // Wait modes.
  enum : int { kPumpWait = 0, kEventWait = 1 };

  explicit CPaperHandler(CPaperList& list) : list_(list) {}
  ~CPaperHandler() override;

  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override;
  void OnRequestReSended(const CCommFrame* request) override;
  void OnRequestRetryTimeOut(const CCommFrame* request) override;

  void SetAccount(const std::string& name);
  std::string Account();

  int ReqPaperList(int mode);
  int ReqHistoryList(int paperId, int year, int month, int mode);
  int ReqPaperPartList(int paperId, int* historyId, const char* historyDate, int mode);
  int ReqBasicInfo(const keelson::paper_query_list& items, int mode);

  // The reply handlers, public for the tests and fuzz targets.
  RSPTYPE OnPaperListRsp(const CCommFrame& reply);
  RSPTYPE OnPaperHistoryListRsp(const CCommFrame& reply);
  RSPTYPE OnPaperURLRsp(const CCommFrame& reply, int* historyId);
  RSPTYPE OnPaperBasicInfoRsp(const CCommFrame& reply);

  // Completes a relative part URL with the prefix (R's own, else the stored paper's).
  static std::string CompleteUrl(const std::string& url, const std::string& prefix);

 private:
  // Ready to send: logged in and the system ready.
  bool CanSend();
  CCommFrame* NewFrame(uint16_t code);
  int Send(CCommFrame* frame, int expected, unsigned long userData, int mode);

  CPaperList& list_;
  std::mutex accountLock_;
  std::string account_;
};
