// A publish file: magic, three string blocks of XML and the annex area.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/file_io.h"
#include "nuvel/publishing/tests/null_publish_host.h"

namespace {

// The loader reads files: each input goes to one of its own, removed when the run ends.
struct InputFile {
  InputFile() {
    char name[] = "/tmp/nuvel_publish_file_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~InputFile() { ::unlink(path.c_str()); }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile input;
  const std::string& path = input.path;
  std::string error;
  if (!publishing::WriteFileReplacing(path, std::string(reinterpret_cast<const char*>(data), size), error))
    return 0;
  publishing::test::NullPublishHost host;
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
