// A publish file: magic, three string blocks of XML and the annex area.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/file_io.h"

namespace {

// Annexes are the annex module's own input; here they are only counted.
class NullHost : public publishing::TPublishHost {
 public:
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
  publishing::AnnexSave SaveAnnexes(std::string&) override { return publishing::AnnexSave::NoManager; }
  bool LoadAnnexes(const uint8_t*, std::size_t) override { return true; }
  void ForEachLocalAnnex(const std::function<void(publishing::TPublishAnnex&)>&) override {}
  bool HasNewLocalAnnexes() override { return false; }
  void SubmitNewAnnexes(int32_t) override {}
  void WriteLog(const std::string&) override {}
  void MessageBox(const std::string&, publishing::MessageIcon) override {}
};

std::string InputPath() {
  char path[] = "/tmp/nuvel_publish_file_fuzz_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = InputPath();
  std::string error;
  if (!publishing::WriteFileReplacing(path, std::string(reinterpret_cast<const char*>(data), size), error))
    return 0;
  NullHost host;
  publishing::TContentPublish p(host);
  if (p.LoadFromFile(path, error)) {
    // A file that loads saves again, and the saved file loads.
    std::string bytes;
    if (p.Encode(bytes, error)) {
      publishing::TContentPublish back(host);
      if (!publishing::WriteFileReplacing(path, bytes, error) || !back.LoadFromFile(path, error))
        __builtin_trap();
    }
  }
  return 0;
}
