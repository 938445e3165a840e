// The node client's life cycle, its frame and reply dispatch, the login and the account
// operations.
#include "rosterly/NodeClient.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "IMCommon/des.h"
#include "lanyard/ContactAddress.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "rosterly/NodeDispatchAgent.h"
#include "rosterly/NodeFrames.h"
#include "rosterly/UIManager.h"

using namespace rosterly;

namespace {
constexpr auto Code(int code) { return static_cast<COMM_CONST::_cmd_code>(code); }
CUIManager* UI() { return CUIManager::instance(); }
// The result slot may be written by the dispatcher thread when no window is registered.
int LoadSlot(const int& slot) { return __atomic_load_n(&slot, __ATOMIC_ACQUIRE); }
// The cancel flags are read by waits that may run on another thread.
void SetFlag(bool& flag, bool on) { __atomic_store_n(&flag, on, __ATOMIC_RELEASE); }
}  // namespace

// The proxy knows only the agent, which passes the frame on unchanged.
int CNodeDispatchAgent::handle_input(const char* frame, uint32_t length, void* context) {
  return client_.handle_input(frame, length, context);
}

CNodeClient::CNodeClient() : agent_(new CNodeDispatchAgent(*this)) {}

CNodeClient::~CNodeClient() {
  // The proxy holds a plain pointer to the agent, so it has to be unregistered before the delete
  // below. `proxy_` is null if Init was not called.
  if (proxy_ != nullptr) proxy_->UnRegisterHandler(agent_);
  // No reply may reach a client that is gone.
  RemoveHandlerRequests(this);
  delete agent_;
  ClearFriends();
  ClearIMMessage();
}

// Must run before the network operations: most of them answer -2 while `proxy_` is null. A null
// argument selects the shared proxy instance.
void CNodeClient::Init(CCommLayProxy* proxy) {
  proxy_ = proxy != nullptr ? proxy : CCommLayProxy::instance();
  CDesCipher::SetKey(kDesKey);
  // Frames of this range and the two link events reach handle_input through the agent; replies to
  // this client's own requests go to HandleRsp.
  proxy_->RegisterHandlerRange(300, 600, agent_);
  proxy_->RegisterHandler(COMM_CONST::LOCAL_SERVER_DISCONNECTED, agent_);
  proxy_->RegisterHandler(COMM_CONST::LOCAL_SERVER_CONNECTED, agent_);
}

// Ends the connection wait of Regisiter or CheckUserExistent. Both clear the flag before they
// wait, so a cancel that comes earlier has no effect.
void CNodeClient::CancelConnect() { SetFlag(cancelConnect_, true); }

tagOEMInfo& CNodeClient::QueryOEMInfo() { return oem_; }

// ---- frames and replies ----

int CNodeClient::handle_input(const char* frame, uint32_t length, void*) {
  // Bytes that do not parse as a frame are dropped. The return value is 0 in that case too, as it
  // is for unknown codes.
  std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(frame, length));
  if (!f) return 0;
  switch (f->GetCmdCode()) {
    case 310:
      HandleInstanceMsgInd(*f);
      break;
    case 315:
      OnMakeFriendReq(*f);
      break;
    case 317:
      OnMakeFriendRsp(*f);
      break;
    case 349:
    case 350:
    case 365:
      HandleOnOffLineInd(*f);
      break;
    case COMM_CONST::LOCAL_SERVER_DISCONNECTED:
      OnServerDisconnected(*f);
      break;
    case COMM_CONST::LOCAL_SERVER_CONNECTED:
      OnServerConnected();
      break;
    default:
      break;
  }
  return 0;
}

