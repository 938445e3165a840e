#pragma once
// The reader's bridge to its core library, bound by name from "Keelson.dll" in the
// program folder. Without the library, or when one of the names is missing, the bridge is
// not ready and every wrapper returns its not-ready value: the reader runs offline.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/module.h"

struct account_info;

// Every entry point of the core library the reader uses, bound by name; a null one is missing.
struct TCoreFunctions {
  // The library's own type: a call through another function type is undefined.
  int (*Initialize)(plat::HWND mainWnd, int useTcp) = nullptr;
  int (*PaperInitialize)(const void* ignored, int length) = nullptr;
  int (*FreeSource)() = nullptr;
  int (*GetPaperCount)() = nullptr;
  void (*FInSertToTop)(int paperId, int partId, char* url) = nullptr;
  int (*GetPaperName)(int index, int* paperId, char* name, char* date, int* type) = nullptr;
  int (*GetDownFile)(char* url, int* paperId, int* partId) = nullptr;
  int (*ReqPaperDetail)(int count, int* paperIds) = nullptr;
  int (*GetNextPart)(int paperId, int partId, int* outPaperId, int* outPartId, char* outFile, char* outUrl,
                     int next) = nullptr;
  int (*GetNextPapersHead)(int paperId, int* outPaperId, int* outPartId, char* outFile, char* outUrl,
                           int next) = nullptr;
  int (*Login)(const char* user, const char* password, int clientKind) = nullptr;
  int (*Logout)() = nullptr;
  int (*AddPaper)(int paperId, const char* name, const char* date, char type, int order) = nullptr;
  int (*AddPart)(int paperId, int partId, const char* date, int state, const char* fileName) = nullptr;
  void (*SetSort)(unsigned* paperIds, unsigned* orders, unsigned count) = nullptr;
  int (*SetPartState)(int paperId, int partId, unsigned char state, const char* fileName) = nullptr;
  int (*GetCetChangeFileName)(int paperId, int partId, char* out) = nullptr;
  int (*SafeClearDownQuene)(int paperId) = nullptr;
  int (*GetPrePaperID)(int paperId) = nullptr;
  int (*GetPrePartID)(int paperId, int partId) = nullptr;
  int (*GetPaperIDByIndex)(int index) = nullptr;
  int (*GetPaperAndPartIDByIndex)(int* paperId, int* partId, int paperIndex, int partIndex) = nullptr;
  int (*GetPartIDByIndex)(int paperId, int partIndex) = nullptr;
  int (*GetPaperPartCount)(int paperId) = nullptr;
  int (*GetPaperPartIndex)(int paperId, int partId) = nullptr;
  int (*GetPaperIndex)(int paperId) = nullptr;
  int (*IsURLQueneEmpty)() = nullptr;
  int (*GetPaperHeadPartCount)(int paperId) = nullptr;
  void (*LoadFromFtpURL)(const char* path) = nullptr;
  int (*GetMacAddr)(char* buf) = nullptr;
  int (*WriteLog)(const char* text) = nullptr;
  void (*TerMinateURLQueneThread)() = nullptr;
  void (*RegReaderInfo)(int, int, int, int, int) = nullptr;
  int (*SendIMText)(char* toName, const char* text, const char* extra, unsigned long ip,
                    unsigned short port) = nullptr;
  int (*GetPaperProperty)(int paperId, int propertyId, char* buf, unsigned* len) = nullptr;
  int (*GetHistoryPaperList)(int paperId, int year, int month, int* count, int* ids) = nullptr;
  int (*GetHistoryPaperInfo)(int historyPaperId, char* dateText, char* text, int, int) = nullptr;
  int (*GetPaperCountByType)(int type) = nullptr;
  int (*GetPartState)(int paperId, int partId) = nullptr;
  int (*GetPaperPartProperty)(int paperId, int partId, int propertyId, char* buf, unsigned* len) = nullptr;
  int (*ReqHisPaperDetail)(int paperId, int* historyId, const char* historyDate) = nullptr;
  int (*Encrypt)(const char* data, int len, char* out, int* outLen) = nullptr;
  int (*Decrypt)(const char* hex, int len, unsigned char* out, int* outLen) = nullptr;
  // Account functions: bound by name like the rest, but none of them needed for ready, so an
  // older core without them still runs.
  int (*UserCheckExistent)(const char* name) = nullptr;
  int (*Regisiter)(account_info* info, int flag) = nullptr;
  int (*QueryUserInfo)(account_info* out, char* name, int flag) = nullptr;
  int (*UpdateUserInfo)(account_info* info) = nullptr;
  int (*QueryFriendCount)(int* count) = nullptr;
  int (*QueryFriendBasicInfoByIndex)(unsigned index, char* name, int, int, unsigned char* state,
                                     char* stateText) = nullptr;
  int (*QueryFriendBasicInfoByName)(const char* name, int, int, unsigned char* state,
                                    char* stateText) = nullptr;
  int (*ModifyFriendShip)(const char* name, unsigned char type, const char* text) = nullptr;
  int (*ModifyFriendShipRespnose)(const char* name, unsigned char type, const char* text,
                                  int accept) = nullptr;
  int (*ModifyUserPresent)(unsigned char state, char* text) = nullptr;
  int (*UpdateUserPassword)(char* oldPassword, char* newPassword) = nullptr;
  int (*UpdatePasswordProtect)(char* oldQuestion, char* oldAnswer, char* newQuestion,
                               char* newAnswer) = nullptr;
  int (*ResetUserPassword)(char* name, char* question, char* answer, char* newPassword) = nullptr;
  int (*CancelAllSyncPendingRequest)() = nullptr;
  void (*QueryOEMInfo)(void* record) = nullptr;
};

