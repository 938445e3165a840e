#pragma once
// The per-user runtime folder that holds what processes share: lock files of named
// events, mutexes and semaphores, and the sockets of windows other processes can find.
#include <string>

#include "platform/export.h"

namespace plat {

// $MORVEX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/morvex, else /tmp/morvex-<uid>; created
// with mode 0700 when missing. Empty when the folder cannot be made or belongs to
// another user, or its mode lets others in.
PLATFORM_API std::string RuntimeDir();

}  // namespace plat