// Picks the handler by the reply's code. Handlers return 1 for success and a negative value for
// failure; they must not return 0, because a waiting Login reads 0 in its result slot as no reply
// at all.
RSPTYPE CNodeClient::HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) {
  if (request == nullptr || reply == nullptr) return -1;
  switch (reply->GetCmdCode()) {
    case 303:
      return HandleRegisterRsp(reply, userData);
    case 305:
      return HandleLoginRsp(request, reply);
    case 309:
      return HandleQueryFriendListRsp(request, reply);
    case 354:
      return HandleUserInfoRsp(reply);
    // These replies carry just a status. The methods that sent the requests update the local
    // record themselves once the result is 1.
    case 356:
    case 358:
    case 360:
      return StatusOnlyResult(*reply);
    case 362:
      return HandleResetPasswordRsp(reply, userData);
    case 364:
      return HandleChangeUserStateRsp(request, reply);
    case 367:
      return HandleUserCheckRsp(reply, userData);
    case 369:
      return HandleModifyFriendShipRsp(request, reply);
    case 371:
      return HandleModifyFriendShipPendingRsp(request, reply);
    default:
      return -1;
  }
}

// Only traces, like the time-out below; neither changes the login state or ends a wait.
void CNodeClient::OnRequestReSended(const CCommFrame* request) {
  Log()->Trace(2, "OnRequestReSended :%d", request != nullptr ? request->GetCmdCode() : 0);
}

void CNodeClient::OnRequestRetryTimeOut(const CCommFrame* request) {
  Log()->Trace(2, "OnRequestRetryTimeOut :%d", request != nullptr ? request->GetCmdCode() : 0);
}

// ---- waits ----

bool CNodeClient::WaitContactWithProxy(bool& cancel) {
  // The settings are read anew for each connection wait, so a changed ini file takes effect at the
  // next attempt.
  const std::string ini = plat::GetProgramDir() + "Morvex.ini";
  const int type = plat::GetPrivateProfileInt("IPConfig", "ProxyType", 0, ini.c_str());
  char server[256] = {}, user[256] = {}, password[256] = {};
  plat::GetPrivateProfileString("IPConfig", "ProxyServer", "", server, sizeof server, ini.c_str());
  const int port = plat::GetPrivateProfileInt("IPConfig", "ProxyPort", 0, ini.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyUserName", "", user, sizeof user, ini.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyPsw", "", password, sizeof password, ini.c_str());
  // Type, server and port must all be set. Otherwise the proxy is switched off explicitly, so that
  // an earlier setting does not stay in force.
  if (type != 0 && server[0] != '\0' && port != 0) {
    proxy_->SetProxy(type, server, port, user[0] != '\0' ? user : nullptr,
                     password[0] != '\0' ? password : nullptr);
  } else {
    proxy_->SetProxy(0, nullptr, 0, nullptr, nullptr);
  }
  // `cancel` is passed by reference so that Logout or CancelConnect can end the wait while it
  // runs.
  return UI()->ProcessMsgAndWaitContacted(cancel);
}

// Returns at once when there is contact. Unlike WaitContactWithProxy it reads no proxy settings
// and takes no cancel flag.
bool CNodeClient::WaitContacted() { return proxy_->IsContacted() || UI()->ProcessMsgAndWaitContacted(); }

// Sends a frame and stays until the handler's result has arrived or the wait has ended. The
// request takes over the frame, which is why callers pass a released pointer. `userData` may be
// the address of a caller's local variable, because this call does not return before the wait is
// over.
int CNodeClient::Request(CCommFrame* frame, int expected, unsigned long userData) {
  int result = 0;
  CRequest* request = CRequest::BuildRequest(frame, Code(expected), this, userData, false);
  if (request == nullptr) return -1;
  // The slot has to be in place before sending, or a fast reply would find nowhere to put its
  // result.
  request->m_nStackFlag = &result;
  request->SendToRc();
  // The wait withdraws the slot and the user data when it ends without the reply.
  return UI()->ProcessMsgAndWait(result);
}

CCommFrame* CNodeClient::NewFrame(int code) { return NewRequestFrame(static_cast<uint16_t>(code)); }

// ---- login ----