// Caller-owned text buffers of the core library's functions.
inline constexpr unsigned kCoreTextBytes = 256;
inline constexpr unsigned kCoreUrlBytes = 1024;

// The logged-in account's OEM record as the core library fills it: a 460-byte block, read
// field by field (edition at byte 6, site address at 160 and product title at 360, 100
// bytes each, GBK). Texts come back in UTF-8, blanks trimmed.
inline constexpr size_t kOemRecordBytes = 460;
struct TOemInfo {
  int32_t edition = 0;
  std::string siteAddress;
  std::string productTitle;
};
TOemInfo ReadOemRecord(const uint8_t (&record)[kOemRecordBytes]);

// The advertising library's video-link calls, bound by name from "Handbill.dll".
struct TAdverFunctions {
  int (*QueryMovieTypeCount)(const char* key) = nullptr;
  int (*QueryMovieType)(int index, char* id, char* name) = nullptr;
  void (*BeginWriteMovieURL)() = nullptr;
  void (*AddMovieURLToBuf)(const char* t1, const char* t2, int number, const char* t3, const char* t4,
                           const char* t5, const char* t6, const char* t7, const char* t8,
                           const char* t9) = nullptr;
  int (*SubmitWriteMovieURL)(int passport) = nullptr;
};

// One result of the video share library, queued by its callback for the window it notifies.
struct TShareURLRec {
  std::string name;
  std::string url;
  int32_t code = 0;
};

// Window message telling the video share's window that results (or a failure code) came.
inline constexpr plat::UINT WM_VIDEO_SHARE_NOTICE = 9919;

class TAbsPlamFormHandler;

class TCoreProxy {
 public:
  ~TCoreProxy();
  // Loads the library and binds its names in a fixed order; ready only when every name but
  // PaperInitialize, GetNextPapersHead and the account and friend calls was found. A missing
  // name of the first group ends the binding there.
  bool LoadCoreLibrary(const std::string& name = "Keelson.dll");
  // Tests bind a fake core instead; it counts as ready.
  void BindFunctions(const TCoreFunctions& functions);
  bool Ready() const { return ready_; }
  const TCoreFunctions& Functions() const { return fn_; }

