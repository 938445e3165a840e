/*
 * Connects the reader to a core library loaded at run time. LoadCoreLibrary resolves the library's
 * exports into the table fn_, and the wrappers call through that table, turning C buffers into
 * strings and answering with a failure value when an entry is absent. In the other direction
 * DispatchPlatformEvent passes events to the registered handlers. A handler registers itself on
 * construction with the proxy set by SetCoreProxy, so that call has to come before any handler is
 * built. Some wrappers also require ready_, others just their own entry, and those keep working
 * after a partial load.
 */
#include "nuvel/reader/core_proxy.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.h"

namespace {

// A zero-terminated text of at most `size` bytes, blanks and control characters trimmed.
std::string TrimmedField(const uint8_t* p, size_t size) {
  // The field need not be terminated: strnlen stops at its end.
  size_t n = strnlen(reinterpret_cast<const char*>(p), size);
  // The bytes are unsigned, so the lead bytes of GBK characters compare above the blank and
  // survive the trimming. A field of blanks alone ends with b equal to n and gives an empty text.
  size_t b = 0;
  while (b < n && p[b] <= ' ') ++b;
  while (n > b && p[n - 1] <= ' ') --n;
  return plat::GbkToUtf8Lossy(std::string_view(reinterpret_cast<const char*>(p) + b, n - b));
}

}  // namespace

// Reads fixed offsets, so the record must hold at least 360 + 100 bytes. The number starts at the
// unaligned offset 6 and is put together byte by byte from the highest down: bytes 02 01 00 00
// give 0x0102, which is 258.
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

// Release covers only the core module. The video share and the advert module have their own
// lifetimes and are ended here separately.
TCoreProxy::~TCoreProxy() {
  Release();
  if (shareRunning_) TerminateVideoShare();
  if (adverModule_) plat::FreeLibrary(adverModule_);
}