int CNodeClient::Login(user_base_info& info, int clientKind, unsigned mode) {
  // Results: -2 without a proxy or contact, -3 when Logout cancelled the login, -1 when it could
  // not be sent or was refused, and kLoggedInResult on success. With kNoWait, 1 means only that
  // the request was sent. A wait that ends without a reply passes on its own result.
  if (proxy_ == nullptr) return -2;
  Log()->Trace(0, "CNodeClient::Login called\n");
  // Logout chooses what to do from this state, so it must be set before the contact wait starts.
  loginState_ = kWaitingContact;
  SetFlag(cancelLogin_, false);
  // The credentials are kept because OnServerConnected logs in again with them after a lost link.
  // The field names differ: `secondName` is kept as `name` and `text` as `email`, and the way back
  // reverses this.
  CopyGbkText(own_.e164Name, sizeof own_.e164Name, info.e164Name);
  CopyGbkText(own_.name, sizeof own_.name, info.secondName);
  CopyGbkText(own_.password, sizeof own_.password, info.password);
  CopyGbkText(own_.email, sizeof own_.email, info.text);
  own_.loginFlag = info.flag;

  if (!proxy_->IsContacted()) {
    const bool contacted = WaitContactWithProxy(cancelLogin_);
    if (!contacted) {
      // Logout sets kCancelled during the wait, which tells a cancelled login (-3) from a failed
      // connection (-2).
      const int result = loginState_ == kCancelled ? -3 : -2;
      loginState_ = kIdle;
      return result;
    }
    // Contact was made, but Logout came in the meantime, so no login request is sent.
    if (loginState_ == kCancelled) {
      loginState_ = kIdle;
      return -2;
    }
  }
  Log()->Trace(0, "CNodeClient::Login wait contacted ok\n");

  // The unique_ptr frees the frame if a step below fails; release() then gives it to the request.
  std::unique_ptr<CCommFrame> frame(NewFrame(304));
  const unsigned char* record = nullptr;
  uint32_t recordLength = 0;
  const std::string contact =
      lanyard::EncodeContactAddress(static_cast<uint32_t>(proxy_->GetLocalAddr()), 0, 0);
  if (!info.Encode(record, recordLength) || !AddEncrypted(*frame, kLoginRecord, record, recordLength) ||
      !frame->AddU16Attribute(kLoginZero, 0) ||
      !frame->AddAttribute(kContactAddress, contact.data(), static_cast<uint32_t>(contact.size())) ||
      !frame->AddU32Attribute(kClientKind, static_cast<uint32_t>(clientKind))) {
    loginState_ = kFailed;
    return -1;
  }
  // Read now because the frame is given away on the next line. The serial later identifies this
  // login for cancelling it and for matching its reply.
  const unsigned long serial = frame->GetFrameSerial();
  CRequest* request = CRequest::BuildRequest(frame.release(), Code(305), this, mode, false);
  if (request == nullptr) {
    loginState_ = kFailed;
    return -1;
  }
  // Set before sending, so that the reply handler can clear the serial and Logout can cancel the
  // request as soon as it is on its way.
  pendingLoginSerial_ = serial;
  loginState_ = kLoginSent;

  // Blocking is for other threads only: the window's thread would never deliver the reply.
  const plat::HWND window = proxy_->GetNotifyHwnd();
  if (mode == kBlockingWait && window != plat::HWND{} &&
      plat::GetWindowThreadProcessId(window, nullptr) == plat::GetCurrentThreadId()) {
    mode = kPumpWait;
  }
  // Nothing waits here: HandleLoginRsp moves the state to kLoggedIn when the reply comes.
  if (mode == kNoWait) {
    request->SendToRc();
    return 1;
  }
  int result = 0;
  request->m_nStackFlag = &result;
  int waited = 0;
  if (mode == kBlockingWait) {
    // The event has to exist before the request goes out, or the reply could arrive with nothing
    // to signal.
    plat::HANDLE event = request->CreateWaitEvent();
    request->SendToRc();
    const bool signalled = UI()->BlockThread(event);
    // `result` lives on this stack. Without the withdrawal a late reply would write into a frame
    // that has already been left.
    if (!signalled) WithdrawRequestWaiter(&result, nullptr);
    // A slot still at 0 means no reply and becomes -2; any other value is the handler's own
    // result.
    waited = LoadSlot(result) != 0 ? LoadSlot(result) : -2;
  } else {
    request->SendToRc();
    Log()->Trace(0, "CNodeClient::ProcessMsgAndWait login\n");
    waited = UI()->ProcessMsgAndWait(result);
  }
  if (LoadSlot(result) == 0) {
    // Ended without its reply: a late 305 must not log in behind the failure we report.
    CancelRequest(Code(305), serial);
    // Cleared only if it is still this login's serial, since a later login may have stored its
    // own.
    if (pendingLoginSerial_ == serial) pendingLoginSerial_ = 0;
    Log()->Trace(0, "CNodeClient::ProcessMsgAndWait login time out\n");
    // On a cancel the state is left alone, because Logout has already set it.
    if (__atomic_load_n(&cancelLogin_, __ATOMIC_ACQUIRE)) return -3;
    loginState_ = kFailed;
    return waited;
  }
  Log()->Trace(0, "CNodeClient::ProcessMsgAndWait login suc\n");
  Log()->Trace(0, "CNodeClient::login get result\n");
  if (pendingLoginSerial_ == serial) pendingLoginSerial_ = 0;
  Log()->Trace(0, "CNodeClient::login return \n");
  // Cancelled by Logout while it waited.
  if (__atomic_load_n(&cancelLogin_, __ATOMIC_ACQUIRE) && waited != 1) return -3;
  // A reply of 1 is not enough: the session must still be ready, which it is not if a logout
  // followed the reply before this thread went on.
  if (waited == 1 && proxy_->IsSysReady()) {
    loginState_ = kLoggedIn;
    return kLoggedInResult;
  }
  loginState_ = kFailed;
  return -1;
}

