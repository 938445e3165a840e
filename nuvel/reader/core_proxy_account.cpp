// The core bridge's account and friend calls, and the advertising library's video links.
#include <cstring>

#include "nuvel/reader/core_proxy.h"

namespace {

// strnlen stops at the first zero byte or at size, so a buffer that was filled without a
// terminator is still read only within its bounds.
std::string Text(const char* buf, size_t size) { return std::string(buf, strnlen(buf, size)); }

// Strips spaces only; tabs and line ends stay. For "  ab " the first kept index is 2 and the last
// is 3, so substr(2, 2) gives "ab". A text of nothing but spaces returns early, because substr
// would throw on npos.
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A writable copy for the entry points that take `char*` without writing.
std::string Arg(const std::string& s) { return s; }

}  // namespace

// Tests the entry's own slot instead of ready_, since the core counts as ready without these
// calls. The same token names the slot and the logged text, so the two can't drift apart. The test
// must come before the call through the slot, which may be null.
#define CORE_ENTRY(name) Bound(reinterpret_cast<void*>(fn_.name), #name)

int TCoreProxy::UserCheckExistent(const std::string& name) {
  return CORE_ENTRY(UserCheckExistent) ? fn_.UserCheckExistent(name.c_str()) : -1;
}

int TCoreProxy::Regisiter(account_info* info, int flag) {
  return CORE_ENTRY(Regisiter) ? fn_.Regisiter(info, flag) : -1;
}

int TCoreProxy::QueryUserInfo(account_info* out, const std::string& name, int flag) {
  if (!CORE_ENTRY(QueryUserInfo)) return -1;
  std::string n = name;
  // Trimming only decides whether the name counts as blank; a name with content is passed with its
  // spaces intact. Null asks for the own record, and any nonzero flag becomes 1.
  return fn_.QueryUserInfo(out, Trimmed(n).empty() ? nullptr : n.data(), flag ? 1 : 0);
}

int TCoreProxy::UpdateUserInfo(account_info* info) {
  return CORE_ENTRY(UpdateUserInfo) ? fn_.UpdateUserInfo(info) : -1;
}

int TCoreProxy::UpdateUserPassword(const std::string& oldPassword, const std::string& newPassword) {
  if (!CORE_ENTRY(UpdateUserPassword)) return -1;
  // The entry takes char*, so it gets local copies that live until the call returns. Anything
  // written into them never reaches the caller's strings.
  std::string o = Arg(oldPassword), n = Arg(newPassword);
  return fn_.UpdateUserPassword(o.data(), n.data());
}

int TCoreProxy::UpdatePasswordProtect(const std::string& oldQuestion, const std::string& oldAnswer,
                                      const std::string& newQuestion, const std::string& newAnswer) {
  if (!CORE_ENTRY(UpdatePasswordProtect)) return -1;
  std::string a = Arg(oldQuestion), b = Arg(oldAnswer), c = Arg(newQuestion), d = Arg(newAnswer);
  return fn_.UpdatePasswordProtect(a.data(), b.data(), c.data(), d.data());
}

int TCoreProxy::ResetUserPassword(const std::string& name, const std::string& question,
                                  const std::string& answer, std::string* newPassword) {
  if (!CORE_ENTRY(ResetUserPassword)) return -1;
  std::string n = Arg(name), q = Arg(question), a = Arg(answer);
  // Zeroed so that a call which writes nothing yields an empty text. After the call newPassword is
  // overwritten whatever the result is; only a missing entry point leaves it untouched.
  char fresh[32] = {};
  const int r = fn_.ResetUserPassword(n.data(), q.data(), a.data(), fresh);
  *newPassword = Trimmed(Text(fresh, sizeof fresh));
  return r;
}

int TCoreProxy::QueryFriendBasicInfoByIndex(unsigned index, std::string* name, uint8_t* state,
                                            std::string* stateText) {
  if (!CORE_ENTRY(QueryFriendBasicInfoByIndex)) return -1;
  // The core writes up to its text size into both.
  char n[kCoreTextBytes] = {}, text[kCoreTextBytes] = {};
  unsigned char s = 0;
  const int r = fn_.QueryFriendBasicInfoByIndex(index, n, 0, 0, &s, text);
  // Results go through locals, so on any value other than 1 the caller's name, state and text keep
  // what they held.
  if (r == 1) {
    *name = Trimmed(Text(n, sizeof n));
    *state = s;
    *stateText = Trimmed(Text(text, sizeof text));
  }
  return r;
}

