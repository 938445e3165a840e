/*
 * Binds the upload library's functions at run time and turns its notices into state changes of the
 * current publish. InitUploader gives the library the sink's window; from there each upload notice
 * reaches OnNotice, which decodes it, applies it to the publish and forwards it to the watching
 * window. Between notices, tracks_ remembers cancellations and failures by task id, which is how
 * OnNotice knows that a task is over and can be deleted.
 */
#include "nuvel/publishing/uploader.h"

#include "nuvel/publishing/content_publish.h"

namespace publishing {

namespace {
// The uploader starts a failed task twice more; the third failure is its last.
constexpr int kRunsPerTask = 3;
}  // namespace

THoistwayLibrary::THoistwayLibrary(const std::string& name) {
  module_ = plat::LoadLibrary(name);
  if (!module_) return;
  auto bind = [this](auto& slot, const char* proc) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(plat::GetProcAddress(module_, proc));
    return slot != nullptr;
  };
  // The chain stops at the first function that is missing, so delete_, bound last, is set only
  // when all the others are.
  const bool all = bind(init_, "InitUploader") && bind(uninit_, "UnInitUploader") &&
                   bind(add_, "AddUploadTask") && bind(cancel_, "CancelTask") && bind(delete_, "DeleteTask");
  if (!all) {
    // A partial binding is given up whole. The slots are cleared because they would otherwise
    // point into an unloaded module; once null, they make the calls return 0.
    init_ = nullptr, uninit_ = nullptr, add_ = nullptr, cancel_ = nullptr, delete_ = nullptr;
    plat::FreeLibrary(module_);
    module_ = nullptr;
  }
}

THoistwayLibrary::~THoistwayLibrary() {
  if (module_) plat::FreeLibrary(module_);
}

// The low byte of w is the state and the 16 bits from bit 16 are the task: 0x00050002 is task 5
// running, with the percentage in l. States other than 2 and 5 leave value at 0.
TUploadNotice TUploadNotice::Decode(plat::WPARAM w, plat::LPARAM l) {
  TUploadNotice n;
  n.state = static_cast<uint8_t>(w & 0xFF);
  n.task = static_cast<int32_t>((w >> 16) & 0xFFFF);
  if (n.state == 2)
    n.value = l;
  else if (n.state == 5)
    n.value = l & 0xFF;
  return n;
}

std::optional<std::string> UploadErrorText(uint8_t code) {
  // The top bit is masked off, so 0x85 gives the text of code 5.
  switch (code & 0x7F) {
    case 0:
      return "URL地址不正确";
    case 1:
      return "打开本地文件失败";
    case 2:
      return "初始化Internet连接失败";
    case 3:
    case 4:
      return "连接服务器失败";
    case 5:
      return "向服务器发送上传请求失败";
    case 6:
      return "读取本地文件失败";
    case 7:
      return "发送文件到服务器时失败";
    case 8:
      return "收到服务器的应答失败";
    case 9:
      return "服务器拒绝上传文件";
    case 10:
      return "上传文件权限验证失败";
    default:
      return std::nullopt;
  }
}

TUploader::TUploader(TUploaderLibrary& library)
    : library_(library),
      sink_([this](plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
        if (msg != UploadProgressMessage) return std::nullopt;
        return OnNotice(w, l);
      }) {}

TUploader::~TUploader() = default;

bool TUploader::InitUploader() {
  FNotifyWnd = plat::HWND();
  return library_.InitUploader(sink_.Window()) != 0;
}

bool TUploader::UnInitUploader() {
  // The records go even when the library then reports a failure.
  tracks_.clear();
  return library_.UnInitUploader() != 0;
}

int TUploader::AddUploadTask(const std::string& localGbk, const std::string& urlGbk,
                             const std::string& userGbk, const std::string& passwordGbk) {
  const int id =
      library_.AddUploadTask(localGbk.c_str(), urlGbk.c_str(), userGbk.c_str(), passwordGbk.c_str());
  // Only a positive id is a task. Assigning a new Track also resets the failure count if the
  // library hands out an id again.
  if (id > 0) tracks_[id] = Track{};
  return id;
}

bool TUploader::CancelTask(int id) {
  // Marked before the library is called, so an idle notice arriving during the call already counts
  // as the end.
  if (auto it = tracks_.find(id); it != tracks_.end()) it->second.cancelled = true;
  return library_.CancelTask(id) != 0;
}

bool TUploader::DeleteTask(int id) {
  const bool deleted = library_.DeleteTask(id) != 0;
  // If the library keeps the task, its record stays for the notices still to come.
  if (deleted) tracks_.erase(id);
  return deleted;
}

plat::LRESULT TUploader::OnNotice(plat::WPARAM w, plat::LPARAM l) {
  const TUploadNotice n = TUploadNotice::Decode(w, l);
  // A task added past the wrapper is followed for this notice only.
  Track stray;
  const auto known = tracks_.find(n.task);
  Track& track = known != tracks_.end() ? known->second : stray;
  // Settled before the publish and the window are called, because a handler there may delete the
  // task and with it the record that track refers to.
  bool final = false;
  switch (n.state) {
    case 3:
      track.cancelled = true;
      break;
    case 0:
      // Idle ends a task only after a cancellation; otherwise it may still run.
      final = track.cancelled;
      break;
    case 4:
      final = true;
      break;
    case 5:
      // Failures 1 and 2 leave the task alive, and the third makes it final.
      final = ++track.failures >= kRunsPerTask;
      break;
    default:
      break;
  }
  // The publish follows every notice, with or without a window watching.
  lastPrevious_.reset();
  if (CurrentPublish) {
    if (TContentPublish* publish = CurrentPublish()) {
      uint8_t previous = 0;
      if (publish->ApplyUploadNotice(n.task, n.state, previous)) lastPrevious_ = previous;
    }
  }
  // Set before the forwarding, since the window reads LastFinal and LastPrevious while it handles
  // the message.
  lastFinal_ = final;
  if (plat::IsWindow(FNotifyWnd)) plat::SendMessage(FNotifyWnd, UploadProgressMessage, w, l);
  if (final) {
    // SendMessage has returned, so the window is finished with the notice. Erasing by id is
    // harmless if a handler has already removed the record, whereas the iterator known could be
    // stale by now.
    tracks_.erase(n.task);
    library_.DeleteTask(n.task);
  }
  return 0;
}

}  // namespace publishing