// Finishes a login for waiting and non-waiting callers alike, so everything that makes up a
// session is set here and not in Login. On a refusal the UI gets the raw status; a waiting Login
// sets kFailed itself.
RSPTYPE CNodeClient::HandleLoginRsp(const CCommFrame* request, const CCommFrame* reply) {
  // A reply to an older login must not clear the serial of a newer one.
  if (request->GetFrameSerial() == pendingLoginSerial_) pendingLoginSerial_ = 0;
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  if (status != 0) {
    UI()->NotifyUI(Code(305), static_cast<long>(status));
    std::string text;
    reply->GetStringAttribute(kErrorText, text);
    Log()->Trace(2, "login error :%s\n", text.c_str());
    return -1;
  }
  // The name we logged in with is in our own request.
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  std::vector<unsigned char> plain;
  user_base_info sent;
  if (!request->GetAttributeByType(kLoginRecord, value, length) || !Decrypt(value, length, plain) ||
      !sent.Decode(plain.data(), plain.size())) {
    Log()->Trace("Invalid frm!\n");
    return -1;
  }
  // The name sent is the default. A non-empty name in the reply replaces it, cut to fit 16 bytes
  // with its terminator.
  std::string name = sent.e164Name;
  std::string given;
  if (reply->GetStringAttribute(kName, given) && !given.empty()) {
    char cut[16];
    CopyGbkText(cut, sizeof cut, given.data(), given.size());
    name = cut;
  }
  proxy_->SetE164Name(name.c_str());
  CopyGbkText(own_.e164Name, sizeof own_.e164Name, name.c_str());
  Log()->Trace(1, "login Suc :%s\n", name.c_str());
  uint32_t id = 0;
  // The user id and the OEM block are optional; when one is absent, the earlier value stays.
  if (reply->GetU32Attribute(kUserId, id)) proxy_->SetUserID(id);
  if (reply->GetAttributeByType(kOemInfo, value, length)) oem_.Decode(value, length);
  // Readiness comes before the notification and the friend list query, so both find a session that
  // is ready. Login checks it as well after its wait.
  proxy_->SetSysReady(true);
  UI()->NotifyUI(Code(305), 0);
  QueryFriendList();
  loginState_ = kLoggedIn;
  return 1;
}

