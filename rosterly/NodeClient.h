#pragma once
// The IM node client: logs the user in to the operator's servers, keeps the user's own account
// record and the last other one asked for, registers accounts, changes passwords and the
// password protection, and keeps the friend list, presence and instant messages. Its operations
// and handlers run on the GUI thread; the operations that wait pump messages meanwhile, so a
// handler or an event of this client may run while another operation of it waits.
#include <atomic>
#include <cstdint>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/Request.h"
#include "rosterly/NodeRecords.h"
#include "rosterly/export.h"

class CNodeDispatchAgent;

// One friend: the account record (its E164 name identifies the friend), presence and its text.
class ROSTERLY_API CFriend {
 public:
  account_info info;
  ENODESTATE state = NODE_OFFLINE;
  char stateText[64] = {};

  const char* Name() const { return info.e164Name; }
  bool IsOnline() const { return state > 0; }
};

class ROSTERLY_API CNodeClient : public CResponseHander {
 public:
  // Login states.
  enum : int32_t {
    kIdle = 0,
    kWaitingContact = 1,
    kLoginSent = 2,
    kLoggedIn = 3,
    kCancelled = 4,
    kFailed = 5
  };
  // Login modes.
  enum : unsigned { kPumpWait = 0, kBlockingWait = 1, kNoWait = 2 };
  static constexpr int kLoggedInResult = 16385;
  // The DES key text set at Init.
  static constexpr const char* kDesKey = "%!#7x^&mpqsR";

  CNodeClient();
  ~CNodeClient() override;
  CNodeClient(const CNodeClient&) = delete;
  CNodeClient& operator=(const CNodeClient&) = delete;

  // Request owner.
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override;
  void OnRequestReSended(const CCommFrame* request) override;
  void OnRequestRetryTimeOut(const CCommFrame* request) override;

  // Sets the cipher's key and registers the agent for 300-600, 2501 and 2502.
  void Init(CCommLayProxy* proxy);
  // Frames without a request: messages, friend requests and answers, presence, link notices.
  int handle_input(const char* frame, uint32_t length, void* context);
  void CancelConnect();
  tagOEMInfo& QueryOEMInfo();

  // Account operations: 1 success, -2 no contact or no reply in time, other values as stated.
  // Login: 16385 logged in, -1 refused, -2, -3 cancelled, 1 in mode 2.
  int Login(user_base_info& info, int clientKind, unsigned mode);
  int Logout();
  int Regisiter(account_info& info, int flag);
  int CheckUserExistent(const char* name);
  int QueryUserInfo(account_info* out, char* name, int refresh);
  int UpdateUserInfo(account_info& info);
  int UpdateUserPassword(char* oldPassword, char* newPassword);
  int UpdatePasswordProtect(char* oldQuestion, char* oldAnswer, char* newQuestion, char* newAnswer);
  // `newPassword` receives at most 31 characters and a NUL.
  int ResetUserPassword(char* name, char* question, char* answer, char* newPassword);

  // Friends, presence and messages.
  const std::vector<CFriend*>& friends() const { return friends_; }
  CFriend* FindFriend(const char* name);
  void DelFriend(CFriend* entry);
  void ClearFriends();
  void QueryFriendList();
  int ChangeUserState(ENODESTATE state, char* text);
  int ModifyFriendShip(const char* name, EFriendType operation, const char* text);
  int ModifyFriendShipRespnose(const char* name, EFriendType operation, const char* text,
                               unsigned char accepted);
  // False when nothing was sent (no own name, no friend or text, a text over 65535 bytes).
  bool SendIMText(CFriend* to, const char* text, const char* extra);
  bool SendIMTextByName(char* name, const char* text, const char* extra, unsigned long addr,
                        unsigned short port);
  void AddIMMessage(const instant_msg& message);
  int GetIMMessage(unsigned long id, instant_msg* out);
  void ClearIMMessage();
  void OnFriendStateChanged(CFriend* entry, ENODESTATE previous);

  void HandleOnOffLineInd(const CCommFrame& frame);
  void HandleInstanceMsgInd(const CCommFrame& frame);
  void OnMakeFriendReq(const CCommFrame& frame);
  void OnMakeFriendRsp(const CCommFrame& frame);
  RSPTYPE HandleQueryFriendListRsp(const CCommFrame* request, const CCommFrame* reply);
  RSPTYPE HandleModifyFriendShipRsp(const CCommFrame* request, const CCommFrame* reply);
  RSPTYPE HandleModifyFriendShipPendingRsp(const CCommFrame* request, const CCommFrame* reply);
  RSPTYPE HandleChangeUserStateRsp(const CCommFrame* request, const CCommFrame* reply);

  // State, for the core API and tests.
  int32_t LoginState() const { return loginState_; }
  const account_info& OwnAccount() const { return own_; }
  const account_info& OtherAccount() const { return other_; }
  ENODESTATE OwnState() const { return ownState_; }
  const char* OwnStateText() const { return ownStateText_; }

 private:
  // Handlers of the replies of Part one (login and account).
  RSPTYPE HandleRegisterRsp(const CCommFrame* reply, unsigned long userData);
  RSPTYPE HandleLoginRsp(const CCommFrame* request, const CCommFrame* reply);
  RSPTYPE HandleUserInfoRsp(const CCommFrame* reply);
  RSPTYPE HandleResetPasswordRsp(const CCommFrame* reply, unsigned long userData);
  RSPTYPE HandleUserCheckRsp(const CCommFrame* reply, unsigned long userData);
  void OnServerDisconnected(const CCommFrame& frame);
  void OnServerConnected();

  // The contact wait of Login, Regisiter and CheckUserExistent: proxy settings, then the wait
  // with the cancel flag.
  bool WaitContactWithProxy(bool& cancel);
  // Waits for contact unless contacted already.
  bool WaitContacted();
  // Sends `frame` to the server as a request expecting `expected` and pumps until its reply:
  // the handler's result, or -2.
  int Request(CCommFrame* frame, int expected, unsigned long userData = 0);
  // A new request frame with a fresh serial number.
  static CCommFrame* NewFrame(int code);

  CNodeDispatchAgent* agent_;
  std::vector<CFriend*> friends_;
  // A blocking Login runs on another thread than the reply handlers.
  std::atomic<int32_t> loginState_{kIdle};
  ENODESTATE ownState_ = NODE_OFFLINE;
  char ownStateText_[64] = {};
  // The pending login, by its expected code and serial number; 0: none.
  std::atomic<unsigned long> pendingLoginSerial_{0};
  bool cancelLogin_ = false;
  bool cancelConnect_ = false;
  bool relogin_ = false;
  // The last 2501 seen without a 2502 after it: a second one changes nothing.
  bool linkDown_ = false;
  account_info own_;
  account_info other_;
  tagOEMInfo oem_;
  std::vector<instant_msg*> messages_;
  CCommLayProxy* proxy_ = nullptr;
};