// Unloads the earlier library first, so a failed load leaves an empty table and not the old one. A
// false result can also mean that the library is loaded but lacks a required entry; the module and
// the entries found are then kept until Release.
bool TCoreProxy::LoadCoreLibrary(const std::string& name) {
  Release();
  module_ = plat::LoadLibrary(name);
  if (!module_) return false;
  TCoreFunctions f;
  bool all = true;
  // Binds one name; false when it is missing and counts towards ready.
  auto bind = [&](auto& slot, const char* symbol, bool required = true) {
    void* p = plat::GetProcAddress(module_, symbol);
    // The slot's own type supplies the function signature. Nothing checks it against the export,
    // so the declarations in TCoreFunctions have to match the library.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    if (!p && required) all = false;
    return p != nullptr;
  };
  // The first group ends the binding at its first miss; the bridge then stays not ready, and
  // what was bound so far serves the wrappers that test their own entry point.
  bool first =
      bind(f.Initialize, "Initialize") && (bind(f.PaperInitialize, "PaperInitialize", false), true) &&
      bind(f.FreeSource, "FreeSource") && bind(f.GetPaperCount, "GetPaperCount") &&
      bind(f.FInSertToTop, "FInSertToTop") && bind(f.GetPaperName, "GetPaperName") &&
      bind(f.GetDownFile, "GetDownFile") && bind(f.ReqPaperDetail, "ReqPaperDetail") &&
      bind(f.GetNextPart, "GetNextPart") && (bind(f.GetNextPapersHead, "GetNextPapersHead", false), true) &&
      bind(f.Login, "Login") && bind(f.Logout, "Logout");
  // The chain above stops early: without GetPaperCount, for example, everything from FInSertToTop
  // to Logout stays null. PaperInitialize and GetNextPapersHead are optional there, and the comma
  // with true keeps their absence from breaking the chain.
  if (first) {
    // From here on a miss no longer stops the binding. A required entry that is absent makes the
    // bridge not ready, but the ones after it are still bound.
    bind(f.AddPaper, "AddPaper");
    bind(f.AddPart, "AddPart");
    bind(f.SetSort, "SetSort");
    bind(f.SetPartState, "SetPartState");
    bind(f.GetCetChangeFileName, "GetCetChangeFileName");
    bind(f.SafeClearDownQuene, "SafeClearDownQuene");
    bind(f.GetPrePaperID, "GetPrePaperID");
    bind(f.GetPrePartID, "GetPrePartID");
    bind(f.GetPaperIDByIndex, "GetPaperIDByIndex");
    bind(f.GetPaperAndPartIDByIndex, "GetPaperAndPartIDByIndex");
    bind(f.GetPartIDByIndex, "GetPartIDByIndex");
    bind(f.GetPaperPartCount, "GetPaperPartCount");
    bind(f.GetPaperPartIndex, "GetPaperPartIndex");
    bind(f.GetPaperIndex, "GetPaperIndex");
    bind(f.IsURLQueneEmpty, "IsURLQueneEmpty");
    bind(f.GetPaperHeadPartCount, "GetPaperHeadPartCount");
    bind(f.LoadFromFtpURL, "LoadFromFtpURL");
    bind(f.GetMacAddr, "GetMacAddr");
    bind(f.WriteLog, "WriteLog");
    bind(f.TerMinateURLQueneThread, "TerMinateURLQueneThread");
    bind(f.RegReaderInfo, "RegReaderInfo");
    bind(f.SendIMText, "SendIMText");
    bind(f.GetPaperProperty, "GetPaperProperty");
    bind(f.GetHistoryPaperList, "GetHistoryPaperList");
    bind(f.GetHistoryPaperInfo, "GetHistoryPaperInfo");
    bind(f.GetPaperCountByType, "GetPaperCountByType");
    bind(f.GetPartState, "GetPartState");
    bind(f.GetPaperPartProperty, "GetPaperPartProperty");
    bind(f.ReqHisPaperDetail, "ReqHisPaperDetail");
    bind(f.Encrypt, "Encrypt");
    bind(f.Decrypt, "Decrypt");
    // The entries marked false may be absent from a library that still counts as ready, so their
    // wrappers have to test the pointer on each call.
    bind(f.UserCheckExistent, "UserCheckExistent", false);
    bind(f.Regisiter, "Regisiter", false);
    bind(f.QueryUserInfo, "QueryUserInfo", false);
    bind(f.UpdateUserInfo, "UpdateUserInfo", false);
    bind(f.QueryFriendCount, "QueryFriendCount", false);
    bind(f.QueryFriendBasicInfoByIndex, "QueryFriendBasicInfoByIndex", false);
    bind(f.QueryFriendBasicInfoByName, "QueryFriendBasicInfoByName", false);
    bind(f.ModifyFriendShip, "ModifyFriendShip", false);
    bind(f.ModifyFriendShipRespnose, "ModifyFriendShipRespnose", false);
    bind(f.ModifyUserPresent, "ModifyUserPresent", false);
    bind(f.UpdateUserPassword, "UpdateUserPassword", false);
    bind(f.UpdatePasswordProtect, "UpdatePasswordProtect", false);
    bind(f.ResetUserPassword, "ResetUserPassword", false);
    bind(f.CancelAllSyncPendingRequest, "CancelAllSyncPendingRequest", false);
    bind(f.QueryOEMInfo, "QueryOEMInfo", false);
  }
  // Stored even when the bridge is not ready, which is what lets the wrappers that skip ready_ use
  // the entries that were found.
  fn_ = f;
  ready_ = first && all;
  return ready_;
}

// Reports a missing entry through the library's own log, so nothing is written when WriteLog
// itself is unbound, as after Release.
bool TCoreProxy::Bound(const void* entry, const char* name) {
  if (entry) return true;
  if (fn_.WriteLog) fn_.WriteLog((std::string("core library lacks ") + name + "\n").c_str());
  return false;
}

// Installs a ready-made table without loading a module. It marks the bridge ready even if some
// pointers are null, which is one reason why the wrappers test ready_ and the pointer together.
void TCoreProxy::BindFunctions(const TCoreFunctions& functions) {
  fn_ = functions;
  ready_ = true;
}

