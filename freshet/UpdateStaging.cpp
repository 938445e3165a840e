#include "freshet/UpdateStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "freshet/ApplyLock.h"
#include "freshet/FreshetLog.h"
#include "platform/files.h"

namespace freshet {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCompleteLine = "COMPLETE";

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));  // native path
}

bool IsRealFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));  // native path
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

// The program folder's own name for `rel`: an element already there under another letter case
// is the one replaced, as on the file system the program was made for.
fs::path TargetOf(const fs::path& programDir, const fs::path& rel) {
  std::string resolved;
  const std::string wanted = (programDir / rel).string();
  return plat::ResolveNativeCase(wanted, resolved) ? fs::path(resolved) : fs::path(wanted);
}

bool Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {  // native path
    WriteLog("Update: cannot move " + from.string() + " to " + to.string() + ": " +
             std::error_code(errno, std::generic_category()).message());
    return false;
  }
  plat::NoteNativeNameRemoved(from.string());
  plat::NoteNativeNameAdded(to.string());
  return true;
}

// Which file a path holds: a file moved in keeps its identity, one put there by anything else has
// another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool IdentityOf(const fs::path& p, FileIdentity& id) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;  // native path
  id = {st.st_dev, st.st_ino};
  return true;
}

// A program replaced by a download without execute bits stays executable.
void KeepMode(const fs::path& old, const fs::path& fresh) {
  struct stat o {};
  struct stat n {};
  if (lstat(old.c_str(), &o) == 0 && S_ISREG(o.st_mode) && lstat(fresh.c_str(), &n) == 0 &&  // native path
      S_ISREG(n.st_mode))
    chmod(fresh.c_str(), o.st_mode & 07777);  // native path
}

// Data and entries of `p` on disk (a folder's entries when it is one); the reason in the log
// when not.
bool SyncToDisk(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // native path
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced)
    WriteLog("Update: cannot put " + p.string() +
             " on disk: " + std::error_code(error, std::generic_category()).message());
  return synced;
}

}  // namespace

TUpdateStaging::TUpdateStaging(fs::path programDir)
    : programDir_(std::move(programDir)), stage_(programDir_ / kStagingFolderName) {}

bool TUpdateStaging::Begin() {
  switch (Recover()) {
    case Leftover::Stuck:
      return false;
    case Leftover::Complete:
      // Removing it would lose that it is complete, and its leftovers would look like a failure.
      WriteLog("Update: an earlier update is complete but not cleaned up");
      return false;
    default:
      break;
  }
  std::error_code ec;
  fs::remove_all(stage_, ec);                          // native path
  if (!fs::create_directories(NewTree(), ec) || ec) {  // native path
    WriteLog("Update: cannot make the staging folder " + stage_.string() + ": " + ec.message());
    return false;
  }
  return true;
}

bool TUpdateStaging::KeepList(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  const int fd =
      ::open(ListPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);  // native path
  if (fd < 0) return false;
  // Its entry in the staging folder goes to disk with the journal's (Journal).
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) WriteLog("Update: cannot keep the update list with the update");
  return written;
}

bool TUpdateStaging::KeptList(std::vector<std::string>& lines) const {
  lines.clear();
  std::ifstream in(ListPath(), std::ios::binary);  // native path
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return true;
}

bool TUpdateStaging::Journal(const Step& step) {
  if (journal_ < 0) {
    journal_ = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);  // native path
    if (journal_ < 0) return false;
    // The journal's own entry, and the staging folder's, outlast a power cut as its lines do.
    if (!SyncToDisk(stage_) || !SyncToDisk(programDir_)) return false;
  }
  const std::string line = std::string(1, step.kind) + ' ' + step.rel.string() + '\n';
  // On disk before the move it describes: a kill right after the move finds it.
  return ::write(journal_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
         ::fdatasync(journal_) == 0;
}

