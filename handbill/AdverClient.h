#pragma once
// The advertising client: one request to the server per operation, sent as the logged-in user;
// the synchronous ones wait on the GUI thread while messages go on being dispatched.
#include <cstdint>
#include <string>
#include <vector>

#include "handbill/AdverRecords.h"
#include "lanyard/Request.h"

class CHandbill : public CResponseHander {
 public:
  CHandbill() = default;
  ~CHandbill() override;
  CHandbill(const CHandbill&) = delete;
  CHandbill& operator=(const CHandbill&) = delete;

  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override;
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame*) override {}

  int QueryAdvers(int paperId, int partId);
  int UpdateAdver(const void* record, int length);
  int ReqClickAdver(int annexId);
  int DelAdver(int annexId);
  int GetUploadPassport(int company, int paperId, const char* name, const char* password, int* out);
  void BeginWritePartURL();
  void AddPartURLToBuf(int partId, const char* url, const char* text);
  int SubmitWriteURL(int passport, int paperId, const char* s1, const char* s2, const char* s3,
                     const char* s4);
  int QueryMovieTypeCount(const char* key);
  int QueryMovieType(int index, char* id, char* name) const;
  void BeginWriteMovieURL();
  void AddMovieURLToBuf(const char* const (&texts)[9], int number);
  int SubmitWriteMovieURL(int passport);

  // The handlers, by reply code.
  RSPTYPE OnQueryAdversRsp(const CCommFrame& reply);
  RSPTYPE OnMovieTypeRsp(const CCommFrame& reply);

 private:
  // Sends `frame` expecting `expected` and waits: the handler's result, or -2 without a reply.
  int Request(CCommFrame* frame, int expected, unsigned long userData);
  // The annex id requests, 1205 and 1207.
  int AnnexRequest(uint16_t code, int annexId);

  std::vector<handbill::PartURL> partURLs_;
  std::vector<handbill::MovieType> movieTypes_;
  std::vector<handbill::MovieURL> movieURLs_;
};
