/*
 * Carries out share commands given by code and returns a line of text on the outcome. A command
 * may change the share list, send or post records to the engine through EngineLink, and write or
 * remove a Desktop.ini marker in the folder. Paths stay GBK in records and in the list, take their
 * native form for file calls and become UTF-8 for the log. ReshareAll goes through the saved list
 * and posts its entries to the engine again.
 */
#include "perchlight/share_requests.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/share_rule.h"
#include "perchlight/share_list.h"
#include "perchlight/tray_log.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }
std::string ForLog(std::string_view gbk) { return plat::GbkToUtf8Lossy(gbk); }

char SeparatorOf(std::string_view path) { return !path.empty() && path[0] == '/' ? '/' : '\\'; }

// `native` and `shown` go down together, one for file calls, one for the engine's texts. When a
// subfolder reaches the limit, its callers find `out` full at their next entry and stop too. Links
// are neither listed nor followed, and depth has no limit of its own, unlike in CountFiles.
void Walk(const std::string& native, const std::string& shown, char sep, std::vector<std::string>& out,
          bool& cut) {
  DIR* dir = opendir(native.c_str());  // native path
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() >= kMostFilesWalked) {
      cut = true;
      break;
    }
    std::string child = native + "/" + name, gbkName;
    if (!plat::FromNativePath(name, gbkName)) continue;  // a name the engine's texts cannot hold
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) continue;  // native path
    if (S_ISREG(st.st_mode))
      out.push_back(shown + sep + gbkName);
    else if (S_ISDIR(st.st_mode))
      Walk(child, shown + sep + gbkName, sep, out, cut);
  }
  closedir(dir);
}

// "D:\a\b.txt" moves `after` to 3, then to 5, which leaves "b.txt"; a path that ends in a
// separator gives an empty name.
std::string LastComponent(std::string_view path) {
  size_t after = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i])) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    if (path[i] == '\\' || path[i] == '/') after = i + 1;
  }
  return std::string(path.substr(after));
}

// The list, with a warning balloon when it had to be put aside.
ShareList OpenShareList(TrayServices& services) {
  // The callback holds a reference to `services`, so the list must not outlive it. It runs inside
  // the list operation that meets the unreadable file.
  return ShareList(services.ShareListFile(), [&services](const std::string& aside) {
    std::string gbk;
    plat::FromNativePath(aside, gbk);
    services.ShowBalloon(gbk, Gbk("共享列表无法读取，已另存"), BalloonWarning);
  });
}

int PostShare(const EngineLink& engine, std::string_view path, uint32_t level) {
  return engine.Post(SharePathRecord(path, level));
}

std::string MarkerNative(std::string_view folder) {
  std::string native;
  if (!plat::ResolveNativePath(WithoutSeparator(folder), native)) return {};
  return native + "/Desktop.ini";
}

