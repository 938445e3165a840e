/*
 * Registers the program as the handler of rivlo links and describes its file types, both in the
 * registry tree and in the desktop's own files under the XDG data and config folders.
 * RegisterShellIntegration does this part and overwrites or merges what an earlier run left.
 * RegisterInstallation calls it too, after a RunOnce entry and before the COM libraries. Both
 * build on the path and folder found by CurrentProgram.
 */
#include "kindler/shell_registration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kindler/kindler_log.h"
#include "perchlight/registry_key.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/process.h"

namespace kindler {
namespace fs = std::filesystem;
namespace {

// The installation's own readers take the path into 260 bytes.
constexpr size_t kInstallFileSlot = 260;

// One row feeds both sides: the extension and description go to the registry, and all three fields
// to the MIME package.
struct FileType {
  const char* extension;
  const char* description;  // UTF-8; the registry holds it in GBK
  const char* mimeType;
};
const FileType kFileTypes[] = {
    {".bt", "未完成的bt下载文件", "application/x-rivlo-bt-partial"},
    {".rivlo", "未完成Rivlo下载文件", "application/x-rivlo-partial"},
    {".riv", "Rivlo下载进度文件", "application/x-rivlo-progress"},
};

// An empty variable counts as unset, as the XDG rules ask for their folder variables.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}
std::string HomeDir() { return EnvOr("HOME", "/"); }
fs::path DataHome() { return EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share"); }
fs::path ConfigHome() { return EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config"); }

// Writes a sibling ".new" file and renames it over the target, so a reader finds either the old
// text or the new one, never half of it. A failure to make the folder shows up when the file is
// opened.
bool WriteWhole(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // native path
  fs::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);  // native path
    if (!out) return false;
    out << text;
    // Flushed here so that a full disk is noticed before the rename replaces the good file; the
    // block's end then closes the stream.
    if (!out.flush()) return false;
  }
  fs::rename(temp, path, ec);  // native path
  return !ec;
}

// A file that cannot be opened gives an empty string, which MergeMimeApps takes as a list with no
// lines.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);  // native path
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True for the characters that the desktop-entry format reserves in Exec arguments, and for an
// empty string, which would vanish without quotes.
bool NeedsQuoting(std::string_view s) {
  for (char c : s)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  return s.empty();
}

// Covers element text only. Quotes pass unchanged, so the result does not suit an attribute value.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out.push_back(c);
  }
  return out;
}

// Runs a program found through PATH and waits for it, so no zombie is left. Its exit status is
// dropped: a missing tool ends the child with 127 and the caller goes on.
void RunQuietly(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());  // native path: a program name and XDG folders
    // _exit keeps the child from running the parent's exit handlers or flushing its copy of the
    // parent's buffers.
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void RegisterDesktop(const ProgramLocation& program) {
  std::string nativeProgram = plat::OsPath(program.path);
  if (nativeProgram.empty()) nativeProgram = program.path;
  // The desktop's generic opener (xdg-open without a desktop session) takes the first word of Exec
  // for the program, quotes and all: a program path that must be quoted (a blank in a folder's
  // name) is named there by a link without one.
  std::string execProgram = nativeProgram;
  if (NeedsQuoting(nativeProgram)) {
    const fs::path link = DataHome() / "rivlo" / "Kindler";
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);  // native path
    // create_symlink fails when the name exists, so an old link, perhaps to a former program
    // folder, goes first.
    fs::remove(link, ec);                            // native path
    fs::create_symlink(nativeProgram, link, ec);     // native path
    // Each call resets `ec`, so this tests the link's creation alone. If that failed, or the
    // link's own path needs quotes, Exec keeps the quoted program path.
    if (!ec && !NeedsQuoting(link.string())) execProgram = link.string();
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=Kindler\nComment=Rivlo links\nExec=" +
                      DesktopExecValue(execProgram) + " -rivlourl %u\nNoDisplay=true\nTerminal=false\n" +
                      "MimeType=x-scheme-handler/rivlo;\n";
  fs::path desktop = DataHome() / "applications" / "kindler.desktop";
  if (!WriteWhole(desktop, entry)) KindlerLog("cannot write %s", desktop.c_str());

  fs::path mimeapps = ConfigHome() / "mimeapps.list";
  // The list also holds the user's choices for other types, so it is merged, not replaced.
  if (!WriteWhole(mimeapps, MergeMimeApps(ReadWhole(mimeapps), "x-scheme-handler/rivlo", "kindler.desktop")))
    KindlerLog("cannot write %s", mimeapps.c_str());

  std::string package =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const FileType& t : kFileTypes) {
    package += std::string("  <mime-type type=\"") + t.mimeType + "\">\n    <comment>" +
               XmlEscape(t.description) + "</comment>\n    <glob pattern=\"*" + t.extension +
               "\"/>\n  </mime-type>\n";
  }
  package += "</mime-info>\n";
  fs::path mimeDir = DataHome() / "mime";
  // Without the new package the database has nothing to take up, so the update is skipped.
  if (!WriteWhole(mimeDir / "packages" / "rivlo.xml", package)) {
    KindlerLog("cannot write the file types under %s", mimeDir.c_str());
    return;
  }
  RunQuietly({"update-mime-database", mimeDir.string()});
}

}  // namespace

