#pragma once
// Video publishing's calls on the reader's core proxy: the advert library's video links and
// the video share library.
#include "nuvel/publishing/video_host.h"
#include "nuvel/reader/core_proxy.h"

class TCoreProxyVideoHost : public publishing::TVideoHost {
 public:
  explicit TCoreProxyVideoHost(TCoreProxy& proxy) : proxy_(proxy) {}
  int QueryMovieTypeCount() override { return proxy_.QueryMovieTypeCount(""); }
  // Code and name come back in UTF-8; one GBK cannot read counts as not found.
  int QueryMovieType(int index, std::string& code, std::string& name) override;
  void BeginWriteMovieURL() override { proxy_.BeginWriteMovieURL(); }
  void AddMovieURLToBuf(const std::array<std::string, 10>& texts) override;
  int SubmitWriteMovieURL(int32_t passport) override { return proxy_.SubmitWriteMovieURL(passport); }
  int InitVideoShare(const std::string& host, int port, plat::HWND notify) override {
    return proxy_.InitVideoShare(host, port, notify);
  }
  int AddVideoShare(const std::string& name) override { return proxy_.AddVideoShare(name); }
  void TerminateVideoShare() override { proxy_.TerminateVideoShare(); }
  // The queued answers, taken out under the share lock so that each is handled once.
  std::vector<publishing::TShareAnswer> TakeShareAnswers() override;

 private:
  TCoreProxy& proxy_;
};
