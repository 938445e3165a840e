#pragma once
// The reader's bridge to its core library, bound by name from "Keelson.dll" in the
// program folder. Without the library, or when one of the names is missing, the bridge is
// not ready and every wrapper returns its not-ready value: the reader runs offline.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/module.h"

struct TCoreFunctions {
  int (*Initialize)(uint64_t mainWnd, int useTcp) = nullptr;
  int (*FreeSource)() = nullptr;
  int (*PaperInitialize)(const void* ignored, int length) = nullptr;
  int (*GetPaperCount)() = nullptr;
  int (*GetPaperIDByIndex)(int index) = nullptr;
  int (*GetPaperIndex)(int paperId) = nullptr;
  int (*GetPaperPartCount)(int paperId) = nullptr;
  int (*GetPaperPartProperty)(int paperId, int partId, int propertyId, char* buf, unsigned* len) = nullptr;
  int (*AddPaper)(int paperId, const char* name, const char* date, char type, int order) = nullptr;
  int (*AddPart)(int paperId, int partId, const char* date, int state, const char* fileName) = nullptr;
  int (*GetNextPapersHead)(int paperId, int* outPaperId, int* outPartId, char* outFile, char* outUrl,
                           int next) = nullptr;
  int (*WriteLog)(const char* text) = nullptr;
  void (*TerMinateURLQueneThread)() = nullptr;
  void (*QueryOEMInfo)(void* record) = nullptr;
};

// Caller-owned text buffers of the core library's functions.
inline constexpr unsigned kCoreTextBytes = 256;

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

class TAbsPlamFormHandler;

class TCoreProxy {
 public:
  ~TCoreProxy();
  // Loads the library and binds every name; false (not ready) when any is missing.
  bool LoadCoreLibrary(const std::string& name = "Keelson.dll");
  // Tests bind a fake core instead.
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
  int GetNextPapersHead(int paperId, int* outPaperId, int* outPartId, std::string* file, std::string* url);
  void TerMinateURLQueneThread();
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
  std::vector<TAbsPlamFormHandler*> handlers_;
  TCoreFunctions fn_;
  plat::HMODULE module_ = nullptr;
  bool ready_ = false;
};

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
