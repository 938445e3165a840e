// Preloaded into the update applier: the process stops itself, as if the disk had stalled there,
// once it has unpacked the n-th file into its staging folder (FRESHET_STALL_AFTER="unpacked n"),
// moved the n-th from there into the program folder ("moved n") or deleted the n-th download
// ("deleted n"), or as it is about to start the n-th program ("starting n"), until the test lets
// it go on (SIGCONT) or ends it.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using RenameFunction = int (*)(const char*, const char*);
using UnlinkFunction = int (*)(const char*);
using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

RenameFunction realRename = nullptr;
UnlinkFunction realUnlink = nullptr;
SpawnFunction realSpawn = nullptr;
// Plain bytes: set by the load-time constructor, before any static object of this file would be.
char stallOn[16] = "";
int stallAfter = 0;
std::atomic<int> counted{0};

// At load, before the applier has threads.
__attribute__((constructor)) void ReadStallPoint() {
  realRename = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"));
  realUnlink = reinterpret_cast<UnlinkFunction>(dlsym(RTLD_NEXT, "unlink"));
  realSpawn = reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, "posix_spawn"));
  const char* text = std::getenv("FRESHET_STALL_AFTER");
  if (!text) return;
  const std::string setting = text;
  const size_t blank = setting.find(' ');
  if (blank == std::string::npos) return;
  std::strncpy(stallOn, setting.substr(0, blank).c_str(), sizeof stallOn - 1);
  stallAfter = std::atoi(setting.c_str() + blank + 1);
}

void CountAndMaybeStall(const char* kind) {
  if (std::strcmp(stallOn, kind) == 0 && ++counted == stallAfter) raise(SIGSTOP);
}

bool InStaging(const char* path) { return std::strstr(path, "/FreshetStaging/new/") != nullptr; }

}  // namespace

// Unpacking renames each file from a temporary name inside the staging folder; a move in renames
// it out of there.
extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  const int result = realRename(from, to);
  if (result == 0 && InStaging(from)) CountAndMaybeStall(InStaging(to) ? "unpacked" : "moved");
  return result;
}

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
  const int result = realUnlink(path);
  if (result == 0 && std::strstr(path, "/updFileTmp/") != nullptr) CountAndMaybeStall("deleted");
  return result;
}

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t* pid, const char* path,
                                                                  const posix_spawn_file_actions_t* actions,
                                                                  const posix_spawnattr_t* attributes,
                                                                  char* const argv[], char* const envp[]) {
  CountAndMaybeStall("starting");
  return realSpawn(pid, path, actions, attributes, argv, envp);
}
