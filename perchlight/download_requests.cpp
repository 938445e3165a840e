/*
 * Turns a request code and its text payload into an engine download task. ExecuteDownloadRequest
 * picks a handler, which splits and checks the payload, lets SaveAsDialog settle the target path,
 * fills a zeroed record and sends it through AddTask. A new task's number opens the progress
 * dialog, while a refusal shows a balloon unless the engine has told the user already. Nothing is
 * kept here between requests; the default folder lives in the services.
 */
#include "perchlight/download_requests.h"

#include <cctype>
#include <cstdio>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/url_texts.h"
#include "perchlight/share_list.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

// The literals in this code are UTF-8 while the services are handed GBK; ForLog converts the other
// way for the log line.
std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }
std::string ForLog(std::string_view gbk) { return plat::GbkToUtf8Lossy(gbk); }

// Changes only A to Z and keeps the length, so an offset found in the copy fits the original, as
// TransferUrlOf needs.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The cast matters for bytes from 0x80 up: isxdigit is undefined for a negative char.
bool IsHexHash(std::string_view s) {
  if (s.size() != hawser::cmd::kHexHashLen) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<uint8_t>(c))) return false;
  return true;
}

// Offset just behind the last separator, whole characters.
size_t AfterLastSeparator(std::string_view path) {
  size_t after = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    // A GBK trail byte can be 0x5C, the code of '\', so two-byte characters are stepped over
    // whole. "D:\x\a.zip" gives 5, a path without separators 0.
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i])) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    if (path[i] == '\\' || path[i] == '/') after = i + 1;
  }
  return after;
}

// Strictly shorter, so at least one byte of the slot stays behind the text.
bool FitsSlot(std::string_view text) { return text.size() < hawser::cmd::kPathSlot; }

// What an add command came to.
struct Added {
  int result = 0;
  uint32_t task = 0;  // 0 when the engine refused the add or made no task
  bool told = false;  // refused, and the engine has told the user why
  std::string Text() const {
    return "engine result " + std::to_string(result) + ", task " + std::to_string(task) +
           (told ? ", the engine told why" : "");
  }
};

Added AddTask(const EngineLink& engine, const std::vector<uint8_t>& record) {
  std::vector<uint8_t> reply;
  Added a;
  // Send zeroes the reply first, so without an engine both words read as 0: no task, and not told.
  // The told word counts only when there is no task.
  a.result = engine.Send(record, reply, hawser::reply::kAddedSize);
  if (a.result == 0) a.task = hawser::GetLE32(reply.data() + 12);
  a.told = a.task == 0 && hawser::GetLE32(reply.data() + hawser::reply::kAddedTold) != 0;
  return a;
}

std::string DownloadInfoHashRequest(std::string_view text, const EngineLink& engine, TrayServices& services) {
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) {
    services.ShowBalloon("", Gbk("下载异常，文件已经存在"), BalloonWarning);
    return "DownloadInfoHash: no '|'";
  }
  std::string_view hash = text.substr(0, bar), name = text.substr(bar + 1);
  if (!IsHexHash(hash) || !FitsSlot(name)) {
    services.ShowBalloon(std::string(name), Gbk("下载异常，文件已经存在"), BalloonWarning);
    return "DownloadInfoHash: not an info-hash of 40 digits, or the name is too long";
  }
  std::string chosen;
  if (!SaveAsDialog(engine, services, hash, name, chosen))
    return "DownloadInfoHash " + ForLog(name) + ": nothing chosen";
  if (!FitsSlot(chosen)) {
    services.ShowBalloon(std::string(name), Gbk("下载异常，文件已经存在"), BalloonWarning);
    return "DownloadInfoHash: the chosen path is longer than its slot";
  }
  auto r = NewRecord(837, hawser::CatAddTask, 2);
  hawser::PutText(r.data() + hawser::cmd::kHashTarget, hawser::cmd::kPathSlot, chosen);
  hawser::PutText(r.data() + hawser::cmd::kHashHex, hawser::cmd::kHashName - hawser::cmd::kHashHex, hash);
  hawser::PutText(r.data() + hawser::cmd::kHashName, hawser::cmd::kPathSlot, name);
  const Added added = AddTask(engine, r);
  // A refusal the engine has explained itself gets no second balloon.
  if (added.task)
    services.ShowTaskProgress(added.task);
  else if (!added.told)
    services.ShowBalloon(std::string(name), Gbk("下载异常，文件已经存在"), BalloonWarning);
  return "DownloadInfoHash " + ForLog(name) + ": " + added.Text();
}

