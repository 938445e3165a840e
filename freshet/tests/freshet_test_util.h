#pragma once
// Shared by the update applier's tests: a sandbox program folder with the stand-in reader, list
// lines in the reader's form ("<program folder>updFileTmp\<name>"), shell tools, the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "freshet/ApplyLock.h"
#include "freshet/FreshetLog.h"
#include "freshet/ReaderControl.h"
#include "freshet/UpdateList.h"
#include "freshet/UpdateStaging.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace freshet::test {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Every file and link of a folder: relative name -> content (a link: "-> target"; a folder: "/").
inline Tree Listing(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "/";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// The program folder without the update's own files and the applier's staging folder and lock, and without
// the stand-in reader and what the test's programs write there.
inline Tree Install(const fs::path& bin) {
  Tree tree = Listing(bin);
  std::erase_if(tree, [](const auto& entry) {
    const std::string& name = entry.first;
    return name.starts_with("updFileTmp") || name == kUpdateListName ||
           name.starts_with(kStagingFolderName) || name == kApplyLockName || name == "Freshet.log" ||
           name == "Nuvel" || name == "starts.log" || name.starts_with("freshet-output");
  });
  return tree;
}

// A native path as the program names its files (GBK); the test folders have Chinese letters.
inline std::string Gbk(const fs::path& native) {
  std::string gbk;
  EXPECT_TRUE(plat::FromNativePath(native.string(), gbk)) << native;
  return gbk;
}

// Runs a shell command; true when it exited with 0.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Waits in real time for something another process or thread does; false after 20 s.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class FreshetSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    StopPaper(ProgramDir());
    OpenLog();
  }
  void TearDown() override {
    CloseLog();
    StopPaper(ProgramDir());
  }

  std::string ProgramDir() const { return plat::GetProgramDir(); }
  fs::path Bin(const std::string& relative = "") const { return box_.ProgramDir() / relative; }
  // A list line as the reader writes it.
  std::string Line(const std::string& name) const { return ProgramDir() + "updFileTmp\\" + name; }
  void Write(const std::string& relative, const std::string& bytes) const { box_.WriteFile(relative, bytes); }
  std::string Read(const std::string& relative) const { return box_.ReadFile(relative); }
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(box_.Path(relative), ec));
  }
  void WriteList(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    Write("bin/exchangeUpd.txt", text);
  }
  // A ZIP made by Info-ZIP zip of the tree `files` (relative name -> content).
  void MakeZip(const std::string& zipRelative, const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& options = "-q -r") const {
    const fs::path stage = box_.Path("stage-" + std::to_string(stageCounter_++));
    for (const auto& [name, content] : files)
      box_.WriteFile(fs::relative(stage / name, box_.Root()).string(), content);
    fs::create_directories(box_.Path(zipRelative).parent_path());
    ASSERT_TRUE(
        Shell("cd " + Quote(stage) + " && zip " + options + " " + Quote(box_.Path(zipRelative)) + " ."));
  }

  // The stand-in reader installed as the program folder's Nuvel, and the version it reports.
  void InstallReader(const std::string& version) const {
    box_.InstallProgramFile(FRESHET_STAND_IN_READER, "Nuvel");
    Write("bin/version.txt", version + "\n");
  }
  uint32_t StartReaderByHand() const {
    return plat::CreateProcess(ProgramDir() + "Nuvel", "Nuvel", ProgramDir());
  }
  // "<pid> <version>" for each start of the stand-in reader, oldest first.
  std::vector<std::string> ReaderStarts() const {
    std::vector<std::string> starts;
    std::ifstream in(Bin("starts.log"));
    for (std::string line; std::getline(in, line);) starts.push_back(line);
    return starts;
  }
  std::string Log() const { return Exists("bin/Freshet.log") ? Read("bin/Freshet.log") : std::string(); }

  morvex::test::Sandbox box_;
  mutable int stageCounter_ = 0;
};

}  // namespace freshet::test
