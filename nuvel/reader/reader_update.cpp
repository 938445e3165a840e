/*
 * Runs an update in two stages on two threads: one fetches the server's description and raises an
 * atomic flag, and the GUI thread does the rest once it sees that flag. Modules are downloaded one
 * by one into a temporary folder, and the first failure ends the run. The applier's own program is
 * replaced during the loop, while the other files are listed and handed over at the end. Waits on
 * the GUI thread pump messages, so the dialog and its cancel button stay alive.
 */
#include "nuvel/reader/reader_update.h"

#include <thread>

#include "nuvel/reader/download_texts.h"
#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/update_handover.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/message.h"

namespace {

constexpr const char* kNetworkError = "网络故障，无法登录服务器,升级失败";

std::string UpdateFolder(const std::string& programDir) { return programDir + "updFileTmp\\"; }

// Waits for `event` while the GUI thread goes on with its messages.
void PumpUntilSet(const plat::HANDLE& event) {
  // With one handle, the first wait result means the event itself. Any other result leads to
  // pumping and another wait, so messages never end the wait early.
  for (;;) {
    const plat::DWORD r =
        plat::MsgWaitForMultipleObjects(1, &event, FALSE, plat::INFINITE, plat::QS_ALLINPUT);
    if (r == plat::WAIT_OBJECT_0) return;
    ProcessMessages();
  }
}

}  // namespace

TReaderUpdate::TReaderUpdate(Setup setup) : s_(std::move(setup)) {}

// The end time is fixed at the start and the remainder is worked out again after each wake-up. In
// a sleep of 2000, a message after 300 is handled and the next wait lasts at most about 1700.
void TReaderUpdate::PumpingSleep(unsigned ms) {
  const uint64_t end = plat::GetTickCount64() + ms;
  for (uint64_t now = plat::GetTickCount64(); now < end; now = plat::GetTickCount64()) {
    plat::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<plat::DWORD>(end - now),
                                    plat::QS_ALLINPUT);
    ProcessMessages();
  }
}

// The description passes through a temporary file that is deleted whether or not it could be read.
// On failure the flag stays down, and Update then answers NoDescription.
bool TReaderUpdate::GetShakeHandConfigFile(TFastDown& channel, const std::string& url) {
  const std::string folder = UpdateFolder(s_.programDir);
  const std::string target = folder + "verupdtmp.ini";
  if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
  channel.SetDownloadURL(url);
  channel.SetTargetFile(target);
  if (!channel.StartDownload()) {
    Log("GetShakeHandConfigFile : 读取URL 失败!");
    return false;
  }
  const bool read = s_.server->LoadFromFile(target, s_.log);
  plat::DeleteFile(target);
  // Published whole: the GUI thread reads the copy only after this store.
  if (read) shakeHand_.store(true, std::memory_order_release);
  return read;
}

// Returns only when the transfer has ended, yet keeps the GUI thread responsive meanwhile.
bool TReaderUpdate::DownloadModule(TfmMessage& dialog, const std::string& url, const std::string& target) {
  TFastDown& channel = *s_.moduleChannel;
  channel.SetDownloadURL(url);
  channel.SetTargetFile(target);
  const uint64_t started = plat::GetTickCount64();
  const bool english = s_.english;
  channel.SetOnProgress([&dialog, started, english](int percent, int64_t done, int64_t total) {
    dialog.SetProgressMax(total);
    dialog.SetProgress(done);
    const TDowningTexts texts =
        UpdateProgressTexts(english, percent, done, total, plat::GetTickCount64() - started);
    dialog.SetStatus(texts.status);
    dialog.SetSpeed(texts.speed);
  });
  plat::HANDLE done = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  bool ok = false;
  // The download blocks its thread; the notices and the dialog stay on this one.
  std::thread worker([&] {
    ok = channel.StartDownload();
    plat::SetEvent(done);
  });
  // Joining at once would block the GUI thread, and the cancel button could not work. The event
  // comes after the result is stored, so the join that follows is short and the result can then be
  // read.
  PumpUntilSet(done);
  worker.join();
  plat::CloseHandle(done);
  // The callback holds a reference to the dialog, which is a local of Update, so it must not
  // outlive this download.
  channel.SetOnProgress(nullptr);
  // A cancel counts as failure even if the file had just arrived completely.
  return ok && !aborted_;
}