int TCoreProxy::ModifyFriendShip(const std::string& name, uint8_t kind, const std::string& text) {
  return CORE_ENTRY(ModifyFriendShip) ? fn_.ModifyFriendShip(name.c_str(), kind, text.c_str()) : -1;
}

int TCoreProxy::ModifyFriendShipRespnose(const std::string& name, uint8_t kind, const std::string& text,
                                         bool accept) {
  return CORE_ENTRY(ModifyFriendShipRespnose)
             ? fn_.ModifyFriendShipRespnose(name.c_str(), kind, text.c_str(), accept ? 1 : 0)
             : -1;
}

int TCoreProxy::ModifyUserPresent(uint8_t state, const std::string& text) {
  if (!CORE_ENTRY(ModifyUserPresent)) return -1;
  std::string t = Arg(text);
  return fn_.ModifyUserPresent(state, t.data());
}

int TCoreProxy::CancelAllSyncPendingRequest() {
  return CORE_ENTRY(CancelAllSyncPendingRequest) ? fn_.CancelAllSyncPendingRequest() : -1;
}

#undef CORE_ENTRY

// ---- video links

bool TCoreProxy::LoadAdverLibrary(const std::string& name) {
  if (adverModule_) plat::FreeLibrary(adverModule_);
  // Cleared before loading, so a failed load leaves null slots that AdverBound catches, not
  // addresses inside the library just released.
  adver_ = TAdverFunctions{};
  adverModule_ = plat::LoadLibrary(name);
  if (!adverModule_) return false;
  // decltype(slot) is a reference type; removing the reference gives the slot's exact function
  // pointer type, so one lambda serves all the different signatures.
  auto bind = [&](auto& slot, const char* symbol) {
    slot =
        reinterpret_cast<std::remove_reference_t<decltype(slot)>>(plat::GetProcAddress(adverModule_, symbol));
  };
  bind(adver_.QueryMovieTypeCount, "QueryMovieTypeCount");
  bind(adver_.QueryMovieType, "QueryMovieType");
  bind(adver_.BeginWriteMovieURL, "BeginWriteMovieURL");
  bind(adver_.AddMovieURLToBuf, "AddMovieURLToBuf");
  bind(adver_.SubmitWriteMovieURL, "SubmitWriteMovieURL");
  // True means the library was loaded, not that every name was found; each wrapper checks its own
  // slot when called.
  return true;
}

// The miss is reported through the core bridge's WriteLog, not through the advertising library.
bool TCoreProxy::AdverBound(const void* entry, const char* name) {
  if (entry) return true;
  WriteLog(std::string("advertising library lacks ") + name);
  return false;
}

#define ADVER_ENTRY(name) AdverBound(reinterpret_cast<void*>(adver_.name), #name)

int TCoreProxy::QueryMovieTypeCount(const std::string& host) {
  // -1 marks the missing entry point; the library's own results, -2 among them, pass through
  // unchanged.
  return ADVER_ENTRY(QueryMovieTypeCount) ? adver_.QueryMovieTypeCount(host.c_str()) : -1;
}

int TCoreProxy::QueryMovieType(int index, std::string* code, std::string* name) {
  if (!ADVER_ENTRY(QueryMovieType)) return -1;
  // The library terminates both within its text size.
  char c[kCoreTextBytes] = {}, n[kCoreTextBytes] = {};
  const int r = adver_.QueryMovieType(index, c, n);
  if (r == 1) {
    *code = Trimmed(Text(c, sizeof c));
    *name = Trimmed(Text(n, sizeof n));
  }
  return r;
}

void TCoreProxy::BeginWriteMovieURL() {
  if (ADVER_ENTRY(BeginWriteMovieURL)) adver_.BeginWriteMovieURL();
}

void TCoreProxy::AddMovieURLToBuf(const std::string (&t)[10]) {
  if (!ADVER_ENTRY(AddMovieURLToBuf)) return;
  int number = 0;
  try {
    // stoi reads leading digits, so "12abc" gives 12. Text without a number, or one too large for
    // int, throws and the link goes out with number 0 instead of being dropped.
    number = std::stoi(t[2]);
  } catch (const std::exception&) {
    number = 0;
  }
  adver_.AddMovieURLToBuf(t[0].c_str(), t[1].c_str(), number, t[3].c_str(), t[4].c_str(), t[5].c_str(),
                          t[6].c_str(), t[7].c_str(), t[8].c_str(), t[9].c_str());
}

int TCoreProxy::SubmitWriteMovieURL(int passport) {
  return ADVER_ENTRY(SubmitWriteMovieURL) ? adver_.SubmitWriteMovieURL(passport) : -1;
}

#undef ADVER_ENTRY