ProgramLocation CurrentProgram() {
  ProgramLocation p;
  p.path = plat::GetModuleFileName(nullptr);
  size_t cut = p.path.find_last_of("/\\");
  // The folder keeps its last separator, so callers append a file name directly:
  // /opt/rivlo/Kindler gives /opt/rivlo/. A path with no separator gives an empty folder.
  p.folder = cut == std::string::npos ? std::string() : p.path.substr(0, cut + 1);
  return p;
}

// Escapes in two layers, the argument's quoting first and the string's escaping second. The path
// /a$b becomes "/a\$b" with its quotes, then "/a\\$b"; a path /50% needs no quotes and becomes
// /50%%.
std::string DesktopExecValue(std::string_view programPath) {
  std::string arg;
  if (NeedsQuoting(programPath)) {
    arg.push_back('"');
    for (char c : programPath) {
      // Inside double quotes, these four characters need a backslash of their own.
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
      arg.push_back(c);
    }
    arg.push_back('"');
  } else {
    arg = programPath;
  }
  // The value itself is a desktop-entry string: its backslashes are escaped once more, and a
  // percent sign that is not a field code is doubled.
  std::string out;
  for (char c : arg) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

// Returns the list with exactly one line for `mime` under [Default Applications], in the place of
// the first old one if there is any. Other lines and sections keep their order, and merging the
// result again changes nothing.
std::string MergeMimeApps(std::string_view current, std::string_view mime, std::string_view desktop) {
  std::string line = std::string(mime) + "=" + std::string(desktop);
  std::istringstream in{std::string(current)};
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool inDefaults = false, sectionSeen = false, placed = false;
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] == '[') {
      // The section ended without an entry for this type, so the line goes in before the next
      // header.
      if (inDefaults && !placed) out.push_back(line), placed = true;
      inDefaults = l.rfind("[Default Applications]", 0) == 0;
      if (inDefaults) sectionSeen = true;
      out.push_back(l);
      continue;
    }
    // The '=' must follow at once, so a longer type that merely begins with `mime` is kept. The
    // size test comes first to keep the index in range.
    if (inDefaults && l.size() > mime.size() && l.compare(0, mime.size(), mime) == 0 &&
        l[mime.size()] == '=') {
      // Later duplicates fall out here, as `placed` is already set.
      if (!placed) out.push_back(line), placed = true;
      continue;
    }
    out.push_back(l);
  }
  // No header follows the last section, so the check made at each header is repeated at the end of
  // the text.
  if (inDefaults && !placed) out.push_back(line), placed = true;
  // An empty list ends up here and becomes just the header and the line; otherwise a blank line
  // sets the new section apart.
  if (!sectionSeen) {
    if (!out.empty() && !out.back().empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(line);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

int RegisterShellIntegration(const ProgramLocation& program) {
  rivlo::RegistryKey classes(plat::HKEY_CLASSES_ROOT, "");
  classes.Write("rivlo", nullptr, "URL:rivlo Protocol");
  classes.Write("rivlo", "URL Protocol", "");
  classes.Write("rivlo\\shell\\open\\command", nullptr, "\"" + program.path + "\" -rivlourl \"%1\"");
  for (const FileType& t : kFileTypes)
    classes.Write(t.extension, nullptr, plat::Utf8ToGbkLossy(t.description));

  rivlo::RegistryKey tree;
  // The slot must also hold the terminating zero: 259 bytes fit, 260 do not. The path is written
  // all the same, and the log line is the only sign.
  if (program.path.size() >= kInstallFileSlot)
    KindlerLog("program path of %zu bytes is longer than the installation's readers take",
               program.path.size());
  tree.Write("install", "installpath", program.folder);
  tree.Write("install", "installFile", program.path);
  tree.Write("install", "version", "222");
  tree.Write("install", "OEMVersion", "Y");
  tree.Write("coredown", "status", "3");
  RegisterDesktop(program);
  return 1;
}

// Finds the library in the program folder, loads it and calls its DllRegisterServer. Gives 1 only
// when that returns S_OK; `absent` decides whether a missing file is logged, while a failed load
// is logged in either case.
int RegisterComDll(const ProgramLocation& program, std::string_view fileName, WhenAbsent absent) {
  std::string path = program.folder + std::string(fileName);
  std::string native = plat::ResolveModulePath(path);
  if (native.empty() && path.size() >= 3) {
    // The library may lie there under a JPG extension: for seedling.dll, seedling.JPG is looked
    // for and renamed to libseedling.so in the same folder.
    std::string jpg = path.substr(0, path.size() - 3) + "JPG";
    std::string jpgNative;
    bool exists = false;
    if (plat::ToNativePath(jpg, jpgNative) && plat::ResolveNativeCase(jpgNative, jpgNative, &exists) &&
        exists && plat::FileExists(jpg)) {
      // Put it where the module lookup looks for the Windows name: lib<Name>.so.
      std::string stem(fileName.substr(0, fileName.rfind('.')));
      fs::path target = fs::path(jpgNative).parent_path() / ("lib" + stem + ".so");
      std::error_code ec;
      fs::rename(jpgNative, target, ec);  // native path
      if (ec) KindlerLog("cannot rename %s: %s", jpgNative.c_str(), ec.message().c_str());
    }
  }
  // Looked up again, because the rename above may have put the library in place.
  if (plat::ResolveModulePath(path).empty()) {
    if (absent == WhenAbsent::Tell) KindlerLog("%s is not in the program folder", path.c_str());
    return 0;
  }
  plat::HMODULE module = plat::LoadLibrary(path);
  if (!module) {
    KindlerLog("%s not loaded: %s", path.c_str(), plat::GetModuleLoadError().c_str());
    return 0;
  }
  using RegisterFn = plat::HRESULT (*)();
  auto reg = reinterpret_cast<RegisterFn>(plat::GetProcAddress(module, "DllRegisterServer"));
  if (!reg) return 0;  // stays loaded, as a registered library does
  return reg() == plat::S_OK ? 1 : 0;
}

// The results of the library registrations are not used, so one that is absent or fails does not
// hold up the next.
void RegisterInstallation(const ProgramLocation& program) {
  rivlo::RegistryKey machine(plat::HKEY_LOCAL_MACHINE, "");
  machine.Write("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "removeupdate",
                program.folder + "rivloau.exe -deleteinstallfile");
  RegisterShellIntegration(program);
  plat::OSVERSIONINFO version;
  plat::GetVersionEx(version);
  // The browser add-ins come from elsewhere: registered where they were put beside the program,
  // passed over without a word where they were not.
  if (version.dwMajorVersion > 4) RegisterComDll(program, "rivloband.dll", WhenAbsent::StaySilent);
  RegisterComDll(program, "seedling.dll");
  RegisterComDll(program, "rivlocatch.dll", WhenAbsent::StaySilent);
}

}  // namespace kindler