bool TUpdateStaging::MoveIn(const std::function<void()>& afterEachMove) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(NewTree(), ec);  // native path
  for (const decltype(it) end{}; !ec && it != end; it.increment(ec))
    entries.push_back(fs::relative(it->path(), NewTree()));  // native path
  if (ec) {
    WriteLog("Update: cannot list the staging folder: " + ec.message());
    return false;
  }
  // A folder before what it holds.
  std::sort(entries.begin(), entries.end());

  std::vector<Step> done;
  std::vector<std::pair<fs::path, FileIdentity>> movedIn;
  movedFiles_.clear();
  changedFolders_.clear();
  auto fail = [&](const std::string& why) {
    WriteLog("Update: " + why + "; everything moved so far is put back");
    RollBack(done);
    return false;
  };
  for (const fs::path& rel : entries) {
    const std::string text = rel.string();
    if (text.find('\n') != std::string::npos) return fail("a name holds a line break: " + text);
    if (SameNameNoCase(rel.begin()->string(), kStagingFolderName) ||
        SameNameNoCase(rel.begin()->string(), kApplyLockName))
      return fail("the update names " + text);
    const fs::path from = NewTree() / rel;
    const fs::path target = TargetOf(programDir_, rel);
    const fs::path targetRel = fs::relative(target, programDir_);  // native path
    if (IsRealFolder(from)) {
      if (Exists(target)) {
        if (!IsRealFolder(target)) return fail("a file is where the folder " + text + " goes");
        continue;
      }
      const Step step{'D', targetRel};
      if (!Journal(step)) return fail("cannot write the journal");
      if (!fs::create_directory(target, ec) || ec)  // native path
        return fail("cannot make the folder " + target.string());
      plat::NoteNativeNameAdded(target.string());
      done.push_back(step);
      changedFolders_.push_back(target.parent_path());
      continue;
    }
    FileIdentity staged;
    if (!IdentityOf(from, staged)) return fail("the staged " + text + " is gone");
    movedIn.emplace_back(target, staged);
    movedFiles_.push_back(target);
    changedFolders_.push_back(target.parent_path());
    if (Exists(target)) {
      if (IsRealFolder(target)) return fail("a folder is where the file " + text + " goes");
      const Step step{'R', targetRel};
      const fs::path aside = OldTree() / targetRel;
      fs::create_directories(aside.parent_path(), ec);  // native path
      if (ec) return fail("cannot keep " + target.string() + " aside: " + ec.message());
      KeepMode(target, from);
      if (!Journal(step)) return fail("cannot write the journal");
      if (!Rename(target, aside)) return fail("cannot keep " + target.string() + " aside");
      done.push_back(step);
      if (!Rename(from, target)) return fail("cannot move " + text + " in");
    } else {
      const Step step{'N', targetRel};
      if (!Journal(step)) return fail("cannot write the journal");
      if (!Rename(from, target)) return fail("cannot move " + text + " in");
      done.push_back(step);
    }
    if (afterEachMove) afterEachMove();
  }
  // Whole only when every file is still the one moved in: anything else that changed the program
  // folder meanwhile makes it an update that is not in.
  for (const auto& [target, staged] : movedIn) {
    FileIdentity now;
    if (!IdentityOf(target, now) || !(now == staged))
      return fail(target.string() + " was changed while the update went in");
  }
  return true;
}

bool TUpdateStaging::SyncMovedIn() const {
  for (const fs::path& file : movedFiles_)
    if (!SyncToDisk(file)) return false;
  std::vector<fs::path> folders = changedFolders_;
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const fs::path& folder : folders)
    if (!SyncToDisk(folder)) return false;
  return true;
}

bool TUpdateStaging::MarkComplete() {
  // Marked complete, the update is never undone: what it moved in must outlast a power cut first.
  return SyncMovedIn() && Journal(Step{'C', kCompleteLine});
}

bool TUpdateStaging::RollBack(const std::vector<Step>& steps) {
  bool whole = true;
  std::error_code ec;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const fs::path target = programDir_ / it->rel;
    if (it->kind == 'R') {
      // Still aside: the move in may or may not have happened, either way it goes back.
      const fs::path aside = OldTree() / it->rel;
      if (Exists(aside) && !Rename(aside, target)) whole = false;
    } else if (it->kind == 'N') {
      // Moved in when its staged copy is gone.
      if (!Exists(NewTree() / it->rel) && Exists(target)) {
        if (!fs::remove(target, ec)) whole = false;  // native path
        plat::NoteNativeNameRemoved(target.string());
      }
    } else if (it->kind == 'D') {
      if (Exists(target) && (!fs::remove(target, ec) || ec)) whole = false;  // native path
      plat::NoteNativeNameRemoved(target.string());
    }
  }
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
  if (!whole) {
    // The files replaced are still in the staging folder: it stays for the next start.
    WriteLog("Update: the program folder could not be put back whole; " + stage_.string() + " is kept");
    return false;
  }
  fs::remove_all(stage_, ec);  // native path
  return true;
}

void TUpdateStaging::Finish() {
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
  std::error_code ec;
  fs::remove_all(stage_, ec);  // native path
}

void TUpdateStaging::Discard() { Finish(); }

TUpdateStaging::Leftover TUpdateStaging::Recover() {
  if (!Exists(stage_)) return Leftover::None;
  std::vector<Step> steps;
  bool complete = false;
  std::ifstream in(JournalPath(), std::ios::binary);  // native path
  for (std::string line; std::getline(in, line);) {
    // A line cut off by the kill describes a move that never happened.
    if (line.size() < 3 || line[1] != ' ' || in.eof()) continue;
    if (line[0] == 'C' && line.substr(2) == kCompleteLine) complete = true;
    if (line[0] == 'D' || line[0] == 'R' || line[0] == 'N') steps.push_back(Step{line[0], line.substr(2)});
  }
  in.close();
  if (complete) {
    WriteLog("Update: an update interrupted after all its files were in is finished");
    return Leftover::Complete;
  }
  if (!RollBack(steps)) return Leftover::Stuck;
  WriteLog("Update: an update interrupted half-way was undone");
  return Leftover::RolledBack;
}

}  // namespace freshet