// Reduces the library's answer to 1 or 0: zero and negative results both count as failure. It does
// not ask for ready_, so it also runs after a partial load.
int TCoreProxy::Initialize(uint64_t mainWnd, int useTcp) {
  return Bound(reinterpret_cast<void*>(fn_.Initialize), "Initialize") &&
         fn_.Initialize(plat::HWND(mainWnd), useTcp) > 0;
}
int TCoreProxy::WriteLog(const std::string& text) {
  return ready_ && fn_.WriteLog ? fn_.WriteLog(text.c_str()) : 0;
}
int TCoreProxy::GetPaperCount() { return ready_ && fn_.GetPaperCount ? fn_.GetPaperCount() : 0; }
// Answers -1 without a library, which keeps that case apart from a valid 0. The index and part
// count wrappers do the same.
int TCoreProxy::GetPaperIDByIndex(int index) {
  return ready_ && fn_.GetPaperIDByIndex ? fn_.GetPaperIDByIndex(index) : -1;
}
int TCoreProxy::GetPaperIndex(int paperId) {
  return ready_ && fn_.GetPaperIndex ? fn_.GetPaperIndex(paperId) : -1;
}
int TCoreProxy::GetPaperPartCount(int paperId) {
  return ready_ && fn_.GetPaperPartCount ? fn_.GetPaperPartCount(paperId) : -1;
}

// Leaves both outputs untouched on failure. The buffer has one byte more than the length told to
// the library, so a text that uses the full length is still followed by a zero.
bool TCoreProxy::GetPaperPartProperty(int paperId, int partId, int propertyId, std::string* out,
                                      bool* filled) {
  if (!Bound(reinterpret_cast<void*>(fn_.GetPaperPartProperty), "GetPaperPartProperty")) return false;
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
  return ready_ && fn_.AddPaper ? fn_.AddPaper(paperId, name.c_str(), date.c_str(), type, order) : 0;
}

int TCoreProxy::AddPart(int paperId, int partId, const std::string& date, int state,
                        const std::string& file) {
  return ready_ && fn_.AddPart ? fn_.AddPart(paperId, partId, date.c_str(), state, file.c_str()) : 0;
}

// The entry is optional, so its absence is answered with 0 and not logged. It works without
// ready_.
int TCoreProxy::PaperInitialize() {
  uint32_t zero = 0;
  return fn_.PaperInitialize ? fn_.PaperInitialize(&zero, 4) : 0;
}

// Both texts are replaced whatever the library returns, so the result has to be checked before
// they are used. If the entry is absent, no output is touched.
int TCoreProxy::GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, std::string* file,
                                  std::string* url, int next) {
  if (!ready_ || !fn_.GetNextPapersHead) return 0;
  char f[kCoreTextBytes + 1] = {}, u[kCoreUrlBytes + 1] = {};
  int r = fn_.GetNextPapersHead(paperId, outPaperId, outPartId, f, u, next);
  file->assign(f, strnlen(f, kCoreTextBytes));
  url->assign(u, strnlen(u, kCoreUrlBytes));
  return r;
}

void TCoreProxy::TerMinateURLQueneThread() {
  if (fn_.TerMinateURLQueneThread) fn_.TerMinateURLQueneThread();
}

// True means that the library was asked, since its own answer is not examined. The record starts
// zeroed, so fields it does not fill read as 0 and as empty texts.
bool TCoreProxy::QueryOEMInfo(TOemInfo* out) {
  if (!ready_ || !Bound(reinterpret_cast<void*>(fn_.QueryOEMInfo), "QueryOEMInfo")) return false;
  uint8_t record[kOemRecordBytes] = {};
  fn_.QueryOEMInfo(record);
  *out = ReadOemRecord(record);
  return true;
}

namespace {

// A text the core wrote into a buffer of `size` bytes: up to its first NUL, never past the end.
std::string Text(const char* buf, size_t size) { return std::string(buf, strnlen(buf, size)); }

}  // namespace

// Tests one entry and logs its name, taken from the macro argument, when it is missing. It does
// not look at ready_, so wrappers that need a complete library must test that themselves.
#define CORE_ENTRY(name) Bound(reinterpret_cast<void*>(fn_.name), #name)

