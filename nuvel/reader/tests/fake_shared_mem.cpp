// The game's shared block as a library: each SetData call appends "name=", the `length` bytes
// of the data as they are, "/length" and a line break to the file $FAKE_SHARED_MEM_LOG.
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) void SetData(const char* name, const char* data,
                                                               int length) {
  const char* log = std::getenv("FAKE_SHARED_MEM_LOG");
  if (!log) return;
  if (FILE* f = std::fopen(log, "ab")) {
    std::fprintf(f, "%s=", name);
    if (length > 0) std::fwrite(data, 1, static_cast<size_t>(length), f);
    std::fprintf(f, "/%d\n", length);
    std::fclose(f);
  }
}