  int Initialize(uint64_t mainWnd, int useTcp);
  int WriteLog(const std::string& text);
  int GetPaperCount();
  int GetPaperIDByIndex(int index);
  int GetPaperIndex(int paperId);
  int GetPaperPartCount(int paperId);
  // A part's property as text; false when the call failed.
  bool GetPaperPartProperty(int paperId, int partId, int propertyId, std::string* out,
                            bool* filled = nullptr);
  int AddPaper(int paperId, const std::string& name, const std::string& date, char type, int order);
  int AddPart(int paperId, int partId, const std::string& date, int state, const std::string& file);
  int PaperInitialize();
  // `next` 0: the previous paper's head.
  int GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, std::string* file, std::string* url,
                        int next = 0);
  void TerMinateURLQueneThread();

  // Page navigation and downloads. Texts come back as read within their buffers.
  int GetPaperName(int index, int* paperId, std::string* name, std::string* date, int* type);
  int GetPaperHeadPartCount(int paperId);
  int GetPartIDByIndex(int paperId, int partIndex);
  int GetPaperPartIndex(int paperId, int partId);
  int GetPrePaperID(int paperId);
  int GetPrePartID(int paperId, int partId);
  int GetPartState(int paperId, int partId);
  int SetPartState(int paperId, int partId, int state, const std::string& file);
  bool GetPaperProperty(int paperId, int propertyId, std::string* out);
  int GetNextPart(int paperId, int partId, int* outPaperId, int* outPartId, std::string* file,
                  std::string* url, int next);
  int GetDownFile(std::string* url, int* paperId, int* partId);
  int GetCetChangeFileName(int paperId, int partId, std::string* name);
  std::string InsertToTop(int paperId, int partId);
  void SafeClearDownQuene(int paperId);
  bool ReqPaperDetail(std::vector<int> paperIds);
  // Exactly one of a part id other than -1 and a date; anything else throws "error param".
  int ReqHisPaperDetail(int paperId, int* partId, const std::string& date);
  int Login(const std::string& user, const std::string& password, int clientKind);
  void Logout();
  std::string GetMacAddr();
  int Encrypt(const std::string& text, std::string* out);
  int Decrypt(const std::string& text, std::string* out);
  int QueryFriendCount(int* count);
  // The friend's state and state text by name; the texts are filled only when the result is 1.
  int QueryFriendInfoOfName(const std::string& name, uint8_t* state, std::string* stateText);
  // One message to a user by name (GBK texts); 0 when nothing was sent.
  int SendIMText(const std::string& peer, const std::string& text, const std::string& extra, unsigned long ip,
                 unsigned short port);

  // Account calls, passed through; a missing entry point gives -1 and a log line.
  int UserCheckExistent(const std::string& name);
  int Regisiter(account_info* info, int flag);
  // The own record for an empty (or blank) name.
  int QueryUserInfo(account_info* out, const std::string& name, int flag);
  int UpdateUserInfo(account_info* info);
  int UpdateUserPassword(const std::string& oldPassword, const std::string& newPassword);
  int UpdatePasswordProtect(const std::string& oldQuestion, const std::string& oldAnswer,
                            const std::string& newQuestion, const std::string& newAnswer);
  // The new password comes back trimmed.
  int ResetUserPassword(const std::string& name, const std::string& question, const std::string& answer,
                        std::string* newPassword);
  // A friend by list position; the texts are filled only when the result is 1.
  int QueryFriendBasicInfoByIndex(unsigned index, std::string* name, uint8_t* state, std::string* stateText);
  int ModifyFriendShip(const std::string& name, uint8_t kind, const std::string& text);
  int ModifyFriendShipRespnose(const std::string& name, uint8_t kind, const std::string& text, bool accept);
  int ModifyUserPresent(uint8_t state, const std::string& text);
  int CancelAllSyncPendingRequest();

  // The advertising library's video links. Bound separately; without it the calls log the
  // missing name and give -1 (or do nothing).
  bool LoadAdverLibrary(const std::string& name = "Handbill.dll");
  void BindAdverFunctions(const TAdverFunctions& functions) { adver_ = functions; }
  // Number of video types; -2 when the server did not answer in time.
  int QueryMovieTypeCount(const std::string& host);
  int QueryMovieType(int index, std::string* code, std::string* name);
  void BeginWriteMovieURL();
  // Ten texts; the third is the link's number.
  void AddMovieURLToBuf(const std::string (&texts)[10]);
  int SubmitWriteMovieURL(int passport);

  // The video share library "Video\SnClient.dll" of the program folder: 0 when it runs (or
  // already ran), 1 or the library's own code when it cannot.
  int InitVideoShare(const std::string& host, int port, plat::HWND notifyWnd);
  int AddVideoShare(const std::string& name);
  int TerminateVideoShare();
  bool VideoShareRunning() const { return shareRunning_; }
  // Guards ShareURLList() against the share library's thread.
  void LockShareList(bool lock);
  std::vector<TShareURLRec>& ShareURLList() { return shareUrlList_; }
  // What the share library calls with each result; also reachable for tests.
  static int VideoShareCallback(const char* name, int nameLength, const char* url, int urlLength, int code);

  // False when not ready.
  bool QueryOEMInfo(TOemInfo* out);
  // FreeSource, then the library is released.
  void Release();

  // Receivers of the platform events (message 11112), in the order they registered.
  void AddHandler(TAbsPlamFormHandler* handler);
  void RemoveHandler(TAbsPlamFormHandler* handler);
  // Every handler's OnPlatformEvent(code, data). A handler removed meanwhile (one closing a
  // window) is not called any more; one added meanwhile waits for the next event.
  void DispatchPlatformEvent(int eventCode, intptr_t data);

 private:
  // Whether an entry point a wrapper without a ready test needs is there; logs the miss.
  bool Bound(const void* entry, const char* name);

  bool AdverBound(const void* entry, const char* name);

  std::vector<TAbsPlamFormHandler*> handlers_;
  TCoreFunctions fn_;
  TAdverFunctions adver_;
  plat::HMODULE adverModule_ = nullptr;
  // The video share: its library, entry points, the window it notifies and its results.
  bool shareRunning_ = false;
  plat::HMODULE shareModule_ = nullptr;
  int (*shareTerminate_)() = nullptr;
  int (*shareAdd_)(const char* name, int length) = nullptr;
  plat::HWND shareNotify_;
  std::recursive_mutex shareLock_;
  std::vector<TShareURLRec> shareUrlList_;
  plat::HMODULE module_ = nullptr;
  bool ready_ = false;
};

// The text of a decrypted result: the core pads it with zero bytes to whole cipher blocks.
std::string DecryptedText(const std::string& decrypted);

// The reader's bridge while the main window holds it (null before start-up bound it and
// after shutdown freed it).
TCoreProxy* CoreProxy();
void SetCoreProxy(TCoreProxy* proxy);

// Base of every reader object that takes platform events: registered with CoreProxy() while
// it lives (not at all when no bridge existed at its creation).
class TAbsPlamFormHandler {
 public:
  TAbsPlamFormHandler();
  virtual ~TAbsPlamFormHandler();
  TAbsPlamFormHandler(const TAbsPlamFormHandler&) = delete;
  TAbsPlamFormHandler& operator=(const TAbsPlamFormHandler&) = delete;
  // `data` is a value or the address of a record valid only during the call.
  virtual void OnPlatformEvent(int eventCode, intptr_t data);

 private:
  TCoreProxy* registeredWith_ = nullptr;
};