// The library is not told the buffer sizes, so kCoreTextBytes has to cover the longest text it
// writes. Name and date are replaced even when the result is 0.
int TCoreProxy::GetPaperName(int index, int* paperId, std::string* name, std::string* date, int* type) {
  if (!ready_ || !fn_.GetPaperName) return 0;
  char n[kCoreTextBytes] = {}, d[kCoreTextBytes] = {};
  int r = fn_.GetPaperName(index, paperId, n, d, type);
  *name = Text(n, sizeof n);
  *date = Text(d, sizeof d);
  return r;
}

int TCoreProxy::GetPaperHeadPartCount(int paperId) {
  return ready_ && fn_.GetPaperHeadPartCount ? fn_.GetPaperHeadPartCount(paperId) : -1;
}
int TCoreProxy::GetPartIDByIndex(int paperId, int partIndex) {
  return CORE_ENTRY(GetPartIDByIndex) ? fn_.GetPartIDByIndex(paperId, partIndex) : -1;
}
int TCoreProxy::GetPaperPartIndex(int paperId, int partId) {
  return CORE_ENTRY(GetPaperPartIndex) ? fn_.GetPaperPartIndex(paperId, partId) : -1;
}
int TCoreProxy::GetPrePaperID(int paperId) {
  return CORE_ENTRY(GetPrePaperID) ? fn_.GetPrePaperID(paperId) : -1;
}
int TCoreProxy::GetPrePartID(int paperId, int partId) {
  return CORE_ENTRY(GetPrePartID) ? fn_.GetPrePartID(paperId, partId) : -1;
}
// Keeps the low byte as an unsigned value, so a state that arrives as -1 is returned as 255. A
// missing entry gives 0, which cannot be told from a real state of 0.
int TCoreProxy::GetPartState(int paperId, int partId) {
  return CORE_ENTRY(GetPartState) ? static_cast<uint8_t>(fn_.GetPartState(paperId, partId)) : 0;
}
// The state is narrowed to one byte on the way in: 255 is the highest value that survives, and 256
// would arrive as 0.
int TCoreProxy::SetPartState(int paperId, int partId, int state, const std::string& file) {
  return ready_ && fn_.SetPartState
             ? fn_.SetPartState(paperId, partId, static_cast<unsigned char>(state), file.c_str())
             : 0;
}

// Only the low byte of the result decides: 0x100 would count as failure. Unlike
// GetPaperPartProperty, this replaces the output on failure too, and leaves it alone only when the
// entry is missing.
bool TCoreProxy::GetPaperProperty(int paperId, int propertyId, std::string* out) {
  if (!CORE_ENTRY(GetPaperProperty)) return false;
  char buf[kCoreTextBytes] = {};
  unsigned len = kCoreTextBytes;
  bool ok = static_cast<uint8_t>(fn_.GetPaperProperty(paperId, propertyId, buf, &len)) != 0;
  *out = Text(buf, sizeof buf);
  return ok;
}

// Follows GetNextPapersHead but starts from a part as well as a paper. Here too the texts are
// replaced whatever the result, and ready_ is required.
int TCoreProxy::GetNextPart(int paperId, int partId, int* outPaperId, int* outPartId, std::string* file,
                            std::string* url, int next) {
  if (!ready_ || !fn_.GetNextPart) return 0;
  char f[kCoreTextBytes] = {}, u[kCoreUrlBytes] = {};
  int r = fn_.GetNextPart(paperId, partId, outPaperId, outPartId, f, u, next);
  *file = Text(f, sizeof f);
  *url = Text(u, sizeof u);
  return r;
}

int TCoreProxy::GetDownFile(std::string* url, int* paperId, int* partId) {
  if (!ready_ || !fn_.GetDownFile) return 0;
  char u[kCoreUrlBytes] = {};
  int r = fn_.GetDownFile(u, paperId, partId);
  *url = Text(u, sizeof u);
  return r;
}

