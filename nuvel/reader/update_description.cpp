/*
 * Turns the INI text of an update description into a TShakeHandConfig and back, and works out
 * which modules are behind. LoadFromFile fills one object per description; MergeServerModules then
 * raises the local object's entries to the server's versions and flags them, and SaveLocal writes
 * an object in the layout LoadFromFile reads. Keys are numbered from 1 while the vectors count
 * from 0. Problems reach the caller as false or as a log line, and the log function may be empty.
 */
#include "nuvel/reader/update_description.h"

#include <cstdio>
#include <fstream>

#include "nuvel/reader/settings.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

void Say(const UpdateLog& log, const std::string& text) {
  if (log) log(text);
}

std::string Key(const char* base, size_t i) { return base + std::to_string(i); }

// Parts of a dotted version; false for anything else.
bool VersionParts(std::string_view text, std::vector<uint64_t>& parts) {
  parts.clear();
  if (text.empty()) return false;
  uint64_t value = 0;
  size_t digits = 0;
  // Runs one step past the end so that the last part is closed by the same branch as a dot: "1.20"
  // stores 1 at the dot and 20 at i == 4.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0) return false;
      parts.push_back(value);
      value = 0;
      digits = 0;
      continue;
    }
    // Eighteen digits stay below the uint64_t limit, so value cannot overflow; a longer part makes
    // the whole version invalid.
    if (text[i] < '0' || text[i] > '9' || ++digits > 18) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return true;
}

}  // namespace

bool TShakeHandConfig::LoadFromFile(const std::string& f, const UpdateLog& log) {
  if (!plat::FileExists(f)) return false;
  // The leading space belongs to the key as SaveLocal writes it, so change both together.
  const int32_t picCount = ReadSettingsInt(f, "PICCONFIG", " PicCount", 0);
  const int32_t moduleCount = ReadSettingsInt(f, "VerDisp", "Modeuls", 0);
  // Tested before any member is assigned, so a refusal leaves the object as it was. A negative
  // count passes and simply gives an empty list.
  if (picCount > kMaxDescriptionEntries || moduleCount > kMaxDescriptionEntries) {
    Say(log, "update description refused: " + std::to_string(picCount) + " pictures, " +
                 std::to_string(moduleCount) + " modules");
    return false;
  }
  URLLastModied = ReadSettingsString(f, "PaperURL", "URLLastModied", "");
  pictures.clear();
  for (int32_t i = 1; i <= picCount; ++i)
    pictures.push_back({ReadSettingsString(f, "PICCONFIG", Key("SrcURL_", i).c_str(), ""),
                        ReadSettingsString(f, "PICCONFIG", Key("DestURL_", i).c_str(), ""),
                        ReadSettingsString(f, "PICCONFIG", Key("FileName_", i).c_str(), ""),
                        ReadSettingsString(f, "PICCONFIG", Key("SrcLastModiedDate_", i).c_str(), "")});
  VerURL = ReadSettingsString(f, "VerDisp", "VerURL", "");
  modules.clear();
  for (int32_t i = 1; i <= moduleCount; ++i)
    modules.push_back({ReadSettingsString(f, "VerDisp", Key("ModuleName_", i).c_str(), ""),
                       ReadSettingsString(f, "VerDisp", Key("VerNo_", i).c_str(), ""), false});
  return true;
}

bool TShakeHandConfig::SaveLocal(const std::string& fileName) const {
  std::string text = "[PaperURL]\r\nURLLastModied=" + URLLastModied +
                     "\r\n[PICCONFIG]\r\n PicCount=" + std::to_string(pictures.size()) + "\r\n";
  for (size_t i = 0; i < pictures.size(); ++i) {
    const size_t n = i + 1;
    text += Key("SrcURL_", n) + "=" + pictures[i].SrcURL + "\r\n" + Key("DestURL_", n) + "=" +
            pictures[i].DestURL + "\r\n" + Key("FileName_", n) + "=" + pictures[i].FileName + "\r\n" +
            Key("SrcLastModiedDate_", n) + "=" + pictures[i].SrcLastModiedDate + "\r\n";
  }
  text += "[VerDisp]\r\nModeuls=" + std::to_string(modules.size()) + "\r\nVerURL=" + VerURL + "\r\n";
  for (size_t i = 0; i < modules.size(); ++i)
    text += Key("ModuleName_", i + 1) + "=" + modules[i].ModuleName + "\r\n" + Key("VerNo_", i + 1) + "=" +
            modules[i].VerNo + "\r\n";
  return WriteFileReplacing(fileName, text);
}

bool IsPlainModuleName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing GBK names.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  std::vector<uint64_t> pa, pb;
  if (!VersionParts(a, pa) || !VersionParts(b, pb)) return std::nullopt;
  // "1.10" against "1.9" gives 1 because 10 is above 9 as a number, and "1.2" equals "1.2.0".
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsUpdaterModule(std::string_view name) {
  return plat::CompareTextNoCase(name, "Freshet.exe") == 0 || plat::CompareTextNoCase(name, "Freshet") == 0;
}

bool MergeServerModules(TShakeHandConfig& local, const TShakeHandConfig& server, const UpdateLog& log) {
  local.VerURL = server.VerURL;
  bool changed = false;
  for (const TModuleEntry& s : server.modules) {
    if (!IsPlainModuleName(s.ModuleName)) {
      Say(log, "update: module name refused: " + plat::GbkToUtf8Lossy(s.ModuleName));
      continue;
    }
    TModuleEntry* found = nullptr;
    for (TModuleEntry& l : local.modules)
      if (l.ModuleName == s.ModuleName) {
        found = &l;
        break;
      }
    if (!found) {
      // Comparing the version with itself only tests that it parses.
      if (!CompareVersions(s.VerNo, s.VerNo)) {
        Say(log, "update: module " + s.ModuleName + " skipped, version not a number: " + s.VerNo);
        continue;
      }
      // Keeps the merged list within the cap, or LoadFromFile would refuse the file saved from it.
      if (local.modules.size() >= kMaxDescriptionEntries) continue;
      local.modules.push_back({s.ModuleName, s.VerNo, true});
      changed = true;
      continue;
    }
    const std::optional<int> order = CompareVersions(found->VerNo, s.VerNo);
    if (!order) {
      Say(log, "update: module " + s.ModuleName + " skipped, version not a number: " + found->VerNo + " / " +
                   s.VerNo);
      continue;
    }
    // Equal or older server versions leave the entry alone. VerNo is raised here although no
    // module file has been touched yet, so the merged object describes the state after the update.
    if (*order < 0) {
      found->updateNeeded = true;
      found->VerNo = s.VerNo;
      changed = true;
    }
  }
  return changed;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  const std::string native = plat::OsPath(path);
  if (native.empty()) return false;
  // The temporary file lies beside the target because rename cannot cross file systems; the inner
  // block below closes the stream before the rename.
  const std::string temp = native + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);  // native path
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) return false;
  }
  if (std::rename(temp.c_str(), native.c_str()) != 0) {  // native path
    std::remove(temp.c_str());                           // native path
    return false;
  }
  plat::NoteNativeNameAdded(native);
  return true;
}

std::string UpdateListText(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + "\r\n";
  return text;
}