std::string DownloadUrlRequest(std::string_view text, const EngineLink& engine, TrayServices& services) {
  std::string_view fields[4];
  size_t from = 0;
  // Three bars split off three fields and the rest is the fourth, further bars included:
  // "u|r|c|x|y" ends with the field "x|y".
  for (int i = 0; i < 3; ++i) {
    size_t bar = text.find('|', from);
    if (bar == std::string_view::npos) return "DownloadUrl: fewer than four fields";
    fields[i] = text.substr(from, bar - from);
    from = bar + 1;
  }
  fields[3] = text.substr(from);
  auto failure = [&](const char* why) {
    services.ShowBalloon(std::string(fields[0]), Gbk("出现异常"), BalloonWarning);
    return std::string("DownloadUrl: ") + why;
  };
  std::string decoded = DecodeUrlText(fields[0]);
  // TransferUrlOf returns this text or a piece of it, so the limit holds for url as well.
  if (decoded.size() > kDecodedUrlMax) return failure("the URL is longer than its slot");
  for (int i = 1; i < 4; ++i)
    if (!FitsSlot(fields[i])) return failure("a field is longer than its slot");
  std::string url = TransferUrlOf(decoded);
  std::string chosen;
  if (!SaveAsDialog(engine, services, {}, UrlFileName(url), chosen)) return "DownloadUrl: nothing chosen";
  if (!FitsSlot(chosen)) return failure("the chosen path is longer than its slot");
  auto r = NewRecord(hawser::cmd::kUrlRecordEnd, hawser::CatAddTask, 3);
  hawser::PutText(r.data() + hawser::cmd::kUrl, hawser::cmd::kUrlSize, url);
  hawser::PutText(r.data() + hawser::cmd::kUrlTarget, hawser::cmd::kPathSlot, chosen);
  hawser::PutText(r.data() + hawser::cmd::kUrlReferer, hawser::cmd::kPathSlot, fields[1]);
  if (!fields[2].empty())
    hawser::PutText(r.data() + hawser::cmd::kUrlCookie, hawser::cmd::kPathSlot, fields[2]);
  // The fourth field is sent only if neither it nor the referer field mentions the product's
  // domain; otherwise its slot stays zero.
  if (!MentionsWebDomain(fields[3]) && !MentionsWebDomain(fields[1]))
    hawser::PutText(r.data() + hawser::cmd::kUrlFourth, hawser::cmd::kPathSlot, fields[3]);
  const Added added = AddTask(engine, r);
  // Must come before the test for task 0, which is also true here: failure would add a balloon to
  // what the engine has said.
  if (added.told) return "DownloadUrl " + ForLog(url) + ": " + added.Text();
  if (!added.task) return failure(added.Text().c_str());
  services.ShowTaskProgress(added.task);
  return "DownloadUrl " + ForLog(url) + ": task " + std::to_string(added.task);
}

std::string DownloadMetainfoRequest(std::string_view path, const EngineLink& engine, TrayServices& services) {
  std::string name(path.substr(AfterLastSeparator(path)));
  auto failure = [&](const std::string& why) {
    services.ShowBalloon(std::string(path), Gbk("出现异常"), BalloonWarning);
    return "DownloadMetainfo: " + why;
  };
  if (!FitsSlot(path)) return failure("the path is longer than its slot");
  std::string chosen;
  if (!SaveAsDialog(engine, services, {}, name, chosen)) return "DownloadMetainfo: nothing chosen";
  if (!FitsSlot(chosen)) return failure("the chosen path is longer than its slot");
  // The engine gets the chosen path without its extension: "D:\x\a.torrent" is sent as "D:\x\a".
  std::string target = CutExtension(chosen);
  auto r = NewRecord(536, hawser::CatAddTask, 1);
  hawser::PutText(r.data() + hawser::cmd::kMetaSaveFolder, hawser::cmd::kPathSlot, target);
  hawser::PutText(r.data() + hawser::cmd::kMetaPath, hawser::cmd::kPathSlot, path);
  const Added added = AddTask(engine, r);
  if (added.told) return "DownloadMetainfo " + ForLog(path) + ": " + added.Text();
  if (!added.task) return failure(added.Text());
  services.ShowTaskProgress(added.task);
  return "DownloadMetainfo " + ForLog(path) + " into " + ForLog(target) + ": task " +
         std::to_string(added.task);
}

}  // namespace

std::string DecodeUrlText(std::string_view text) { return hawser::UrlDecodeToAnsi(text); }