int TCoreProxy::GetCetChangeFileName(int paperId, int partId, std::string* name) {
  if (!ready_ || !fn_.GetCetChangeFileName) return 0;
  char n[kCoreTextBytes] = {};
  int r = fn_.GetCetChangeFileName(paperId, partId, n);
  *name = Text(n, sizeof n);
  return r;
}

// An empty result covers both a library that is not ready and one that wrote no address; the
// call's own result is dropped.
std::string TCoreProxy::InsertToTop(int paperId, int partId) {
  if (!ready_ || !fn_.FInSertToTop) return {};
  char u[kCoreUrlBytes] = {};
  fn_.FInSertToTop(paperId, partId, u);
  return Text(u, sizeof u);
}

void TCoreProxy::SafeClearDownQuene(int paperId) {
  if (fn_.SafeClearDownQuene) fn_.SafeClearDownQuene(paperId);
}

// Takes the list by value because the library receives a writable pointer to the numbers; whatever
// it does to them, the caller's list stays as it was.
bool TCoreProxy::ReqPaperDetail(std::vector<int> paperIds) {
  return CORE_ENTRY(ReqPaperDetail) &&
         fn_.ReqPaperDetail(static_cast<int>(paperIds.size()), paperIds.data()) != 0;
}

// Wants exactly one of part and date. A null pointer or -1 counts as no part, and the two flags
// being equal means both or neither were given, which throws before the library is looked at. Part
// 3 with an empty date passes. The date request answers 0 or 1, the part request the library's raw
// result.
int TCoreProxy::ReqHisPaperDetail(int paperId, int* partId, const std::string& date) {
  const bool byPart = partId && *partId != -1;
  if (byPart == !date.empty()) throw std::invalid_argument("error param");
  if (!CORE_ENTRY(ReqHisPaperDetail)) return 0;
  if (!date.empty()) return fn_.ReqHisPaperDetail(paperId, partId, date.c_str()) != 0;
  return fn_.ReqHisPaperDetail(paperId, partId, nullptr);
}

int TCoreProxy::Login(const std::string& user, const std::string& password, int clientKind) {
  return CORE_ENTRY(Login) ? fn_.Login(user.c_str(), password.c_str(), clientKind) : 0;
}
void TCoreProxy::Logout() {
  if (CORE_ENTRY(Logout)) fn_.Logout();
}

std::string TCoreProxy::GetMacAddr() {
  if (!CORE_ENTRY(GetMacAddr)) return {};
  char buf[kCoreTextBytes] = {};
  fn_.GetMacAddr(buf);
  return Text(buf, sizeof buf);
}

// The output is binary and may contain zero bytes, so its size comes from the reported length and
// not from a terminator. The clamp keeps a negative or oversized length inside the buffer. A
// negative result, including -1 for a missing entry, means failure; with a missing entry the
// output is left as it was.
int TCoreProxy::Encrypt(const std::string& text, std::string* out) {
  if (!CORE_ENTRY(Encrypt)) return -1;
  char buf[kCoreUrlBytes] = {};
  int len = kCoreUrlBytes;
  int r = fn_.Encrypt(text.data(), static_cast<int>(text.size()), buf, &len);
  *out = r >= 0 ? std::string(buf, std::clamp(len, 0, static_cast<int>(kCoreUrlBytes))) : std::string();
  return r;
}

// Returns all the bytes the library reports, zeros included. DecryptedText turns them into plain
// text.
int TCoreProxy::Decrypt(const std::string& text, std::string* out) {
  if (!CORE_ENTRY(Decrypt)) return -1;
  unsigned char buf[kCoreUrlBytes] = {};
  int len = kCoreUrlBytes;
  int r = fn_.Decrypt(text.data(), static_cast<int>(text.size()), buf, &len);
  *out = r >= 0
             ? std::string(reinterpret_cast<char*>(buf), std::clamp(len, 0, static_cast<int>(kCoreUrlBytes)))
             : std::string();
  return r;
}

// Going through c_str cuts at the first zero byte: four bytes holding "ab" and two zeros become
// "ab".
std::string DecryptedText(const std::string& decrypted) { return {decrypted.c_str()}; }

