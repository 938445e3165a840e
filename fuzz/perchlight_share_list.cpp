// "sharelist.xml" is a file anyone may edit: every operation on the list must hold up against
// whatever it holds, and keep a list it cannot read.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "perchlight/share_list.h"

namespace {

const std::string& Folder() {
  static std::string folder = [] {
    char name[] = "/tmp/fuzz-sharelist-XXXXXX";
    return std::string(mkdtemp(name));
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = Folder() + "/sharelist.xml";
  int op = size ? data[0] % 6 : 0;
  if (FILE* f = fopen(file.c_str(), "wb")) {
    if (size > 1) fwrite(data + 1, 1, size - 1, f);
    fclose(f);
  }
  perchlight::ShareList list(file);
  const std::string inside = Folder() + "/none/a", drive = "C:\\Movies\\x.avi";
  switch (op) {
    case 0:
      list.ShareFolder(inside);
      break;
    case 1:
      list.UnshareFolder(inside);
      break;
    case 2:
      list.ShareFile(drive, true);
      break;
    case 3:
      list.ShareFile(inside + "/b.avi", false);
      break;
    case 4:
      list.Prune();
      break;
    default:
      for (const auto& e : list.Entries())
        perchlight::IsSystemFolder(e.dir), perchlight::Relate(e.dir, inside + "/");
      break;
  }
  unlink((file + ".bad").c_str());
  return 0;
}
