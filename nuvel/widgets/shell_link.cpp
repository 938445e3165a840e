/*
 * Reads and writes shell links as desktop entry files. WriteEntry builds the whole entry from a
 * TShellLinkInfo and puts it in place through a temporary file; CreateShellLink and the update
 * mode of OpenShellLink both end there. The load mode takes off the same two layers of escaping in
 * reverse order. Paths change between GBK and native form at the edge of the entry, so callers
 * work in GBK.
 */
#include "nuvel/widgets/shell_link.h"

#include <QFileDialog>
#include <fstream>
#include <sstream>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

constexpr char kSection[] = "Desktop Entry";

// A GBK path text as the entry and the file system name it.
std::string Native(const std::string& path) { return plat::OsPath(path); }

// A path the entry holds (native) as the GBK text the callers keep.
std::string FromEntry(const std::string& native) {
  std::string gbk;
  return plat::FromNativePath(native, gbk) ? gbk : std::string();
}

// The label a desktop shows is the entry's file name, as a shortcut's is on Windows.
std::string LinkName(const std::string& file) {
  std::string name = plat::ExtractFileName(file);
  constexpr std::string_view kExt = ".desktop";
  // Only a name longer than the extension is cut: "Reader.desktop" gives "Reader", but a bare
  // ".desktop" stays whole.
  if (name.size() > kExt.size() && name.compare(name.size() - kExt.size(), kExt.size(), kExt) == 0)
    name.resize(name.size() - kExt.size());
  return name;
}

// Desktop entry values: backslash, line breaks and tabs escaped; Exec arguments quoted.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// An escaped character other than n or t stands for itself, which turns a doubled backslash into
// one; a lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inner of two layers in Exec, with Escape outside it: a target /a/b$c becomes "/a/b\$c" here
// and "/a/b\\$c" in the file.
std::string QuoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool WriteEntry(const TShellLinkInfo& info, const std::string& file) {
  std::string target = Native(info.Path);
  std::string name = LinkName(file);
  std::ostringstream o;
  // The target is quoted as one argument, but Arguments goes in as it stands, so the caller must
  // have quoted it already.
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=" << Escape(plat::GbkToUtf8Lossy(name)) << "\n"
    << "Exec=" << Escape(QuoteExecArg(target) + (info.Arguments.empty() ? "" : " " + info.Arguments)) << "\n";
  if (!info.WorkingDirectory.empty()) o << "Path=" << Escape(Native(info.WorkingDirectory)) << "\n";
  if (!info.IconLocation.empty()) o << "Icon=" << Escape(Native(info.IconLocation)) << "\n";
  if (!info.Description.empty()) o << "Comment=" << Escape(plat::GbkToUtf8Lossy(info.Description)) << "\n";
  std::string native = Native(file);
  if (native.empty()) return false;
  // The entry is fully written and the stream closed before the rename, so a failed write leaves
  // an existing link as it was.
  std::string tmp = native + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);  // native path
    if (!f) return false;
    f << o.str();
    if (!f.flush()) return false;
  }
  if (std::rename(tmp.c_str(), native.c_str()) != 0) return false;  // native path
  plat::NoteNativeNameAdded(native);
  return true;
}

}  // namespace

// The extension is matched in any case: "Notes.LNK" gives "Notes.desktop". Other names pass
// unchanged.
std::string ShellLinkFile(const std::string& linkFile) {
  if (linkFile.size() >= 4) {
    std::string ext = linkFile.substr(linkFile.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".lnk") return linkFile.substr(0, linkFile.size() - 4) + ".desktop";
  }
  return linkFile;
}

bool OpenShellLink(const std::string& linkFile, TShellLinkInfo* info, bool update) {
  std::string file = ShellLinkFile(linkFile);
  if (!plat::FileExists(file)) return false;
  if (update) return WriteEntry(*info, file);
  std::string exec = Unescape(plat::GetPrivateProfileString(kSection, "Exec", "", file));
  // Failing here leaves *info untouched, since it is assigned only after the whole entry has been
  // read.
  if (exec.empty()) return false;
  // The target is the first, quoted, argument.
  TShellLinkInfo r;
  size_t i = 0;
  // For "/x" -a the loop stops at the closing quote, index 3; stepping past it leaves i at 4, and
  // the arguments start at the next non-space, index 5.
  if (exec[0] == '"') {
    for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      r.Path += exec[i];
    }
    ++i;
  } else {
    // Without a space i is npos: the whole text is the path, and the size check below leaves
    // Arguments empty.
    i = exec.find(' ');
    r.Path = exec.substr(0, i);
  }
  if (i < exec.size())
    r.Arguments = exec.substr(
        exec.find_first_not_of(' ', i) == std::string::npos ? exec.size() : exec.find_first_not_of(' ', i));
  r.Path = FromEntry(r.Path);
  r.WorkingDirectory = FromEntry(Unescape(plat::GetPrivateProfileString(kSection, "Path", "", file)));
  r.IconLocation = FromEntry(Unescape(plat::GetPrivateProfileString(kSection, "Icon", "", file)));
  r.Description =
      plat::Utf8ToGbkLossy(Unescape(plat::GetPrivateProfileString(kSection, "Comment", "", file)));
  *info = r;
  return true;
}

bool CreateShellLink(const TShellLinkInfo& info, const std::string& linkFile) {
  return WriteEntry(info, ShellLinkFile(linkFile));
}

std::string GetSpecialFolderPath(int csidl) { return plat::SHGetSpecialFolderPath(csidl); }

bool BrowseForFolder(QWidget* owner, const QString& caption, const std::string& root,
                     std::string* directory) {
  if (!plat::DirectoryExists(*directory)) directory->clear();
  QString start = QString::fromStdString(Native(directory->empty() ? root : *directory));
  QString chosen = QFileDialog::getExistingDirectory(owner, caption, start);
  if (chosen.isEmpty()) return false;
  std::string gbk;
  // A chosen folder that has no GBK form counts as no choice.
  if (!plat::FromNativePath(chosen.toStdString(), gbk)) return false;
  *directory = gbk;
  return true;
}
