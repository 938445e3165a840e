#pragma once
// The exported interface of libKeelson.so: the life cycle, the papers and parts, the paper
// requests, the download queue, the account, friend and message forwarders and the utilities.
// Buffer sizes the library relies on (never written past):
//   names, dates, file names, property texts: 256 bytes (KEELSON_TEXT_SIZE)
//   every URL out-buffer (GetDownFile, FInSertToTop, GetNextPart, GetNextPapersHead): 1024
//   GetHistoryPaperList ids: 512 entries; GetHistoryPaperInfo text: 500; QueryIMText text: 1024
// A null out-pointer gives the function's failure value. Calls before Initialize or after
// FreeSource return their failure value.
#include "keelson/PaperRecords.h"
#include "keelson/export.h"
#include "platform/message.h"
#include "rosterly/NodeRecords.h"

#define KEELSON_TEXT_SIZE 256
#define KEELSON_URL_SIZE 1024
#define KEELSON_HISTORY_IDS 512
#define KEELSON_HISTORY_TEXT 500
#define KEELSON_IM_TEXT 1024

// Handle of a paper, valid while its lock is held (GetPaperHandleByPaperID to FreePaperHandle).
using PaperHandle = const keelson::CPaper*;

extern "C" {
// Life cycle.
KEELSON_API int Initialize(plat::HWND mainWnd, int useTcp);
KEELSON_API int PaperInitialize(const void* ignored, int ignored2);
KEELSON_API int InitPaperList();
KEELSON_API int FreeSource();
KEELSON_API void EnableNotifyMainWnd(bool enable);

// Papers and parts.
KEELSON_API int GetPaperCount();
KEELSON_API int GetPaperCountByType(int type);
KEELSON_API int GetPaperName(int index, int* paperId, char* name, char* dateText, int* type);
KEELSON_API int GetPaperIDByIndex(int index);
KEELSON_API int GetPaperAndPartIDByIndex(int* paperId, int* partId, int paperIndex, int partIndex);
KEELSON_API int GetPartIDByIndex(int paperId, int partIndex);
KEELSON_API int GetPaperPartCount(int paperId);
KEELSON_API int GetPaperIndex(int paperId);
KEELSON_API int GetPaperPartIndex(int paperId, int partId);
KEELSON_API int GetPaperHeadPartCount(int paperId);
KEELSON_API int GetPrePaperID(int paperId);
KEELSON_API int GetPrePartID(int paperId, int partId);
KEELSON_API int GetNextPart(int paperId, int partId, int* outPaperId, int* outPartId, char* outFile,
                            char* outUrl, int next);
KEELSON_API int GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, char* outFile, char* outUrl,
                                  int next);
KEELSON_API int GetPartState(int paperId, int partId);
KEELSON_API int SetPartState(int paperId, int partId, unsigned char state, const char* fileName);
KEELSON_API int AddPaper(int paperId, const char* name, const char* date, char type, int order);
KEELSON_API int AddPart(int paperId, int partId, const char* date, int state, const char* fileName);
KEELSON_API void SetSort(unsigned* paperIds, unsigned* orders, unsigned count);
KEELSON_API int GetCetChangeFileName(int paperId, int partId, char* out);
KEELSON_API int GetPaperHandleByPaperID(int paperId, PaperHandle* out);
KEELSON_API void FreePaperHandle(PaperHandle handle);
KEELSON_API int GetPaperPropertyByHandle(PaperHandle handle, int propertyId, char* buf, unsigned* len);
KEELSON_API int GetPaperProperty(int paperId, int propertyId, char* buf, unsigned* len);
KEELSON_API int GetPaperPartProperty(int paperId, int partId, int propertyId, char* buf, unsigned* len);
KEELSON_API int GetHistoryPaperList(int paperId, int year, int month, int* count, int* ids);
KEELSON_API int GetHistoryPaperInfo(int historyPaperId, char* dateText, char* text, int ignored,
                                    int ignored2);
KEELSON_API void LoadFromFtpURL(const char* path);

// Paper requests.
KEELSON_API int ReqPaperDetail(int count, int* paperIds);
KEELSON_API int ReqHisPaperDetail(int paperId, int* historyId, const char* historyDate);
KEELSON_API int QueryPaperBasicInfoFromServer(const keelson::paper_query_list* items);

// Download queue.
KEELSON_API int GetDownFile(char* url, int* paperId, int* partId);
KEELSON_API void FInSertToTop(int paperId, int partId, char* url);
KEELSON_API int SafeClearDownQuene(int paperId);
KEELSON_API int IsURLQueneEmpty();
KEELSON_API void TerMinateURLQueneThread();

// Account, friends and messages.
KEELSON_API int Login(const char* user, const char* password, int clientKind);
KEELSON_API int Logout();
KEELSON_API int UserCheckExistent(const char* name);
KEELSON_API int Regisiter(account_info* info, int flag);
KEELSON_API int QueryUserInfo(account_info* out, char* name, int flag);
KEELSON_API int UpdateUserInfo(account_info* info);
KEELSON_API int UpdateUserPassword(char* oldPassword, char* newPassword);
KEELSON_API int UpdatePasswordProtect(char* oldQuestion, char* oldAnswer, char* newQuestion, char* newAnswer);
KEELSON_API int ResetUserPassword(char* name, char* question, char* answer, char* newPassword);
KEELSON_API int ModifyFriendShip(const char* name, unsigned char type, const char* text);
KEELSON_API int ModifyFriendShipRespnose(const char* name, unsigned char type, const char* text, int accept);
KEELSON_API int ModifyUserPresent(unsigned char state, char* text);
KEELSON_API int SendIMText(char* toName, const char* text, const char* extra, unsigned long ip,
                           unsigned short port);
KEELSON_API int QueryIMText(int id, char* text, int* number, short* number2, char* sender);
KEELSON_API int QueryFriendCount(int* count);
KEELSON_API int QueryFriendBasicInfoByIndex(unsigned index, char* name, int ignored, int ignored2,
                                            unsigned char* state, char* stateText);
KEELSON_API int QueryFriendBasicInfoByName(const char* name, int ignored, int ignored2, unsigned char* state,
                                           char* stateText);
KEELSON_API int CancelAllSyncPendingRequest();
// `out` is the reader's 460-byte block: code at 6, texts of 50, 100, 100, 100, 100 bytes at 10,
// 60, 160, 260, 360; bytes 0-5 are left as they are.
KEELSON_API void QueryOEMInfo(void* out);

// Utilities.
KEELSON_API int Encrypt(const char* data, int len, char* out, int* outLen);
KEELSON_API int Decrypt(const char* hex, int len, unsigned char* out, int* outLen);
KEELSON_API int GetMac_One(char* buf, int lana);
KEELSON_API int GetMacAddr(char* buf);
KEELSON_API int WriteLog(const char* text);
KEELSON_API void SetCallBack(int, int);
KEELSON_API void RegReaderInfo(int, int, int, int, int);
}
