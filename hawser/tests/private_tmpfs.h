#pragma once
// Download folders on a disk of their own (read-only, or too small), seen by this process and
// the ones it starts, and gone with them.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace hawser::test {

// A tmpfs at `folder` in a mount namespace of this process. Made before the engine's threads
// start, so that they see it too; false when it could not be made.
inline bool MountPrivateTmpfs(const std::string& folder, unsigned long flags, const char* options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
}

}  // namespace hawser::test
