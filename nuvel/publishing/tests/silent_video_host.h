#pragma once
// The core proxy's video calls where a test does not use them: no types, nothing published,
// and a video share that does not start.
#include <array>
#include <string>
#include <vector>

#include "nuvel/publishing/video_host.h"

namespace publishing::test {

class SilentVideoHost : public TVideoHost {
 public:
  int QueryMovieTypeCount() override { return 0; }
  int QueryMovieType(int, std::string&, std::string&) override { return 0; }
  void BeginWriteMovieURL() override {}
  void AddMovieURLToBuf(const std::array<std::string, 10>&) override {}
  int SubmitWriteMovieURL(int32_t) override { return 0; }
  int InitVideoShare(const std::string&, int, plat::HWND) override { return 1; }
  int AddVideoShare(const std::string&) override { return 1; }
  void TerminateVideoShare() override {}
  std::vector<TShareAnswer> TakeShareAnswers() override { return {}; }
};

}  // namespace publishing::test
