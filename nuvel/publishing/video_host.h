#pragma once
// What video publishing needs of the reader besides a publish's host: the advert library's
// video calls and the video share library, both reached through the reader's core proxy.
// Texts handed over are GBK.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/message.h"

namespace publishing {

// Window message of the video share: wParam 0 = answers are queued, else the connection's
// failure code (10000 time-out, 10001 system error, 10002 connection failed).
inline constexpr plat::UINT VideoShareNotifyMessage = 9919;

struct TShareAnswer {
  std::string name;  // the share name asked for
  std::string url;
  int32_t code = 0;  // 10000, 10001, 10002: failed; anything else: the URL is good
};

class TVideoHost {
 public:
  virtual ~TVideoHost() = default;
  // The catalogue of video types: its size (-2 when the server did not answer in time, 0 or
  // below on failure), then each type; 1 = found.
  virtual int QueryMovieTypeCount() = 0;
  virtual int QueryMovieType(int index, std::string& code, std::string& name) = 0;
  // The batch of videos: title, description, provider (decimal), director, leading actor,
  // year, region, URL, type codes, publisher user name.
  virtual void BeginWriteMovieURL() = 0;
  virtual void AddMovieURLToBuf(const std::array<std::string, 10>& texts) = 0;
  virtual int SubmitWriteMovieURL(int32_t passport) = 0;
  // The video share: 0 when it runs; answers are announced to `notify` and taken out once.
  virtual int InitVideoShare(const std::string& host, int port, plat::HWND notify) = 0;
  virtual int AddVideoShare(const std::string& name) = 0;
  virtual void TerminateVideoShare() = 0;
  virtual std::vector<TShareAnswer> TakeShareAnswers() = 0;
};

}  // namespace publishing
