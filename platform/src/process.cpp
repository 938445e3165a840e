/*
 * Finds, starts and ends processes behind Windows-style calls, with /proc as the source of process
 * data and posix_spawn as the launcher. Queries read /proc anew on each call through ReadProc,
 * which accepts only entries owned by the caller's effective user, so nothing is cached. A start
 * runs from text to process: split the command line, turn the program name into a native file,
 * convert the arguments to UTF-8, then Spawn. ShellExecute sorts its target into URL, program,
 * browser name or document, and passes what is not a program to xdg-open.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/src/cmdline.h"
#include "platform/src/files_internal.h"

extern char** environ;

namespace plat {
namespace {

using internal::SplitArgs;

// A snapshot of one /proc entry, which can be out of date as soon as it is read. An empty path
// means the exe link could not be read, and image then holds the kernel's short name.
struct ProcInfo {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  char state = '?';
  std::string image;  // native (UTF-8) file name of the program image
  std::string path;   // its whole native path, when the process lets it be read
};

bool ReadProc(uint32_t pid, ProcInfo& info) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) return false;
  std::string stat;
  if (!internal::ReadWholeFile(dir + "/stat", stat, 1 << 16)) return false;
  // "pid (comm) S ppid ...": comm may hold blanks and parentheses, so look for the last ')'.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  // State sits two past the ')' and the parent pid four past it. In "12 (a b) S 7" the ')' is at
  // 7, the state at 9 and the parent at 11, so the text must be longer than close + 4.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= stat.size())
    return false;
  info.pid = pid;
  info.state = stat[close + 2];
  info.ppid = static_cast<uint32_t>(strtoul(stat.c_str() + close + 4, nullptr, 10));
  char buf[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::string exe = buf;
    const std::string deleted = " (deleted)";
    // The kernel adds this marker once the running program's file has been unlinked, as happens
    // when it is replaced on disk. Without the cut such a process would match neither by name nor
    // by path.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    info.image = exe.substr(exe.find_last_of('/') + 1);
    info.path = exe;
  } else {
    // For an ordinary process this name is cut by the kernel to 15 characters, so a longer program
    // name does not match in full here.
    info.image = stat.substr(open + 1, close - open - 1);
  }
  return true;
}

// "Nuvel.exe", "nuvel" and "C:\x\NUVEL.EXE" all name the program Nuvel.
std::string ProgramStem(std::string_view name) {
  std::string n = ExtractFileName(name);
  // More than four characters are required, so a file called just ".exe" keeps its name instead of
  // leaving an empty stem.
  if (n.size() > 4 && internal::SameNameNoCase(std::string_view(n).substr(n.size() - 4), ".exe"))
    n.resize(n.size() - 4);
  return n;
}

bool IsExecutableFile(const std::string& native) {
  struct stat st;
  // Folders usually carry the execute bit too, hence the test for a regular file.
  return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(native.c_str(), X_OK) == 0;
}

// The program file a Windows program name stands for (native path, "" when there is none).
std::string FindProgram(std::string_view program) {
  // Candidates are listed in order of preference and the first executable one wins. A name with a
  // folder is tried as given, then without ".exe". A bare name is tried in the program folder,
  // stem first, and after that along PATH, full name first.
  std::string text(program);
  const bool hasFolder = !ExtractFilePath(text).empty();
  std::vector<std::string> candidates;
  if (hasFolder) {
    std::string native;
    if (ResolveNativePath(text, native)) candidates.push_back(native);
    std::string stemmed = ExtractFilePath(text) + ProgramStem(text);
    if (ResolveNativePath(stemmed, native)) candidates.push_back(native);
  } else {
    std::string dir = GetProgramDir();
    std::string native;
    if (ResolveNativePath(dir + ProgramStem(text), native)) candidates.push_back(native);
    if (ResolveNativePath(dir + text, native)) candidates.push_back(native);
    std::string utf8Stem, utf8Name;
    if (GbkToUtf8(ProgramStem(text), utf8Stem) && GbkToUtf8(text, utf8Name)) {
      const char* path = getenv("PATH");
      std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
      std::size_t pos = 0;
      // The <= lets the piece after the last colon take part. "/a::/b" gives "/a", an empty piece
      // that is skipped, and "/b"; pos then becomes 7, past the size of 6, and the loop ends.
      while (pos <= p.size()) {
        std::size_t end = p.find(':', pos);
        if (end == std::string::npos) end = p.size();
        std::string d = p.substr(pos, end - pos);
        if (!d.empty()) {
          candidates.push_back(d + "/" + utf8Name);
          candidates.push_back(d + "/" + utf8Stem);
        }
        pos = end + 1;
      }
    }
  }
  for (const auto& c : candidates)
    if (IsExecutableFile(c)) return c;
  return {};
}

void Reap(pid_t pid) {
  // Each started program gets a waiter, so that it never lingers as a zombie.
  std::thread([pid] {
    int status;
    // A signal can interrupt the wait before the child has ended, so EINTR waits again; other
    // errors end the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Spawns argv (native texts) detached in its own session; returns the pid or 0.
uint32_t Spawn(const std::string& program, const std::vector<std::string>& argv, const std::string& workDir) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv has to stay unchanged until posix_spawn has
  // returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The folder changes in the child alone; the caller's working directory is shared by its threads
  // and stays put.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  sigset_t none, defaults;
  // Blocked and ignored signals survive an exec. An empty mask and default actions keep the child
  // from starting with, say, SIGTERM blocked or SIGPIPE ignored because this process had it so.
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with their flags. The new session detaches the
  // child from the caller's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r = posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    SetLastError(r == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(r));
    // ENOENT can stem from the program or from the change of folder, so the folder is looked at
    // again to tell the two apart.
    if (r == ENOENT && !workDir.empty()) {
      struct stat st;
      if (stat(workDir.c_str(), &st) != 0) SetLastError(ERROR_PATH_NOT_FOUND);
    }
    return 0;
  }
  Reap(pid);
  return static_cast<uint32_t>(pid);
}

bool ToNativeArgs(const std::vector<std::string>& in, std::vector<std::string>& out) {
  out.clear();
  // Stops at the first argument that does not convert; out then holds only those before it and is
  // of use only when the result is true.
  for (const auto& a : in) {
    std::string u;
    if (!GbkToUtf8(a, u)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
    out.push_back(std::move(u));
  }
  return true;
}

bool LooksLikeUrl(std::string_view s) {
  auto colon = s.find("://");
  if (colon != std::string_view::npos && colon > 1) return true;
  return (s.size() > 7 && internal::SameNameNoCase(s.substr(0, 7), "mailto:")) ||
         (s.size() > 4 && internal::SameNameNoCase(s.substr(0, 4), "www."));
}

bool IsBrowserName(std::string_view file) {
  const std::string stem = ProgramStem(file);
  for (const char* b : {"iexplore", "explorer", "firefox", "chrome", "msedge"})
    if (internal::SameNameNoCase(stem, b)) return true;
  return false;
}

intptr_t XdgOpen(const std::string& target) {
  std::string opener = FindProgram("xdg-open");
  if (opener.empty()) return SE_ERR_NOASSOC;
  if (!Spawn(opener, {opener, target}, std::string())) return SE_ERR_NOASSOC;
  // Windows callers take a ShellExecute result above 32 as success, and 42 meets that.
  return 42;
}

}  // namespace

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

BOOL GetVersionEx(OSVERSIONINFO& info) {
  info.dwMajorVersion = 5;
  info.dwMinorVersion = 1;
  info.dwBuildNumber = 2600;
  info.wServicePackMajor = 2;
  return TRUE;
}

namespace {

// Each live process of the calling user, as read from /proc.
template <typename Visit>
void ForEachLiveProcess(Visit visit) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    // Process folders have purely numeric names. For "self" strtoul stops at the first letter,
    // *end is not NUL and the entry is passed over.
    if (!end || *end || pid == 0 || pid > 0xFFFFFFFFul) continue;
    ProcInfo info;
    if (!ReadProc(static_cast<uint32_t>(pid), info) || info.state == 'Z' || info.state == 'X') continue;
    visit(info);
  }
  closedir(d);
}

}  // namespace

std::vector<PROCESSENTRY32> EnumProcesses() {
  std::vector<PROCESSENTRY32> out;
  const DWORD lastError = GetLastError();  // processes that end meanwhile are no failure
  // out lives outside the try block, so an exception ends the walk but the entries gathered so far
  // are still returned.
  try {
    ForEachLiveProcess([&](const ProcInfo& info) {
      PROCESSENTRY32 entry;
      entry.th32ProcessID = info.pid;
      entry.th32ParentProcessID = info.ppid;
      entry.szExeFile = Utf8ToGbkLossy(info.image);
      out.push_back(std::move(entry));
    });
  } catch (...) {
  }
  SetLastError(lastError);
  return out;
}

std::vector<uint32_t> FindProcessesByName(std::string_view imageName) {
  std::vector<uint32_t> out;
  try {
    const std::string want = ProgramStem(imageName);
    for (const auto& p : EnumProcesses())
      if (internal::SameNameNoCase(ProgramStem(p.szExeFile), want) ||
          CompareTextNoCase(ProgramStem(p.szExeFile), want) == 0)
        out.push_back(p.th32ProcessID);
  } catch (...) {
  }
  return out;
}

std::vector<uint32_t> FindProcessesByImagePath(std::string_view imagePath) {
  std::vector<uint32_t> out;
  try {
    std::string native;
    if (!ResolveNativePath(imagePath, native)) return out;
    std::error_code ec;
    // The kernel reports the program with every link resolved.
    const std::string want = std::filesystem::weakly_canonical(native, ec).string();
    if (ec) return out;
    const DWORD lastError = GetLastError();
    ForEachLiveProcess([&](const ProcInfo& info) {
      // This comparison is exact, including case. A process with an unreadable exe link has an
      // empty path and does not match a real one.
      if (info.path == want) out.push_back(info.pid);
    });
    SetLastError(lastError);
  } catch (...) {
  }
  return out;
}

bool IsProcessRunning(uint32_t pid) {
  ProcInfo info;
  return pid != 0 && ReadProc(pid, info) && info.state != 'Z' && info.state != 'X';
}

BOOL TerminateProcess(uint32_t pid, uint32_t) {
  ProcInfo info;
  // kill reads 0 as the caller's own process group and a negative number as another group. A pid
  // above INT_MAX would turn negative in the cast below, so both are refused here.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX) || !ReadProc(pid, info)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A process that has ended but is not reaped yet is gone, as Windows sees it: nothing to end.
  if (info.state == 'Z' || info.state == 'X') {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

std::vector<std::string> CommandLineToArgv(std::string_view commandLine) {
  try {
    return SplitArgs(commandLine, true);
  } catch (...) {
    return {};
  }
}

uint32_t CreateProcess(std::string_view application, std::string_view commandLine,
                       std::string_view currentDirectory) {
  try {
    std::vector<std::string> args = SplitArgs(commandLine, true);
    std::string program(application);
    if (program.empty()) {
      if (args.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      program = args[0];
    }
    // The child expects its own name as the first argument, so the program text fills in when the
    // command line has none.
    if (args.empty()) args.push_back(program);
    std::string path = FindProgram(program);
    if (path.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    std::string dir;
    if (!currentDirectory.empty()) {
      if (!ResolveNativePath(currentDirectory, dir)) return 0;
      struct stat st;
      // Checked ahead of the spawn, so that a missing folder or a plain file is reported as a bad
      // path and no process is started.
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
      }
    }
    std::vector<std::string> nativeArgs;
    if (!ToNativeArgs(args, nativeArgs)) return 0;
    return Spawn(path, nativeArgs, dir);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

intptr_t ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                      std::string_view directory, int) {
  try {
    if (!verb.empty() && !internal::SameNameNoCase(verb, "open")) return SE_ERR_NOASSOC;
    if (file.empty()) return SE_ERR_FNF;
    if (LooksLikeUrl(file)) {
      std::string url;
      if (!GbkToUtf8(file, url)) return SE_ERR_FNF;
      return XdgOpen(url);
    }
    std::string program = FindProgram(file);
    // Reached only if no such executable was found; an installed firefox is started directly
    // further down, with its parameters.
    if (program.empty() && IsBrowserName(file)) {
      // A Windows browser by name: the page goes to the desktop's browser.
      std::vector<std::string> args = SplitArgs(parameters, false);
      // A browser name without a page launches nothing and still counts as success.
      if (args.empty()) return 42;
      std::string target;
      if (!GbkToUtf8(args[0], target)) return SE_ERR_FNF;
      if (!LooksLikeUrl(args[0])) ResolveNativePath(args[0], target);
      return XdgOpen(target);
    }
    if (!program.empty()) {
      std::vector<std::string> args = SplitArgs(parameters, false);
      // The parameters do not include the program, so its file name goes in front as argv[0].
      args.insert(args.begin(), std::string(ExtractFileName(file)));
      std::vector<std::string> nativeArgs;
      if (!ToNativeArgs(args, nativeArgs)) return SE_ERR_FNF;
      std::string dir;
      if (!directory.empty()) {
        if (!ResolveNativePath(directory, dir)) return SE_ERR_PNF;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SE_ERR_PNF;
      }
      if (!Spawn(program, nativeArgs, dir))
        return GetLastError() == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : SE_ERR_FNF;
      return 42;
    }
    // A document or folder: opened by the desktop's handler for it.
    std::string native;
    if (!ResolveNativePath(file, native)) return SE_ERR_FNF;
    struct stat st;
    if (stat(native.c_str(), &st) != 0) return SE_ERR_FNF;
    return XdgOpen(native);
  } catch (...) {
    return SE_ERR_FNF;
  }
}

}  // namespace plat
