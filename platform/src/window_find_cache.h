#pragma once
// FindWindow for a window of another process asks each process listening in the runtime folder in
// turn: a round trip to another process for every candidate. Programs that hand the tray a request
// look its window up before each one, so what the last search found is kept and used again while
// nothing that could change the answer has happened. Every process counts the changes of its
// findable windows (made, renamed, destroyed, a process starting to listen) in one counter that
// all processes of the runtime folder share ("wnd.gen"); a kept answer holds while that counter
// stands where it stood when the search started. A process that died counts nothing: the caller
// also checks that the window's process still holds its end of a connection.
#include <cstdint>
#include <string>

namespace plat::detail {

// Owner side. This process's window changes are counted in `dir` from now on (called once it
// listens there; counts that start as a change).
void CountWindowChangesIn(const std::string& dir);
// Counts one change of a findable window of this process. Lock-free; safe under any lock.
void CountWindowChange();

// Finder side. The shared counter of `dir`; false when it cannot be read (nothing is kept then).
bool ReadWindowChanges(const std::string& dir, uint64_t* changes);
// What a search for `key` in `dir` found while the counter stood at `changes`, if kept.
bool KeptFind(const std::string& dir, const std::string& key, uint64_t changes, std::string* socketPath,
              uint64_t* remoteHwnd);
// Keeps what a search found that started while the counter stood at `changes`.
void KeepFind(const std::string& dir, const std::string& key, uint64_t changes, const std::string& socketPath,
              uint64_t remoteHwnd);

}  // namespace plat::detail
