#pragma once
// The tracker client: sends the reader's reports and queries, and keeps the readers of each
// query key from the server's replies. One object per process, never destroyed.
#include <cstdint>

#include "beaconry/ReaderCache.h"
#include "lanyard/Request.h"

class CBeaconry : public CResponseHander {
 public:
  static CBeaconry* Instance();

  // Query kinds and modes.
  enum : int { kListReaders = 0, kDoNotList = 1 };
  enum : int { kPumpWait = 0, kBlockingWait = 1, kNoWait = 2 };

  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override;
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame*) override {}

  int RegReaderInfo(int value1, int value2, int value3, int value4);
  int QueryTrackerInfo(int key, int key2, int mode, int kind, char* out, int* size);
  int QueryTrackerLiaisonAddr(const char* name, unsigned long* ip, unsigned short* port, unsigned long* ip2,
                              unsigned short* port2);

  beaconry::ReaderCache& Cache() { return cache_; }

 private:
  // Sends `request` and waits for its reply as `mode` says: its result, or -2.
  int SendAndWait(CRequest* request, int mode);
  void OnTrackerInfoRsp(const CCommFrame& request, const CCommFrame& reply);

  beaconry::ReaderCache cache_;
};
