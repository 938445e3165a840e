#pragma once
// Shell links and special folders. A shell link here is an XDG desktop entry: a link
// named "*.lnk" is written as "*.desktop" beside where it was asked for. Paths are GBK
// texts as the platform takes them.
#include <cstdint>
#include <string>

class QString;
class QWidget;

struct TShellLinkInfo {
  std::string Path;
  std::string WorkingDirectory;
  std::string IconLocation;
  int32_t IconIndex = 0;
  std::string Arguments;
  std::string Description;
  std::string RelativePath;
  int32_t ShowCmd = 1;
  uint16_t HotKey = 0;
};

// The file a link name stands for (".lnk" becomes ".desktop").
std::string ShellLinkFile(const std::string& linkFile);
// Loads an existing link into *info (update false) or writes *info into it (update true).
bool OpenShellLink(const std::string& linkFile, TShellLinkInfo* info, bool update);
bool CreateShellLink(const TShellLinkInfo& info, const std::string& linkFile);
std::string GetSpecialFolderPath(int csidl);
// Folder dialog titled `caption`; true and *directory (GBK, as the settings keep it) set when
// the user chose a folder. A *directory that is not an existing folder is emptied first.
bool BrowseForFolder(QWidget* owner, const QString& caption, const std::string& root, std::string* directory);
