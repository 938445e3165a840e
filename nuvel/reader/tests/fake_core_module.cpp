// A core library with every entry point the reader binds, doing nothing but filling its text
// buffers to the last byte without a NUL. Built in variants that lack one name each.
#include <cstring>

#include "platform/message.h"

// C linkage keeps each name unmangled, so a lookup by the plain name finds it; default visibility
// keeps it exported even where the build hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))
// For entry points whose arguments do not matter: it accepts anything, reads nothing and leaves
// output parameters as the caller set them.
#define ENTRY(name) EXPORT int name(...)

EXPORT int Initialize(plat::HWND, int) { return 1; }
#ifndef LACK_FREE_SOURCE
// Defining LACK_FREE_SOURCE drops this name from the built module, so looking it up fails while
// the others stay.
EXPORT int FreeSource() { return 1; }
#endif
EXPORT int PaperInitialize(const void*, int) { return 1; }
EXPORT int GetPaperCount() { return 3; }
// Writes bytes 0 to 1023, so the caller's buffer needs 1024 bytes and the caller has to end the
// text itself.
EXPORT void FInSertToTop(int, int, char* url) { std::memset(url, 'u', 1024); }
EXPORT int GetPaperName(int, int* id, char* name, char* date, int* type) {
  *id = 7;
  std::memset(name, 'n', 256);
  std::memset(date, 'd', 256);
  *type = 1;
  return 1;
}
EXPORT int GetDownFile(char* url, int* paper, int* part) {
  std::memset(url, 'u', 1024);
  *paper = 7;
  *part = 2;
  return 1;
}
ENTRY(ReqPaperDetail) { return 1; }
// Both int outputs stay unwritten; only the two texts are filled, 256 and 1024 bytes, and the
// result is 10.
EXPORT int GetNextPart(int, int, int*, int*, char* file, char* url, int) {
  std::memset(file, 'f', 256);
  std::memset(url, 'u', 1024);
  return 10;
}
#ifndef LACK_NEXT_PAPERS_HEAD
EXPORT int GetNextPapersHead(int, int*, int*, char* file, char* url, int) {
  std::memset(file, 'f', 256);
  std::memset(url, 'u', 1024);
  return 10;
}
#endif
ENTRY(Login) { return 1; }
ENTRY(Logout) { return 1; }
ENTRY(AddPaper) { return 1; }
ENTRY(AddPart) { return 1; }
#ifndef LACK_SET_SORT
ENTRY(SetSort) { return 0; }
#endif
ENTRY(SetPartState) { return 1; }
EXPORT int GetCetChangeFileName(int, int, char* out) {
  std::memset(out, 'c', 256);
  return 1;
}
ENTRY(SafeClearDownQuene) { return 1; }
ENTRY(GetPrePaperID) { return 1; }
ENTRY(GetPrePartID) { return 1; }
ENTRY(GetPaperIDByIndex) { return 7; }
ENTRY(GetPaperAndPartIDByIndex) { return 1; }
ENTRY(GetPartIDByIndex) { return 1; }
ENTRY(GetPaperPartCount) { return 4; }
ENTRY(GetPaperPartIndex) { return 1; }
ENTRY(GetPaperIndex) { return 0; }
ENTRY(IsURLQueneEmpty) { return 1; }
ENTRY(GetPaperHeadPartCount) { return 2; }
ENTRY(LoadFromFtpURL) { return 0; }
EXPORT int GetMacAddr(char* buf) {
  std::memset(buf, 'm', 256);
  return 1;
}
ENTRY(WriteLog) { return 1; }
ENTRY(TerMinateURLQueneThread) { return 0; }
ENTRY(RegReaderInfo) { return 0; }
ENTRY(SendIMText) { return 1; }
// Takes the size from *len and fills exactly that much: with *len at 256, bytes 0 to 255 become
// 'p' and *len stays 256.
EXPORT int GetPaperProperty(int, int, char* buf, unsigned* len) {
  std::memset(buf, 'p', *len);
  return 1;
}
ENTRY(GetHistoryPaperList) { return 1; }
ENTRY(GetHistoryPaperInfo) { return 1; }
ENTRY(GetPaperCountByType) { return 1; }
EXPORT int GetPartState(int, int) { return 0x10A; }  // a state byte of 10 above other bits
ENTRY(GetPaperPartProperty) { return 1; }
EXPORT int ReqHisPaperDetail(int, int*, const char*) { return 5; }
ENTRY(Encrypt) { return 1; }
ENTRY(Decrypt) { return 1; }