// A file that cannot be opened reads as empty, which neither marker function takes for a marker of
// its own.
std::string ReadAll(const std::string& native) {
  std::ifstream in(native, std::ios::binary);  // native path
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ShareFolderFilesRequest(std::string_view path, const EngineLink& engine) {
  std::string folder = WithoutSeparator(path);
  std::vector<std::string> files = CollectFiles(folder);
  size_t records = 0;
  for (size_t from = 0; from < files.size(); from += kFileListSlots, ++records) {
    std::vector<uint8_t> reply;
    engine.Send(FileListRecord(files, from), reply, 12);
  }
  // The list record is carried out by nothing; each file goes by itself.
  int failed = 0;
  // The comparison is made before the addition, so a refusal adds 1 whatever its code.
  for (const std::string& f : files) failed += PostShare(engine, f, 0) != 0;
  char line[160];
  snprintf(line, sizeof line, "ShareFolderFiles: %zu files, %zu list records, %d shares refused",
           files.size(), records, failed);
  return line;
}

// Why the engine will never share the file at `path`, as the user reads it; null when it will.
const char* NeverSharedReason(std::string_view path) {
  if (plat::DirectoryExists(path)) return nullptr;  // its files are shared one by one
  const int64_t length = plat::GetFileSize(path);
  // Tested before the cast to unsigned below, which would turn a negative length into a huge one.
  if (length < 0) return "文件不存在，无法共享";
  switch (hawser::WhyNeverShared(LastComponent(path), uint64_t(length))) {
    case hawser::ShareRefusal::None:
      return nullptr;
    case hawser::ShareRefusal::TooShort:
      return "文件小于64KB，不能共享";
    case hawser::ShareRefusal::TooLong:
      return "文件大于4GB，不能共享";
    case hawser::ShareRefusal::NoExtension:
    case hawser::ShareRefusal::SkippedExtension:
      break;
  }
  return "这类文件不能共享";
}

// The engine is asked for the file's task first. With task number 0 the user either hears why the
// file will never be shared, or the file is posted for sharing and the user is told to try again.
// Otherwise the link is made from the length and hash in the reply.
std::string CopyShareLinkRequest(std::string_view path, const EngineLink& engine, TrayServices& services) {
  std::string name = LastComponent(path);
  auto query = NewRecord(276, hawser::CatQuery, 4);
  hawser::PutText(query.data() + hawser::cmd::kQueryPath, hawser::cmd::kPathSlot, path);
  std::vector<uint8_t> reply;
  int result = engine.Send(query, reply, hawser::status::kSize);
  if (result != 0) return "CopyShareLink: query result " + std::to_string(result);
  if (hawser::GetLE32(reply.data() + hawser::status::kTaskNumber) == 0) {
    // "Try again later" would be false for a file the engine will never share: the user hears why.
    if (const char* why = NeverSharedReason(path)) {
      services.ShowBalloon(name, Gbk(why), BalloonWarning);
      return std::string("CopyShareLink: never shared: ") + why;
    }
    services.ShowBalloon(name, Gbk("正在共享文件，请稍后再试"), BalloonInformation);
    PostShare(engine, path, 0);
    return "CopyShareLink: not shared yet, shared now";
  }
  std::string text =
      ShareLinkText(name, hawser::GetLE32(reply.data() + hawser::status::kTotalLength),
                    hawser::GetText(reply.data() + hawser::status::kInfoHash, hawser::status::kInfoHashSize));
  // The message says that the text was copied, so it must wait until the clipboard has taken it.
  if (!services.SetClipboardText(text)) return "CopyShareLink: the clipboard cannot be had";
  services.ShowMessage(Gbk("已经将内容复制到剪贴板,你可以使用Ctrl+V将内容转贴到QQ/MSN/Email/BBS中!"),
                       "Rivlo");
  return "CopyShareLink: " + ForLog(text);
}

}  // namespace

// The folder is expected without a separator at its end, as Walk puts one before each name. The
// paths begin with the folder as it was spelled and come in the order readdir gives them.
std::vector<std::string> CollectFiles(std::string_view folder) {
  std::vector<std::string> out;
  std::string native;
  if (!plat::ResolveNativePath(folder, native)) return out;
  bool cut = false;
  Walk(native, std::string(folder), SeparatorOf(folder), out, cut);
  if (cut) TrayLog("%s holds more than %zu files; the rest is not shared", native.c_str(), kMostFilesWalked);
  return out;
}

std::vector<uint8_t> FileListRecord(const std::vector<std::string>& paths, size_t from) {
  auto r = NewRecord(kFileListRecordSize, hawser::CatShare, 1);
  // Testing `from` first keeps the unsigned subtraction from wrapping; from the end of the list
  // on, the record holds 0 paths.
  size_t n = from < paths.size() ? std::min(kFileListSlots, paths.size() - from) : 0;
  hawser::PutLE32(r.data() + 16, static_cast<uint32_t>(n));
  hawser::PutLE32(r.data() + 20, static_cast<uint32_t>(kFileListSlotSize));
  for (size_t i = 0; i < n; ++i)
    hawser::PutText(r.data() + 24 + i * kFileListSlotSize, kFileListSlotSize, paths[from + i]);
  return r;
}