int TCoreProxy::QueryFriendCount(int* count) {
  return CORE_ENTRY(QueryFriendCount) ? fn_.QueryFriendCount(count) : 0;
}

// Fills the outputs only when the result is 1. The name goes in and the text comes out in the
// library's GBK encoding; the chat handler converts both.
int TCoreProxy::QueryFriendInfoOfName(const std::string& name, uint8_t* state, std::string* stateText) {
  if (!CORE_ENTRY(QueryFriendBasicInfoByName)) return 0;
  // The core writes up to its text size, whatever the friend list shows of it.
  char text[kCoreTextBytes] = {};
  unsigned char s = 0;
  int r = fn_.QueryFriendBasicInfoByName(name.c_str(), 0, 0, &s, text);
  if (r == 1) {
    *state = s;
    std::string t = Text(text, sizeof text);
    // For a text of blanks alone both searches give npos, and substr would throw on that start, so
    // this case is handled apart. With two blanks before "away" and one after, b is 2 and e is 5,
    // which gives a length of 4.
    size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
    *stateText = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  }
  return r;
}

// Message and extra text are passed as C strings, so anything after an embedded zero byte is not
// sent.
int TCoreProxy::SendIMText(const std::string& peer, const std::string& text, const std::string& extra,
                           unsigned long ip, unsigned short port) {
  if (!CORE_ENTRY(SendIMText)) return 0;
  std::string name = peer;  // the library's parameter is a writable buffer
  return fn_.SendIMText(name.data(), text.c_str(), extra.c_str(), ip, port);
}

#undef CORE_ENTRY

// The order matters: FreeSource lives in the module and must run before it is unloaded, and the
// table is emptied so that no wrapper can call into unloaded code. A second call finds nothing to
// do. Registered handlers stay, so they also serve a library loaded later.
void TCoreProxy::Release() {
  if (fn_.FreeSource) fn_.FreeSource();
  ready_ = false;
  fn_ = TCoreFunctions{};
  if (module_) plat::FreeLibrary(module_);
  module_ = nullptr;
}

// Keeps a bare pointer without owning it. Adding a handler twice makes it receive each event
// twice, and RemoveHandler takes off one entry at a time.
void TCoreProxy::AddHandler(TAbsPlamFormHandler* handler) { handlers_.push_back(handler); }

void TCoreProxy::RemoveHandler(TAbsPlamFormHandler* handler) {
  auto it = std::find(handlers_.begin(), handlers_.end(), handler);
  if (it != handlers_.end()) handlers_.erase(it);
}

// Handlers may come and go while an event is handled. The loop walks a copy, so one added
// meanwhile waits for the next event, and each pointer is looked up in the live list before use,
// so one destroyed by an earlier handler is not called.
void TCoreProxy::DispatchPlatformEvent(int eventCode, intptr_t data) {
  const std::vector<TAbsPlamFormHandler*> snapshot = handlers_;
  for (TAbsPlamFormHandler* h : snapshot) {
    if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) continue;
    h->OnPlatformEvent(eventCode, data);
  }
}

namespace {
// Not owned. It must not go on naming a destroyed proxy, because handler destructors call
// RemoveHandler on it when it is the one they registered with.
TCoreProxy* gCoreProxy = nullptr;
}

TCoreProxy* CoreProxy() { return gCoreProxy; }
void SetCoreProxy(TCoreProxy* proxy) { gCoreProxy = proxy; }

// The proxy is read once. A handler built while none is set stays unregistered, even if one is set
// later.
TAbsPlamFormHandler::TAbsPlamFormHandler() : registeredWith_(gCoreProxy) {
  if (registeredWith_) registeredWith_->AddHandler(this);
}

TAbsPlamFormHandler::~TAbsPlamFormHandler() {
  // The bridge may have gone first at shutdown.
  if (registeredWith_ && registeredWith_ == gCoreProxy) registeredWith_->RemoveHandler(this);
}

// Does nothing, so an override can call it first, as the chat handler does, and a handler without
// interest in events need not override it.
void TAbsPlamFormHandler::OnPlatformEvent(int, intptr_t) {}
