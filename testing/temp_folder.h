#pragma once
// A fresh folder for one test (or one benchmark run) below the temporary folder, removed with
// everything in it when the object goes away. The sandbox builds on it.
#include <filesystem>
#include <string>
#include <string_view>

namespace morvex::test {

class TempFolder {
 public:
  // `prefix` names the folder (prefix-XXXXXX), which helps when one is found left over. It is made
  // in `under`, e.g. /dev/shm for a benchmark; when empty, in the folder "墨维 测试" of the
  // temporary folder.
  explicit TempFolder(std::string_view prefix = "morvex", const std::filesystem::path& under = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // A path inside the folder ('/'-separated relative text).
  std::filesystem::path Path(std::string_view relative) const { return root_ / relative; }
  // The folder's path as text, with a trailing '/' (for code that appends names to it).
  std::string Dir() const { return root_.string() + "/"; }

  // Writes a file (creating its folders) and reads one back; paths relative to the root.
  void WriteFile(std::string_view relative, std::string_view bytes) const;
  std::string ReadFile(std::string_view relative) const;

 private:
  std::filesystem::path root_;
};

// The text a program stores for a native path (GBK, '/'), as the programs hand paths to the
// platform; "" when the path has no GBK form. Test folders lie under a parent with Chinese letters,
// so a native path handed where a stored text belongs names another file.
std::string GbkPath(const std::filesystem::path& native);

// A whole file's bytes (empty when it cannot be read), and a whole file written (throws when it
// cannot be).
std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morvex::test