// Works byte by byte, so a GBK character is encoded as two units, though a trail byte that is a
// letter stays plain. "a&b c.txt" becomes "a%26b%20c.txt", which keeps the '&' from ending the
// name's parameter.
std::string EncodeLinkName(std::string_view name) {
  static const char kSafe[] = "!$'()*+,-._";
  std::string out;
  for (char c : name) {
    auto b = static_cast<uint8_t>(c);
    // strchr also finds the closing NUL of `kSafe`, hence the separate test for 0.
    bool safe = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                (b != 0 && std::strchr(kSafe, c) != nullptr);
    if (safe) {
      out += c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string ShareLinkText(std::string_view name, uint32_t length, std::string_view infoHash) {
  return std::string(name) + "\r\nhttp://" + hawser::kWebHostName + "/go?n=" + EncodeLinkName(name) +
         "&s=" + std::to_string(length) + "&h=" + std::string(infoHash) + "&t=8";
}

// RemoveShareMarker compares a whole file with this text, so after a change here it leaves markers
// already on disk where they are.
std::string DesktopIniText(std::string_view iconProgram) {
  return "[.ShellClassInfo]\r\nIconFile=" + std::string(iconProgram) +
         "\r\nIconIndex=2\r\nConfirmFileOp=0\r\nNoSharing=1\r\nInfoTip=" + Gbk("Rivlo共享文件夹。");
}

bool WriteShareMarker(std::string_view folder, std::string_view iconProgram) {
  std::string native = MarkerNative(folder);
  if (native.empty()) return false;
  struct stat st {};
  // A file with this InfoTip is an earlier marker and is written anew, which also brings its icon
  // program up to date.
  if (lstat(native.c_str(), &st) == 0 &&  // native path
      ReadAll(native).find("InfoTip=" + Gbk("Rivlo共享文件夹。")) == std::string::npos)
    return false;                                                 // the user's own
  std::ofstream out(native, std::ios::binary | std::ios::trunc);  // native path
  out << DesktopIniText(iconProgram);
  return static_cast<bool>(out.flush());
}

bool RemoveShareMarker(std::string_view folder, std::string_view iconProgram) {
  std::string native = MarkerNative(folder);
  // A marker that was edited, or written for another icon program, differs from the text and
  // stays.
  if (native.empty() || ReadAll(native) != DesktopIniText(iconProgram)) return false;
  return std::remove(native.c_str()) == 0;  // native path
}

std::string ExecuteShareRequest(uint32_t code, std::string_view path, const EngineLink& engine,
                                TrayServices& services) {
  ShareList list = OpenShareList(services);
  std::string shown = ForLog(path);
  switch (code) {
    case ShareFolderFiles:
      return ShareFolderFilesRequest(path, engine);
    case UnshareFolder: {
      // The three steps run whatever the one before gave: a folder missing from the list is still
      // withdrawn from the engine.
      int edited = list.UnshareFolder(path);
      auto r = NewRecord(280, hawser::CatControlTask, 4);
      hawser::PutText(r.data() + hawser::cmd::kSharePath, hawser::cmd::kPathSlot, path);
      std::vector<uint8_t> reply;
      int result = engine.Send(r, reply, 12);
      bool removed = RemoveShareMarker(path, services.IconProgram());
      return "UnshareFolder " + shown + ": list " + std::to_string(edited) + ", engine " +
             std::to_string(result) + (removed ? ", marker removed" : "");
    }
    case ShareFolder: {
      // The list makes this test too, but its result does not stop the two steps after it, so the
      // refusal has to come first.
      if (IsSystemFolder(WithSeparator(path))) return "ShareFolder " + shown + ": a system folder, refused";
      int edited = list.ShareFolder(path);
      int result = PostShare(engine, path, 0);
      bool marked = WriteShareMarker(path, services.IconProgram());
      return "ShareFolder " + shown + ": list " + std::to_string(edited) + ", engine " +
             std::to_string(result) + (marked ? ", marked" : "");
    }
    case ShareFile:
    case ShareFileWithLevel: {
      int edited = list.ShareFile(path, code == ShareFileWithLevel);
      // A file inside a shared folder ends here as well, since the list answers 1 for it.
      if (edited != 0) return "ShareFile " + shown + ": not listed, nothing sent";
      return "ShareFile " + shown + ": engine " + std::to_string(PostShare(engine, path, 0));
    }
    case PruneShareList:
      return "PruneShareList: " + std::to_string(list.Prune());
    case CopyShareLink:
      return CopyShareLinkRequest(path, engine, services);
    default:
      return "not a share request";
  }
}

// Posts the default folder first, then the entries in list order. Refusals are not counted; the
// result is 0 in each case.
int ReshareAll(const EngineLink& engine, TrayServices& services) {
  std::string folder = services.DefaultFolder();
  if (folder.size() > 3 && !IsSystemFolder(folder)) PostShare(engine, folder, 0);
  ShareList list = OpenShareList(services);
  for (const ShareEntry& e : list.Entries()) {
    // "D:\" has 3 bytes and is passed over, "D:\a\" has 5 and is posted. System folders are tested
    // again because the list is a plain file that others can change.
    if (e.dir.size() <= 4 || IsSystemFolder(e.dir)) continue;
    // A file is listed with a separator behind it, which no file matches.
    PostShare(engine, e.folder ? e.dir : WithoutSeparator(e.dir), static_cast<uint32_t>(e.level));
  }
  return 0;
}

}  // namespace perchlight
