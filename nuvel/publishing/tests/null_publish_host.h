#pragma once
// A reader side that refuses or ignores everything, but for a fixed annex stream it saves and
// takes back: for fuzzing and benchmarks, where only the files matter.
#include <string>

#include "nuvel/publishing/publish_host.h"

namespace publishing::test {

class NullPublishHost : public TPublishHost {
 public:
  std::string annexes;  // what SaveAnnexes gives; none: no annex manager

  int GetUploadPassport(int32_t, int32_t, const std::string&, const std::string&, int32_t&) override {
    return 0;
  }
  void BeginWritePartURL() override {}
  void AddPartURLToBuf(int32_t, const std::string&, const std::string&) override {}
  int SubmitWriteURL(int32_t, int32_t, const std::string*, const std::string&, const std::string&) override {
    return 0;
  }
  int AddUploadTask(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  int CancelTask(int) override { return 0; }
  int DeleteTask(int) override { return 0; }
  AnnexSave SaveAnnexes(std::string& stream) override {
    stream = annexes;
    return annexes.empty() ? AnnexSave::NoManager : AnnexSave::Saved;
  }
  bool LoadAnnexes(const uint8_t*, std::size_t) override { return true; }
  void ForEachLocalAnnex(const std::function<void(TPublishAnnex&)>&) override {}
  bool HasNewLocalAnnexes() override { return false; }
  void SubmitNewAnnexes(int32_t) override {}
  void WriteLog(const std::string&) override {}
  void ShowBox(const std::string&, MessageIcon, const std::string&) override {}
};

}  // namespace publishing::test
