#pragma once
// The multi-file content that whole-download tests send, and the files a download left behind.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/temp_folder.h"

namespace hawser::test {

// `n` bytes that look random, the same for the same seed.
inline std::string SampleBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

// Files with Chinese names holding blanks, in a Chinese folder and beside it, written under
// `root` as every current tool writes them into a torrent: in UTF-8. They go into `files` keyed
// by the name each lands under: a character the system code page lacks becomes '_'.
inline void AddChineseNames(const std::string& root, std::map<std::string, std::string>* files) {
  const struct {
    const char* sent;
    const char* landed;
    size_t size;
  } names[] = {
      {"d-影片/报纸 第1版.bin", "d-影片/报纸 第1版.bin", 300001},
      {"影片.avi", "影片.avi", 200000},
      {"d-影片/한국 뉴스.txt", "d-影片/__ __.txt", 5},
  };
  uint32_t seed = 11;
  for (const auto& n : names) {
    const std::string bytes = SampleBytes(n.size, seed++);
    std::filesystem::create_directories(std::filesystem::path(root + "/" + n.sent).parent_path());
    morvex::test::WriteWholeFile(root + "/" + n.sent, bytes);
    (*files)[n.landed] = bytes;
  }
}

// Names that meet once the engine maps them (a character the system code page lacks and ':'
// become '_'), and a traditional Chinese name whose first character ends in the byte of '\\'.
struct MeetingNames {
  std::vector<std::string> sent;    // as written into the torrent
  std::vector<std::string> landed;  // the names they land under, one each, in some order
};
// The groups; `colon`: with "x:y.txt" beside "x_y.txt" (a seed that maps ':' itself cannot send
// both).
inline std::vector<MeetingNames> NamesThatMeet(bool colon = true) {
  std::vector<MeetingNames> groups = {
      {{"한.txt", "어.txt"}, {"_.txt", "_ (2).txt"}},
      {{"a😀.txt", "a😁.txt"}, {"a_.txt", "a_ (2).txt"}},
      {{"運動會.avi"}, {"運動會.avi"}},
  };
  if (colon) groups.push_back({{"x:y.txt", "x_y.txt"}, {"x_y.txt", "x_y (2).txt"}});
  return groups;
}

// Writes the files of `groups` into `folder`, each of its own bytes; their bytes by name.
inline std::map<std::string, std::string> AddNamesThatMeet(const std::string& folder,
                                                           const std::vector<MeetingNames>& groups) {
  std::map<std::string, std::string> sent;
  uint32_t seed = 40;
  std::filesystem::create_directories(folder);
  for (const MeetingNames& g : groups)
    for (const std::string& name : g.sent) {
      sent[name] = SampleBytes(40000 + seed, seed);
      ++seed;
      morvex::test::WriteWholeFile(folder + "/" + name, sent[name]);
    }
  return sent;
}

// Whether the files of AddNamesThatMeet landed in `folder` each whole under a name of its own:
// exactly the names the groups land under, and each sent file's bytes in one of them.
inline bool LandedApart(const std::vector<MeetingNames>& groups,
                        const std::map<std::string, std::string>& sent, const std::string& folder,
                        std::string* why) {
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    got[e.path().filename().string()] = morvex::test::ReadWholeFile(e.path().string());
  size_t names = 0;
  for (const MeetingNames& g : groups) {
    std::multiset<std::string> sentBytes, landedBytes;
    for (const std::string& n : g.sent) sentBytes.insert(sent.at(n));
    for (const std::string& n : g.landed) {
      if (!got.count(n)) {
        *why = n + " is missing";
        return false;
      }
      landedBytes.insert(got[n]);
      ++names;
    }
    if (sentBytes != landedBytes) {
      *why = "the files of " + g.sent.front() + " differ from what was sent";
      return false;
    }
  }
  if (got.size() != names) {
    *why = std::to_string(got.size()) + " files where " + std::to_string(names) + " were sent";
    return false;
  }
  return true;
}

// The names the groups land under as `ls` lists them.
inline std::string ListedMeetingNames(const std::vector<MeetingNames>& groups) {
  std::vector<std::string> names;
  for (const MeetingNames& g : groups) names.insert(names.end(), g.landed.begin(), g.landed.end());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

// The names in `folder` as `ls` lists them, one a line.
inline std::string ListedNames(const std::string& folder) {
  return morvex::test::RunCommand(
             {"/usr/bin/env", "LC_ALL=C.UTF-8", "ls", "-1A", "--quoting-style=literal", folder})
      .output;
}

// Three files in two folders, sizes that end pieces and blocks anywhere; written under `root`.
// Names an engine shares once downloaded (".bin" is among the extensions it never shares).
inline std::map<std::string, std::string> MakeContent(const std::string& root) {
  std::map<std::string, std::string> files = {
      {"a.dat", std::string(300000, '\0')}, {"sub/b.dat", std::string(70001, '\0')}, {"c.txt", "five!"}};
  uint32_t x = 1;
  for (auto& [name, bytes] : files)
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    morvex::test::WriteWholeFile(root + "/" + name, bytes);
  }
  return files;
}

// Every file under `folder` by its path below it.
inline std::map<std::string, std::string> FilesUnder(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), folder).string()] =
          morvex::test::ReadWholeFile(e.path().string());
  return out;
}

// Whether every file sent arrived byte for byte under a download's target, in a folder of the
// content's name (`folder`) or directly in it; `why` names the first that did not.
inline bool ArrivedWhole(const std::map<std::string, std::string>& sent, const std::string& target,
                         std::string* why, const std::string& folder = "content") {
  std::map<std::string, std::string> got = FilesUnder(target);
  const std::string prefix = got.count("a.dat") ? "" : folder + "/";
  for (const auto& [name, bytes] : sent) {
    auto it = got.find(prefix + name);
    if (it == got.end()) {
      *why = prefix + name + " is missing";
      return false;
    }
    if (it->second != bytes) {
      *why = prefix + name + " differs";
      return false;
    }
  }
  return true;
}

}  // namespace hawser::test