// What happens depends on how far the login has come. Returns 0 when it broke off a login in
// progress, and 1 otherwise.
int CNodeClient::Logout() {
  switch (loginState_) {
    case kIdle:
      SetFlag(cancelLogin_, false);
      relogin_ = false;
      return 1;
    case kWaitingContact:
      // Only marks the cancel and stops the contact wait. Login then finds kCancelled and puts the
      // state back to kIdle itself.
      loginState_ = kCancelled;
      SetFlag(cancelLogin_, true);
      return 0;
    case kLoginSent: {
      loginState_ = kCancelled;
      // The flag must be up before CancelRequest wakes the waiting Login, which reads it to return
      // -3 instead of an ordinary failure.
      SetFlag(cancelLogin_, true);
      // Completes the waiting Login as cancelled; after mode 2 or a refusal nothing is pending.
      if (pendingLoginSerial_ != 0) CancelRequest(Code(305), pendingLoginSerial_);
      pendingLoginSerial_ = 0;
      loginState_ = kIdle;
      // The server may have accepted the login already, so a logout is sent too. It uses the name
      // from `own_`, as the proxy's name is set only by a successful reply.
      CCommFrame* frame = NewFrame(306);
      AddText(*frame, kLoginRecord, own_.e164Name);
      if (CRequest* r = CRequest::BuildRequest(frame, Code(307), this, 0, false)) r->SendToRc();
      return 0;
    }
    case kLoggedIn: {
      loginState_ = kCancelled;
      CCommFrame* frame = NewFrame(306);
      AddText(*frame, kName, proxy_->GetE164Name());
      // Nobody waits for the 307: HandleRsp has no case for it, and the local state is reset at
      // once.
      if (CRequest* r = CRequest::BuildRequest(frame, Code(307), this, 0, false)) r->SendToRc();
      proxy_->SetSysReady(false);
      loginState_ = kIdle;
      SetFlag(cancelLogin_, false);
      // A logged-out user is not logged in again when the link comes back.
      relogin_ = false;
      return 1;
    }
    // Reached after a failed or cancelled login: only the automatic login has to be switched off.
    default:
      relogin_ = false;
      return 1;
  }
}

void CNodeClient::OnServerDisconnected(const CCommFrame& frame) {
  // A kick over TCP comes as 600 and then 601 for the same loss: the first one tells.
  if (linkDown_) return;
  linkDown_ = true;
  // 601 is the default. A reason in the frame counts only while logged in, so a loss at another
  // time is reported as 601.
  uint32_t reason = 601;
  if (loginState_ == kLoggedIn) {
    uint32_t given = 0;
    if (frame.GetU32Attribute(COMM_CONST::DISCONNECT_REASON, given)) reason = given;
    // Only reason 601 prepares a new login for when the link returns; a disconnect with another
    // reason does not set `relogin_`.
    if (reason == 601) {
      relogin_ = true;
      loginState_ = kIdle;
    }
  }
  // The UI reads 0 in this message as connected, as OnServerConnected sends it, so a reason of 0
  // goes out as 100.
  UI()->NotifyMainUI(Code(2006), static_cast<long>(reason != 0 ? reason : 100));
}

void CNodeClient::OnServerConnected() {
  // Lets the next loss be reported again; until here OnServerDisconnected ignores repeats.
  linkDown_ = false;
  if (relogin_) {
    // Cleared first so that one lost link leads to one attempt, whatever comes of it.
    relogin_ = false;
    // A separate record is needed because Login copies its argument into `own_`, which is the
    // source here.
    user_base_info info;
    CopyGbkText(info.e164Name, sizeof info.e164Name, own_.e164Name);
    CopyGbkText(info.secondName, sizeof info.secondName, own_.name);
    CopyGbkText(info.password, sizeof info.password, own_.password);
    CopyGbkText(info.text, sizeof info.text, own_.email);
    // The reply completes it in the background.
    Login(info, 0, kNoWait);
  }
  UI()->NotifyMainUI(Code(2006), 0);
}

// ---- account operations ----