std::string TransferUrlOf(std::string_view decoded) {
  std::string lower = Lower(decoded);
  size_t at = lower.find("http://", 1);
  if (at == std::string::npos && lower.rfind("http://", 0) == 0) at = lower.find("ftp://", 1);
  if (at == std::string::npos) return std::string(decoded);
  size_t amp = decoded.find('&', at);
  return std::string(decoded.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
}

std::string UrlFileName(std::string_view url) {
  // "f?id=a.zip" gives "a.zip"; a URL that ends in one of these characters gives an empty name.
  size_t at = url.find_last_of("/&:=?");
  return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
}

std::string SavePatternOf(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name without a dot is taken whole: "setup" gives "*.setup", but "longfilename", with 12
  // characters, gives "*".
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext.size() > 9) return "*";
  return "*." + std::string(ext);
}

std::string OverwriteQuestion(std::string_view path) {
  // Characters, not bytes: a break never splits a two-byte character.
  std::string out;
  size_t position = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    ++position;
    // position counts from 1 and the break goes in before the character, so the first line holds
    // 49 characters and the later full ones 50.
    if (position % 50 == 0) out += '\n';
    size_t width = plat::IsDBCSLeadByte(static_cast<uint8_t>(path[i])) && i + 1 < path.size() ? 2 : 1;
    out.append(path.substr(i, width));
    i += width - 1;
  }
  return out + Gbk(" 已存在,\n要替换它吗？");
}

// Walks back to the nearest '.', '\' or '/' and drops it with everything behind it; a path with
// none of them comes back empty.
std::string CutExtension(std::string_view path) {
  size_t i = path.size();
  while (i > 0) {
    char c = path[i - 1];
    --i;
    if (c == '.' || c == '\\' || c == '/') break;
  }
  return std::string(path.substr(0, i));
}

bool MentionsWebDomain(std::string_view text) {
  std::string host = Lower(hawser::kWebHostName);
  std::string domain = host.rfind("www.", 0) == 0 ? host.substr(4) : host;
  return Lower(text).find(domain) != std::string::npos;
}

bool SaveAsDialog(const EngineLink& engine, TrayServices& services, std::string_view infoHash,
                  std::string_view name, std::string& chosen) {
  std::string folder = services.DefaultFolder();
  if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
  if (!infoHash.empty()) {
    auto r = NewRecord(57, hawser::CatQuery, 5);
    hawser::PutText(r.data() + hawser::cmd::kQueryHash, 41, infoHash);
    std::vector<uint8_t> reply;
    // Result 0 means the engine has this task already. Any other result, kNoEngine included, goes
    // on to the dialog.
    if (engine.Send(r, reply, hawser::status::kSize) == 0) {
      services.ShowBalloon(std::string(name), Gbk("文件已经存在"), BalloonWarning);
      return false;
    }
  }
  std::string pattern = SavePatternOf(name), suggested(name);
  // Only a No to the overwrite question leads to another round; the other paths return.
  for (;;) {
    SaveChoice c = services.AskSavePath(folder, suggested, pattern);
    if (c.kind == SaveChoice::InvalidName) {
      services.ShowBalloon(std::string(name), Gbk("文件名称异常，无法下载"), BalloonInformation);
      return false;
    }
    if (c.kind != SaveChoice::Chosen || c.path.empty()) return false;
    if (plat::FileExists(c.path)) {
      if (!services.AskYesNo(OverwriteQuestion(c.path), Gbk("保存"))) {
        // The dialog stays open with the name it was given.
        size_t after = AfterLastSeparator(c.path);
        folder = c.path.substr(0, after);
        suggested = c.path.substr(after);
        continue;
      }
      plat::DeleteFile(c.path);
    }
    // Reached only once the choice stands, so a cancelled dialog leaves the default folder alone.
    // The stored folder keeps its trailing separator.
    services.SetDefaultFolder(c.path.substr(0, AfterLastSeparator(c.path)));
    chosen = c.path;
    return true;
  }
}

// The handlers have shown the user what concerns them by the time the line is returned. An unknown
// code touches neither engine nor services.
std::string ExecuteDownloadRequest(uint32_t code, std::string_view payload, const EngineLink& engine,
                                   TrayServices& services) {
  switch (code) {
    case DownloadInfoHash:
      return DownloadInfoHashRequest(payload, engine, services);
    case DownloadUrl:
      return DownloadUrlRequest(payload, engine, services);
    case DownloadMetainfo:
      return DownloadMetainfoRequest(payload, engine, services);
    default:
      return "not a download request";
  }
}

}  // namespace perchlight
