#include "nuvel/reader/core_proxy.h"

#include <algorithm>
#include <cstring>

#include "platform/codepage.h"

namespace {

// A zero-terminated text of at most `size` bytes, blanks and control characters trimmed.
std::string TrimmedField(const uint8_t* p, size_t size) {
  size_t n = strnlen(reinterpret_cast<const char*>(p), size);
  size_t b = 0;
  while (b < n && p[b] <= ' ') ++b;
  while (n > b && p[n - 1] <= ' ') --n;
  return plat::GbkToUtf8Lossy(std::string_view(reinterpret_cast<const char*>(p) + b, n - b));
}

}  // namespace

TOemInfo ReadOemRecord(const uint8_t (&record)[kOemRecordBytes]) {
  constexpr size_t kEditionAt = 6, kSiteAt = 160, kTitleAt = 360, kTextBytes = 100;
  TOemInfo info;
  uint32_t edition = 0;
  for (int i = 3; i >= 0; --i) edition = (edition << 8) | record[kEditionAt + i];  // little-endian
  info.edition = static_cast<int32_t>(edition);
  info.siteAddress = TrimmedField(record + kSiteAt, kTextBytes);
  info.productTitle = TrimmedField(record + kTitleAt, kTextBytes);
  return info;
}

TCoreProxy::~TCoreProxy() { Release(); }

bool TCoreProxy::LoadCoreLibrary(const std::string& name) {
  module_ = plat::LoadLibrary(name);
  if (!module_) return false;
  TCoreFunctions f;
  bool all = true;
  auto bind = [&](auto& slot, const char* symbol) {
    void* p = plat::GetProcAddress(module_, symbol);
    if (!p) all = false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  bind(f.Initialize, "Initialize");
  bind(f.FreeSource, "FreeSource");
  bind(f.PaperInitialize, "PaperInitialize");
  bind(f.GetPaperCount, "GetPaperCount");
  bind(f.GetPaperIDByIndex, "GetPaperIDByIndex");
  bind(f.GetPaperIndex, "GetPaperIndex");
  bind(f.GetPaperPartCount, "GetPaperPartCount");
  bind(f.GetPaperPartProperty, "GetPaperPartProperty");
  bind(f.AddPaper, "AddPaper");
  bind(f.AddPart, "AddPart");
  bind(f.GetNextPapersHead, "GetNextPapersHead");
  bind(f.WriteLog, "WriteLog");
  bind(f.TerMinateURLQueneThread, "TerMinateURLQueneThread");
  bind(f.QueryOEMInfo, "QueryOEMInfo");
  if (!all) {
    plat::FreeLibrary(module_);
    module_ = nullptr;
    return false;
  }
  fn_ = f;
  ready_ = true;
  return true;
}

void TCoreProxy::BindFunctions(const TCoreFunctions& functions) {
  fn_ = functions;
  ready_ = true;
}

int TCoreProxy::Initialize(uint64_t mainWnd, int useTcp) {
  return ready_ ? fn_.Initialize(mainWnd, useTcp) : 0;
}
int TCoreProxy::WriteLog(const std::string& text) { return ready_ ? fn_.WriteLog(text.c_str()) : 0; }
int TCoreProxy::GetPaperCount() { return ready_ ? fn_.GetPaperCount() : 0; }
int TCoreProxy::GetPaperIDByIndex(int index) { return ready_ ? fn_.GetPaperIDByIndex(index) : -1; }
int TCoreProxy::GetPaperIndex(int paperId) { return ready_ ? fn_.GetPaperIndex(paperId) : -1; }
int TCoreProxy::GetPaperPartCount(int paperId) { return ready_ ? fn_.GetPaperPartCount(paperId) : -1; }

bool TCoreProxy::GetPaperPartProperty(int paperId, int partId, int propertyId, std::string* out,
                                      bool* filled) {
  if (!ready_) return false;
  char buf[kCoreTextBytes + 1] = {};
  unsigned len = kCoreTextBytes;
  if (!fn_.GetPaperPartProperty(paperId, partId, propertyId, buf, &len)) return false;
  size_t n = strnlen(buf, kCoreTextBytes);
  out->assign(buf, n);
  // A text that filled the whole buffer may have been cut.
  if (filled) *filled = n >= kCoreTextBytes - 1;
  return true;
}

int TCoreProxy::AddPaper(int paperId, const std::string& name, const std::string& date, char type,
                         int order) {
  return ready_ ? fn_.AddPaper(paperId, name.c_str(), date.c_str(), type, order) : 0;
}

int TCoreProxy::AddPart(int paperId, int partId, const std::string& date, int state,
                        const std::string& file) {
  return ready_ ? fn_.AddPart(paperId, partId, date.c_str(), state, file.c_str()) : 0;
}

int TCoreProxy::PaperInitialize() {
  uint32_t zero = 0;
  return ready_ ? fn_.PaperInitialize(&zero, 4) : 0;
}

int TCoreProxy::GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, std::string* file,
                                  std::string* url) {
  if (!ready_) return 0;
  char f[kCoreTextBytes + 1] = {}, u[1024 + 1] = {};
  int r = fn_.GetNextPapersHead(paperId, outPaperId, outPartId, f, u, 0);
  file->assign(f, strnlen(f, kCoreTextBytes));
  url->assign(u, strnlen(u, 1024));
  return r;
}

void TCoreProxy::TerMinateURLQueneThread() {
  if (ready_) fn_.TerMinateURLQueneThread();
}

bool TCoreProxy::QueryOEMInfo(TOemInfo* out) {
  if (!ready_) return false;
  uint8_t record[kOemRecordBytes] = {};
  fn_.QueryOEMInfo(record);
  *out = ReadOemRecord(record);
  return true;
}

void TCoreProxy::Release() {
  if (ready_) fn_.FreeSource();
  ready_ = false;
  fn_ = TCoreFunctions{};
  if (module_) plat::FreeLibrary(module_);
  module_ = nullptr;
}

void TCoreProxy::AddHandler(TAbsPlamFormHandler* handler) { handlers_.push_back(handler); }

void TCoreProxy::RemoveHandler(TAbsPlamFormHandler* handler) {
  auto it = std::find(handlers_.begin(), handlers_.end(), handler);
  if (it != handlers_.end()) handlers_.erase(it);
}

void TCoreProxy::DispatchPlatformEvent(int eventCode, intptr_t data) {
  const std::vector<TAbsPlamFormHandler*> snapshot = handlers_;
  for (TAbsPlamFormHandler* h : snapshot) {
    if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) continue;
    h->OnPlatformEvent(eventCode, data);
  }
}

namespace {
TCoreProxy* gCoreProxy = nullptr;
}

TCoreProxy* CoreProxy() { return gCoreProxy; }
void SetCoreProxy(TCoreProxy* proxy) { gCoreProxy = proxy; }

TAbsPlamFormHandler::TAbsPlamFormHandler() : registeredWith_(gCoreProxy) {
  if (registeredWith_) registeredWith_->AddHandler(this);
}

TAbsPlamFormHandler::~TAbsPlamFormHandler() {
  // The bridge may have gone first at shutdown.
  if (registeredWith_ && registeredWith_ == gCoreProxy) registeredWith_->RemoveHandler(this);
}

void TAbsPlamFormHandler::OnPlatformEvent(int, intptr_t) {}