int CNodeClient::Regisiter(account_info& info, int flag) {
  // Returns 1 on success. On failure the server's extra code wins over the handler's result if it
  // is not zero: status 3 with extra code 7 gives 7, and without an extra code it gives -3.
  if (proxy_ == nullptr) return -2;
  SetFlag(cancelConnect_, false);
  if (!proxy_->IsContacted() && !WaitContactWithProxy(cancelConnect_)) return -2;
  std::unique_ptr<CCommFrame> frame(NewFrame(302));
  const unsigned char* record = nullptr;
  uint32_t length = 0;
  if (!info.Encode(record, length) || !AddEncrypted(*frame, kAccount, record, length) ||
      !frame->AddU32Attribute(kClientKind, static_cast<uint32_t>(flag))) {
    return -1;
  }
  int extra = 0;
  // The address of `extra` travels as user data, and HandleRegisterRsp fills it in before Request
  // returns.
  const int result = Request(frame.release(), 303, reinterpret_cast<unsigned long>(&extra));
  if (result == 1) return 1;
  return extra != 0 ? extra : result;
}

RSPTYPE CNodeClient::HandleRegisterRsp(const CCommFrame* reply, unsigned long userData) {
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  // The extra code is stored before the status is judged, so the caller gets it with a refusal
  // too.
  uint32_t extra = 0;
  if (reply->GetU32Attribute(kExtraCode, extra) && userData != 0) {
    *reinterpret_cast<int*>(userData) = static_cast<int>(extra);
  }
  RSPTYPE result = -1;
  if (status == 0) {
    Log()->Trace("register successed\n ");
    result = 1;
  } else if (status == 3 || status == 5) {
    result = -3;
  } else if (status == 4) {
    std::string text;
    reply->GetStringAttribute(kErrorText, text);
    std::printf("register error :%s\n", text.c_str());
  }
  // The UI gets the server's own status, while the waiting caller gets the reduced result; status
  // 4, for example, is 4 here and -1 there.
  UI()->NotifyUI(Code(303), static_cast<long>(status));
  return result;
}

// Gives 2 when the user exists, 1 when not, and 104 when the reply does not say. Otherwise it
// gives the server's extra code or a negative failure.
int CNodeClient::CheckUserExistent(const char* name) {
  if (proxy_ == nullptr) return -2;
  if (name == nullptr) return -1;
  if (!proxy_->IsContacted()) {
    SetFlag(cancelConnect_, false);
    if (!WaitContactWithProxy(cancelConnect_)) return -2;
  }
  CCommFrame* frame = NewFrame(366);
  AddText(*frame, kName, name);
  int answer = 0;
  const int result = Request(frame, 367, reinterpret_cast<unsigned long>(&answer));
  // The answer wins if the request succeeded or left a value. With status 5 and no extra code the
  // answer is still 0, so the result -3 is returned.
  return result == 1 || answer != 0 ? answer : result;
}

RSPTYPE CNodeClient::HandleUserCheckRsp(const CCommFrame* reply, unsigned long userData) {
  int* answer = reinterpret_cast<int*>(userData);
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  uint32_t extra = 0;
  // Only provisional: a missing state replaces it with 104, and a status of 0 replaces it with 2
  // or 1.
  if (reply->GetU32Attribute(kExtraCode, extra) && answer != nullptr) *answer = static_cast<int>(extra);
  uint8_t exists = 0;
  if (!reply->GetU8Attribute(kState, exists)) {
    if (answer != nullptr) *answer = 104;
    return -1;
  }
  if (status == 0) {
    if (answer != nullptr) *answer = exists != 0 ? 2 : 1;
    Log()->Trace("UserCheckExistent successed\n ");
    return 1;
  }
  return status == 5 ? -3 : -1;
}

