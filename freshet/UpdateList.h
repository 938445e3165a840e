#pragma once
// Applying the update list "exchangeUpd.txt" of the program folder: each listed file (a full
// path in the download folder) goes into the program folder, a ZIP archive unpacked into it,
// all of them or none.
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace freshet {

class TApplyLock;

inline constexpr const char* kUpdateListName = "exchangeUpd.txt";
// The module versions the reader will have once the update is in (it writes them with the
// list), and the ones it compares the server's with. Only an applied update makes the first the
// second, so a failed one is fetched again.
inline constexpr const char* kPendingVersionsName = "updFileTmp\\UpdVer10.new";
inline constexpr const char* kVersionsName = "updFileTmp\\UpdVer10.ini";

// The list's lines (CR LF or LF ends) without the empty ones; false when it cannot be read.
bool ReadUpdateList(const std::string& programDir, std::vector<std::string>& lines);

enum class TApplyResult {
  Unreadable,  // no list: nothing done
  Failed,      // the program folder is as it was; the list and the downloads are kept
  Applied,     // every file is in, the versions recorded, the list and the downloads gone
  Stopped,     // `stop` came while another applier was at work: nothing done
};

// The whole list. An update an applier was cut short in comes first: undone, or finished when it
// was complete (Applied when that was the update listed). Every line is staged first: a plain file copied, a
// ZIP archive unpacked and checked; a line that names no file of the program folder is skipped. Only when all
// of it is staged is it moved in. `afterEachMove` runs after each file moved in (tests end the process
// there). All of it under the install's lock (ApplyLock.h), as the recovery below: another
// applier at work is waited for, until `stop` (manual-reset; may be empty) is signalled.
TApplyResult ApplyUpdateList(const std::string& programDir, const std::function<void()>& afterEachMove = {},
                             const plat::HANDLE& stop = {});
// The same under a lock the caller took (Acquire), so that it may go on under it. Without the lock
// held nothing is changed: Failed, or Unreadable when there is no list.
TApplyResult ApplyUpdateList(const std::string& programDir, const TApplyLock& lock,
                             const std::function<void()>& afterEachMove = {});

// Whether there is an update to apply: a list, or what an applier cut short left. Asked under the
// install's lock, it stays true until the lock is let go.
bool UpdateWaiting(const std::string& programDir);

// At start: an update a crash or a kill interrupted is undone, or finished when every file of it
// was in already. False when `stop` came first.
bool RecoverInterruptedUpdate(const std::string& programDir, const plat::HANDLE& stop = {});

}  // namespace freshet
