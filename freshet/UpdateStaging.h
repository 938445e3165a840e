#pragma once
// An update applied whole or not at all. What it brings is first put together in a staging
// folder inside the program folder (same file system, so every move is one rename); only then
// is it moved in, file by file, with what it replaces kept aside and each step written to a
// journal first. A failure puts everything back; a crash or a kill half-way is undone at the
// next start, or finished there once every file was in.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace freshet {

inline constexpr const char* kStagingFolderName = "FreshetStaging";

class TUpdateStaging {
 public:
  // `programDir`: the program folder, native.
  explicit TUpdateStaging(std::filesystem::path programDir);

  // A fresh, empty staging tree (any earlier one is recovered first); false when it cannot be
  // made, or when an earlier update is complete and its clean-up still to be done.
  bool Begin();
  // After Begin: the lines of the update list this update is made of, kept with it and on disk
  // before anything moves in, so that the clean-up of a complete update cut short removes its own
  // downloads and list and no later one's.
  bool KeepList(const std::vector<std::string>& lines);
  // The kept lines; false when the staging folder holds none.
  bool KeptList(std::vector<std::string>& lines) const;
  // Where the update is staged: a tree that mirrors the program folder.
  std::filesystem::path NewTree() const { return stage_ / "new"; }
  // Moves the staged tree into the program folder. False when a file cannot go in (a folder
  // in its place, a full disk), or when at the end one moved in is no longer there as moved;
  // everything moved so far is then put back. `afterEachMove` runs
  // after each rename (tests end the process there).
  bool MoveIn(const std::function<void()>& afterEachMove = {});
  // After MoveIn: every file moved in, and every folder one landed in, is on disk; only then
  // does the journal mark the update complete. False when either fails.
  bool MarkComplete();
  // After MarkComplete: what was replaced is dropped with the staging folder.
  void Finish();
  // Before MoveIn or after a failed one: the staging folder goes, the program folder is as it
  // was.
  void Discard();

  enum class Leftover { None, RolledBack, Complete, Stuck };
  // What an interrupted earlier run left: nothing; a partial move, now put back; a complete one
  // (the caller finishes its clean-up, then calls Finish); or one that could not be put back
  // (the staging folder, with the replaced files, is kept for the next start).
  Leftover Recover();

 private:
  struct Step {
    char kind;  // 'D' folder made, 'R' file replaced (old one kept aside), 'N' file added
    std::filesystem::path rel;
  };
  bool Journal(const Step& step);
  bool RollBack(const std::vector<Step>& steps);
  bool SyncMovedIn() const;
  std::filesystem::path JournalPath() const { return stage_ / "journal"; }
  std::filesystem::path OldTree() const { return stage_ / "old"; }
  std::filesystem::path ListPath() const { return stage_ / "list"; }

  std::filesystem::path programDir_;
  std::filesystem::path stage_;
  int journal_ = -1;
  // What MoveIn put in place: files, and folders that hold a new entry.
  std::vector<std::filesystem::path> movedFiles_;
  std::vector<std::filesystem::path> changedFolders_;
};

}  // namespace freshet