int CNodeClient::QueryUserInfo(account_info* out, char* name, int refresh) {
  if (out == nullptr || proxy_ == nullptr) return -1;
  // No name, an empty name and the own name all mean the own record.
  const bool own = name == nullptr || name[0] == '\0' || std::strcmp(name, own_.e164Name) == 0;
  if (own && own_.e164Name[0] == '\0') return -1;
  const std::string who = own ? own_.e164Name : name;
  const account_info& selected = own ? own_ : other_;
  // `other_` holds one foreign user at a time, so asking about a different one leads to a new
  // query.
  const bool known = own || std::strcmp(other_.e164Name, who.c_str()) == 0;
  // A loaded record answers without the network unless a refresh is asked for.
  if (refresh != 0 || !known || selected.loaded == 0) {
    if (!WaitContacted()) return -2;
    CCommFrame* frame = NewFrame(353);
    AddText(*frame, kName, who.c_str());
    const int result = Request(frame, 354);
    // Lost contact is reported even if a loaded own record could have answered.
    if (result == -2) return -2;
    // Only the own record, once loaded, stands in for a failed query.
    if (result != 1 && (!own || own_.loaded == 0)) return result;
  }
  // The answer must be about the user asked for.
  if (!own && std::strcmp(other_.e164Name, who.c_str()) != 0) return -1;
  *out = own ? own_ : other_;
  // The caller's copy goes out without the password and the security answer; the kept record still
  // has them.
  out->password[0] = '\0';
  out->pwdAnswer[0] = '\0';
  return 1;
}

RSPTYPE CNodeClient::HandleUserInfoRsp(const CCommFrame* reply) {
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  if (status != 0) return -1;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  // The name attribute must be present, but its value is not used: the name inside the decrypted
  // record decides which slot is filled.
  if (!RequiredAttribute(*reply, kName, value, length)) return -1;
  std::vector<unsigned char> plain;
  account_info record;
  if (!reply->GetAttributeByType(kAccount, value, length) || !Decrypt(value, length, plain) ||
      !record.Decode(plain.data(), plain.size())) {
    return -1;
  }
  // Set by hand after decoding; QueryUserInfo relies on it to tell a fetched record from an empty
  // one.
  record.loaded = 1;
  if (std::strcmp(record.e164Name, own_.e164Name) == 0) {
    // The password we logged in with stays for the next login unless the record brings one.
    if (record.password[0] == '\0') std::memcpy(record.password, own_.password, sizeof record.password);
    own_ = record;
  } else {
    other_ = record;
  }
  return 1;
}

// The local record changes only after the server has accepted the update. Password, security
// question and answer are not copied from `info`, because they have methods of their own.
int CNodeClient::UpdateUserInfo(account_info& info) {
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  std::unique_ptr<CCommFrame> frame(NewFrame(355));
  const unsigned char* record = nullptr;
  uint32_t length = 0;
  if (!info.Encode(record, length) || !AddEncrypted(*frame, kAccount, record, length)) return -1;
  const int result = Request(frame.release(), 356);
  if (result != 1) return result;
  std::memcpy(own_.name, info.name, sizeof own_.name);
  std::memcpy(own_.nickName, info.nickName, sizeof own_.nickName);
  std::memcpy(own_.birthDate, info.birthDate, sizeof own_.birthDate);
  std::memcpy(own_.province, info.province, sizeof own_.province);
  std::memcpy(own_.city, info.city, sizeof own_.city);
  std::memcpy(own_.officePhone, info.officePhone, sizeof own_.officePhone);
  std::memcpy(own_.homePhone, info.homePhone, sizeof own_.homePhone);
  std::memcpy(own_.mobilePhone, info.mobilePhone, sizeof own_.mobilePhone);
  std::memcpy(own_.e164Name, info.e164Name, sizeof own_.e164Name);
  std::memcpy(own_.homePage, info.homePage, sizeof own_.homePage);
  std::memcpy(own_.email, info.email, sizeof own_.email);
  own_.flagA = info.flagA;
  own_.flagB = info.flagB;
  own_.sex = info.sex;
  return 1;
}

