// "Subscribes.dat" is a file anyone may edit: its lines are read, repeats dropped, each taken
// as an id or not, and an id added and removed again through the file, which must then read
// back as the lines it held.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "nuvel/reader/subscriptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static const std::string dir = [] {
    char pattern[] = "/tmp/nuvel-subscriptions-fuzz-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TSubscriptions parsed;
  parsed.Lines() = TSubscriptions::ParseLines(bytes);
  for (const std::string& line : parsed.Lines()) {
    if (line.empty() || line.find('\n') != std::string::npos) __builtin_trap();
    int id = 0;
    (void)SubscriptionLineId(line, &id);
  }
  parsed.RemoveRepeats();

  const std::string file = dir + "Subscribes.dat";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  TSubscriptions before;
  before.Load(file);
  const int added = AddSubscription(file, 424242);
  if (added == 1) {
    if (RemoveSubscription(file, 424242) != 1) __builtin_trap();
    TSubscriptions after;
    after.Load(file);
    if (after.Lines() != before.Lines()) __builtin_trap();
  } else if (added != 0 && added != 2) {
    __builtin_trap();
  }
  return 0;
}
