// Preloaded into the update applier: the process stops itself, as if the disk had stalled there,
// once it has unpacked the n-th file into its staging folder (FRESHET_STALL_AFTER="unpacked n") or
// moved the n-th from there into the program folder ("moved n"), until the test lets it go on
// (SIGCONT) or ends it.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using RenameFunction = int (*)(const char*, const char*);

RenameFunction realRename = nullptr;
bool stallOnMoves = false;
int stallAfter = 0;
std::atomic<int> renames{0};

// At load, before the applier has threads.
__attribute__((constructor)) void ReadStallPoint() {
  realRename = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"));
  const char* text = std::getenv("FRESHET_STALL_AFTER");
  if (!text) return;
  const std::string setting = text;
  const size_t blank = setting.find(' ');
  if (blank == std::string::npos) return;
  stallOnMoves = setting.substr(0, blank) == "moved";
  stallAfter = std::atoi(setting.c_str() + blank + 1);
}

bool InStaging(const char* path) { return std::strstr(path, "/FreshetStaging/new/") != nullptr; }

// Unpacking renames each file from a temporary name inside the staging folder; a move in renames
// it out of there.
bool Counts(const char* from, const char* to) {
  return InStaging(from) && (stallOnMoves ? !InStaging(to) : InStaging(to));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  const int result = realRename(from, to);
  if (result == 0 && Counts(from, to) && ++renames == stallAfter) raise(SIGSTOP);
  return result;
}