// The mark is set before anything else is tested. A call made before the description has arrived
// uses up the one check, and later calls answer Current.
TReaderUpdate::Result TReaderUpdate::Update(bool ask) {
  if (checked_) return Result::Current;
  checked_ = true;
  if (!ShakeHandDone()) return Result::NoDescription;
  TShakeHandConfig& local = *s_.local;
  if (!MergeServerModules(local, *s_.server, s_.log)) return Result::Current;
  if (ask && s_.ask && !s_.ask()) return Result::PutOff;

  TfmMessage dialog;
  TfmMessageView view(&dialog, s_.english, s_.owner);
  dialog.SetStatus(s_.english ? "Download the File of System..." : "正在下载升级文件..");
  dialog.SetPaper("正在下载升级文件..");
  aborted_ = false;
  dialog.OnCancel = [this] {
    // The flag is raised before the channel is stopped, so the download loop sees the cancel even
    // when it falls between two modules.
    aborted_ = true;
    if (s_.moduleChannel) s_.moduleChannel->AbortDownload();
  };
  dialog.Show();
  if (s_.onDialog) s_.onDialog(dialog);

  const std::string folder = UpdateFolder(s_.programDir);
  std::vector<std::string> list;
  bool error = false;
  for (TModuleEntry& m : local.modules) {
    if (!m.updateNeeded) continue;
    // The name becomes part of a file path and of the address. A refused name is skipped and no
    // longer marked as needed, and the remaining modules go on.
    if (!IsPlainModuleName(m.ModuleName)) {
      Log("update: module name refused: " + plat::GbkToUtf8Lossy(m.ModuleName));
      m.updateNeeded = false;
      continue;
    }
    const std::string url = local.VerURL + "/" + m.ModuleName;
    const std::string target = folder + m.ModuleName;
    if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
    // The abort test comes first, so no further download starts after a cancel.
    if (aborted_ || !DownloadModule(dialog, url, target)) {
      Log("TimeVerUpdTimer : 读取URL[ " + url + "] 失败!");
      dialog.SetStatus(s_.english ? "Network Error" : kNetworkError);
      error = true;
      break;
    }
    // Ordinary modules only join the list here; their files stay in the temporary folder until the
    // applier takes them.
    if (!IsUpdaterModule(m.ModuleName)) {
      m.updateNeeded = false;
      list.push_back(target);
      continue;
    }
    // The applier cannot replace itself: its program is put in place now.
    TUpdaterLink(s_.programDir, &PumpingSleep).StopUpdater();
    if (!ReplaceUpdaterProgram(s_.programDir, target)) {
      Log("update: the applier's program could not be replaced");
      dialog.SetStatus(s_.english ? "Network Error" : kNetworkError);
      error = true;
      break;
    }
    m.updateNeeded = false;
  }
  if (error) {
    // The status still holds the text set where the loop broke off, so it has to be read before
    // the dialog goes away.
    Log("Error Found where download update files:" + dialog.GetStatus());
    dialog.Close();
    return Result::Failed;
  }
  dialog.SetStatus("下载完毕，开始升级!");
  TUpdaterLink link(s_.programDir, &PumpingSleep);
  // The new versions go with the list: the applier records them once the update is in, so an
  // update that fails there is fetched again.
  if (!local.SaveLocal(folder + kPendingVersionsFile))
    Log("update: the new module versions cannot be written");
  // The list must be on disk before the applier is started or told to begin, and without it the
  // applier is not started at all.
  const bool listed = WriteExchangeList(s_.programDir, list);
  const bool running = listed && link.EnsureUpdaterRunning();
  if (running) PumpingSleep(2000);
  if (!running || !link.HandOver()) {
    // Nothing was handed over: recorded as done it would never be applied.
    plat::DeleteFile(s_.programDir + kExchangeListName);
    plat::DeleteFile(folder + kPendingVersionsFile);
    Log("update: the applier did not come up; nothing handed over");
    dialog.Close();
    return Result::NotHandedOver;
  }
  Log("Update program download files success, want to close application");
  // The reader is asked to end only after the handover succeeded; every earlier exit leaves it
  // running.
  if (s_.requestEnd) s_.requestEnd();
  dialog.Close();
  return Result::HandedOver;
}
