#include "perchlight/tray_requests.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "hawser/engine_records.h"
#include "perchlight/download_requests.h"
#include "perchlight/registry_key.h"
#include "perchlight/share_requests.h"
#include "perchlight/tray_module.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace perchlight {
namespace {

std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// The text of a payload: up to its first NUL, never past what was received.
std::string_view PayloadText(const TrayRequestCopy& r) {
  const char* p = reinterpret_cast<const char*>(r.payload.data());
  size_t n = std::min(r.length, r.payload.size());
  const void* nul = std::memchr(p, 0, n);
  return std::string_view(p, nul ? static_cast<const char*>(nul) - p : n);
}

std::string ForLog(std::string_view gbk) { return plat::GbkToUtf8Lossy(gbk); }

std::string PassCommand(const TrayRequestCopy& r, const EngineLink& engine) {
  const uint8_t* rec = r.payload.data();
  uint32_t length = hawser::GetLE32(rec);
  uint32_t category = hawser::GetLE32(rec + 4), command = hawser::GetLE32(rec + 8);
  char line[200];
  if (length < hawser::cmd::kHeaderSize || length > kEngineCommandBlock) {
    snprintf(line, sizeof line, "PassEngineCommand refused: record length %u", length);
    return line;
  }
  std::vector<uint8_t> record(r.payload.begin(), r.payload.begin() + kEngineCommandBlock);
  std::vector<uint8_t> reply;
  int result = engine.Send(record, reply, ReplySizeFor(category, command, rec, length));
  if (category == hawser::CatAddTask) {
    // The reply of an add is a 16-byte added record, not a status: only its number is of use.
    snprintf(line, sizeof line, "PassEngineCommand %u/%u: result %d, task %u", category, command, result,
             hawser::GetLE32(reply.data() + 12));
  } else {
    snprintf(line, sizeof line, "PassEngineCommand %u/%u: result %d", category, command, result);
  }
  return line;
}

std::string Play(const TrayRequestCopy& r, const EngineLink& engine, TrayServices& services) {
  std::string_view text = PayloadText(r);
  bool startPlayer = r.code == PlayLink;
  const char* name = startPlayer ? "PlayLink" : "PlayPageMedia";
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::string(name) + ": no '|', nothing sent";
  std::string_view hash = text.substr(0, bar), file = text.substr(bar + 1);
  std::vector<uint8_t> reply;
  int result = engine.Send(PlayMediaRecord(hash, file, startPlayer), reply, 12);
  if (result != 0) services.ShowBalloon(std::string(file), Gbk("文件正在下载中，不能播放。"), BalloonWarning);
  char line[1400];
  snprintf(line, sizeof line, "%s: CmdPlayMedia hash %.*s name \"%s\" flag %d: result %d", name,
           static_cast<int>(hash.size() < 64 ? hash.size() : 64), hash.data(), ForLog(file).c_str(),
           startPlayer ? 1 : 0, result);
  return line;
}

}  // namespace

SaveChoice TrayServices::AskSavePath(const std::string&, const std::string&, const std::string&) {
  return {};
}
bool TrayServices::AskYesNo(const std::string&, const std::string&) { return false; }
void TrayServices::ShowMessage(const std::string&, const std::string&) {}
bool TrayServices::SetClipboardText(const std::string&) { return false; }
int TrayServices::ShowTaskProgress(uint32_t task) { return SendTrayRequest(std::to_string(task), true); }

std::string TrayServices::DefaultFolder() {
  TrayModule& m = TrayModule::Instance();
  std::lock_guard<std::mutex> g(m.folderLock);
  return m.defaultFolder;
}

void TrayServices::SetDefaultFolder(const std::string& folder) {
  TrayModule& m = TrayModule::Instance();
  std::lock_guard<std::mutex> g(m.folderLock);
  m.defaultFolder = folder;
}

std::string TrayServices::ShareListFile() { return plat::GetProgramDir() + "sharelist.xml"; }

std::string TrayServices::IconProgram() {
  std::string program;
  if (rivlo::RegistryKey(plat::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\")
          .Read("Run", "rivlo", program))
    return program;
  return plat::GetProgramDir() + "Kindler";
}

std::optional<TrayRequestCopy> CopyTrayRequest(uint32_t code, const void* data, size_t length) {
  if (length > kMaxRequestPayload || (length > 0 && !data)) return std::nullopt;
  TrayRequestCopy copy;
  copy.code = code;
  copy.length = length;
  if (code == PassEngineCommand) {
    if (length < hawser::cmd::kHeaderSize || length > kEngineCommandBlock) return std::nullopt;
    copy.payload.assign(kEngineCommandBlock, 0);
  } else {
    copy.payload.assign(length + 1, 0);
  }
  if (length) std::memcpy(copy.payload.data(), data, length);
  return copy;
}

uint32_t TaskNumberOfRequest(const TrayRequestCopy& r) {
  std::string_view text = PayloadText(r);
  uint64_t v = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 0xFFFFFFFFu; ++i, ++digits)
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  return digits && v <= 0xFFFFFFFFu ? static_cast<uint32_t>(v) : 0;
}

std::string ExecuteCopyDataRequest(const TrayRequestCopy& r, const EngineLink& engine,
                                   TrayServices& services) {
  switch (r.code) {
    case PassEngineCommand:
      return PassCommand(r, engine);
    case NoticeShared:
      services.ShowBalloon(std::string(PayloadText(r)), Gbk("共享文件(夹)"), BalloonInformation);
      return "NoticeShared: balloon";
    case NoticeUnshared:
      services.ShowBalloon(std::string(PayloadText(r)), Gbk("取消文件夹共享"), BalloonInformation);
      return "NoticeUnshared: balloon";
    case PlayLink:
    case PlayPageMedia:
      return Play(r, engine, services);
    case ProbeMemory: {
      auto small = std::make_unique<uint8_t[]>(512 * 1024);
      auto large = std::make_unique<uint8_t[]>(2 * 1024 * 1024);
      return small && large ? "ProbeMemory: 512 KiB and 2 MiB taken and freed" : "ProbeMemory failed";
    }
    case ShareFolderFiles:
    case UnshareFolder:
    case ShareFolder:
    case ShareFile:
    case PruneShareList:
    case ShareFileWithLevel:
    case CopyShareLink:
      return ExecuteShareRequest(r.code, PayloadText(r), engine, services);
    case DownloadInfoHash:
    case DownloadUrl:
    case DownloadMetainfo:
      return ExecuteDownloadRequest(r.code, PayloadText(r), engine, services);
    default:
      return "request " + std::to_string(r.code) + ": unknown, nothing done";
  }
}

}  // namespace perchlight
