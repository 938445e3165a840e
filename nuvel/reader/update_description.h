#pragma once
// The update description: the server's list of module versions and the local copy of it,
// an INI file of three sections. The server copy is untrusted: counts are capped, module
// names must be plain file names and versions dotted numbers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using UpdateLog = std::function<void(const std::string&)>;

// More picture or module entries than this refuse the whole description.
inline constexpr int kMaxDescriptionEntries = 256;

struct TPictureEntry {
  std::string SrcURL, DestURL, FileName, SrcLastModiedDate;
};

struct TModuleEntry {
  std::string ModuleName;
  std::string VerNo;
  bool updateNeeded = false;  // not stored
};

class TShakeHandConfig {
 public:
  // Nothing when the file does not exist (false); false and nothing taken when a count is
  // above the cap. Missing keys read as empty or 0.
  bool LoadFromFile(const std::string& fileName, const UpdateLog& log = {});
  // Writes the description (temporary file renamed over it); false when it cannot be.
  bool SaveLocal(const std::string& fileName) const;

  std::string URLLastModied;
  std::vector<TPictureEntry> pictures;
  std::vector<TModuleEntry> modules;
  std::string VerURL;
};

// A module name the update may write: a plain file name (no '\', '/', ':', control
// character, not "." or "..", at most 200 bytes).
bool IsPlainModuleName(std::string_view name);
// Dotted decimal versions compared part by part (missing parts count as 0): <0, 0, >0;
// nothing when either is not such a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
// The applier's own program, under either of its names.
bool IsUpdaterModule(std::string_view name);

// Takes the server's modules into the local description: a newer version sets the module's
// flag, an unknown module is appended flagged. Bad names and versions are skipped with a log
// line. True when anything changed.
bool MergeServerModules(TShakeHandConfig& local, const TShakeHandConfig& server, const UpdateLog& log);

// Writes a whole file through a temporary file renamed over it, so that a reader of the file
// sees the old or the new one, never a part.
bool WriteFileReplacing(const std::string& path, const std::string& bytes);

// The text of the update list: one path per line, each ended by CR LF.
std::string UpdateListText(const std::vector<std::string>& paths);