int CNodeClient::UpdateUserPassword(char* oldPassword, char* newPassword) {
  if (oldPassword == nullptr || newPassword == nullptr) return -1;
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  std::unique_ptr<CCommFrame> frame(NewFrame(357));
  user_base_info login;
  CopyGbkText(login.e164Name, sizeof login.e164Name, own_.e164Name);
  // The old password goes inside the login record and the new one as an attribute of its own.
  CopyGbkText(login.password, sizeof login.password, oldPassword);
  char fresh[32];
  // The text is cut once, and this same copy is both sent and kept, so the local password matches
  // what the server was given.
  CopyGbkText(fresh, sizeof fresh, newPassword);
  const unsigned char* record = nullptr;
  uint32_t length = 0;
  if (!login.Encode(record, length) || !AddEncrypted(*frame, kLoginRecord, record, length) ||
      !AddEncrypted(*frame, kPassword, fresh, std::strlen(fresh))) {
    return -1;
  }
  const int result = Request(frame.release(), 358);
  if (result == 1) std::memcpy(own_.password, fresh, sizeof own_.password);
  return result;
}

int CNodeClient::UpdatePasswordProtect(char* oldQuestion, char* oldAnswer, char* newQuestion,
                                       char* newAnswer) {
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  std::unique_ptr<CCommFrame> frame(NewFrame(359));
  // Both pairs go out under the same attribute type, so only their order tells them apart: the old
  // one first, then the new one.
  unsigned char before[256], after[256];
  ProtectBlock(oldQuestion, oldAnswer, before);
  ProtectBlock(newQuestion, newAnswer, after);
  if (!AddText(*frame, kName, own_.e164Name) || !AddEncrypted(*frame, kProtect, before, sizeof before) ||
      !AddEncrypted(*frame, kProtect, after, sizeof after)) {
    return -1;
  }
  const int result = Request(frame.release(), 360);
  // The stored pair follows only an accepted change, so a refusal leaves the old question and
  // answer in place.
  if (result == 1) {
    CopyGbkText(own_.pwdQuestion, sizeof own_.pwdQuestion, newQuestion);
    CopyGbkText(own_.pwdAnswer, sizeof own_.pwdAnswer, newAnswer);
  }
  return result;
}

// Asks the server for a new password, proved by the security question and answer. A missing, empty
// or own name means the own account. `newPassword` may be null; otherwise it must have room for 32
// bytes.
int CNodeClient::ResetUserPassword(char* name, char* question, char* answer, char* newPassword) {
  if (proxy_ == nullptr || !WaitContacted()) return -2;
  const bool own = name == nullptr || name[0] == '\0' || std::strcmp(name, own_.e164Name) == 0;
  std::unique_ptr<CCommFrame> frame(NewFrame(361));
  unsigned char block[256];
  ProtectBlock(question, answer, block);
  if (!AddText(*frame, kName, own ? own_.e164Name : name) ||
      !AddEncrypted(*frame, kProtect, block, sizeof block)) {
    return -1;
  }
  // The handler writes the new password here; the wait withdraws it when it ends without.
  char fresh[32] = {};
  const int result = Request(frame.release(), 362, reinterpret_cast<unsigned long>(fresh));
  // On failure neither the stored password nor the caller's buffer is touched.
  if (result != 1) return result;
  // Another user's new password is not ours.
  if (own) std::memcpy(own_.password, fresh, sizeof own_.password);
  if (newPassword != nullptr) std::memcpy(newPassword, fresh, sizeof fresh);
  return 1;
}

// Decrypts the new password into the buffer that ResetUserPassword passed as user data; a refusal
// or a malformed field leaves that buffer as it was.
RSPTYPE CNodeClient::HandleResetPasswordRsp(const CCommFrame* reply, unsigned long userData) {
  uint32_t status = 0;
  if (!ReadStatus(*reply, status)) return -1;
  if (status != 0) return -1;
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  if (!RequiredAttribute(*reply, kPassword, value, length)) return -1;
  std::vector<unsigned char> plain;
  // A password field holds 31 characters: up to four blocks.
  if (length < 8 || length > 32 || !Decrypt(value, length, plain)) return -1;
  // The 32 is the size of the buffer behind this address, so the two must be changed together.
  if (userData != 0) {
    CopyGbkText(reinterpret_cast<char*>(userData), 32, reinterpret_cast<const char*>(plain.data()),
                plain.size());
  }
  return 1;
}
