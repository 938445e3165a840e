/*
 * Keeps one process-wide table of RAR functions, which starts out filled with stubs. RarBind swaps
 * in the library's exports and RarRelease puts the stubs back. Both change the table in place, so
 * a function pointer copied out of it earlier may point into a library that has since been freed.
 */
#include "freshet/archive/akw_rar.h"

namespace akw {

namespace {

// Stand-ins with the interface's error codes: open 15 (the handle value itself, as the
// library's callers test it), read header 12, process 13.
RarHandle StubOpen(RAROpenArchiveData*) { return reinterpret_cast<RarHandle>(ERAR_EOPEN); }
// The failure handle is 15, not null, so a null test does not notice a failed open.
RarHandle StubOpenEx(RAROpenArchiveDataEx*) { return reinterpret_cast<RarHandle>(ERAR_EOPEN); }
int StubClose(RarHandle) { return 0; }
int StubReadHeader(RarHandle, RARHeaderData*) { return ERAR_BAD_DATA; }
int StubReadHeaderEx(RarHandle, RARHeaderDataEx*) { return ERAR_BAD_DATA; }
int StubProcessFile(RarHandle, int, char*, char*) { return ERAR_BAD_ARCHIVE; }
void StubSetCallback(RarHandle, UNRARCALLBACK, long) {}

// Sets the entry points alone; Handle and Loaded are left to the caller.
void InstallStubs(TRarBinding& b) {
  b.RAROpenArchive = StubOpen;
  b.RAROpenArchiveEx = StubOpenEx;
  b.RARCloseArchive = StubClose;
  b.RARReadHeader = StubReadHeader;
  b.RARReadHeaderEx = StubReadHeaderEx;
  b.RARProcessFile = StubProcessFile;
  b.RARSetCallback = StubSetCallback;
}

template <class F>
F Bind(plat::HMODULE h, const char* name) {
  return reinterpret_cast<F>(plat::GetProcAddress(h, name));
}

}  // namespace

TRarBinding& RarBinding() {
  static TRarBinding binding = [] {
    TRarBinding b;
    InstallStubs(b);
    return b;
  }();
  return binding;
}

bool RarBind(const std::string& libraryName) {
  TRarBinding& b = RarBinding();
  // Frees a library bound earlier and restores the stubs, so a failed load below still leaves a
  // callable table.
  RarRelease();
  // No error boxes to suppress here: a failed load only sets the last error.
  plat::HMODULE h = plat::LoadLibrary(libraryName);
  if (!h) return false;
  b.Handle = h;
  b.Loaded = true;
  b.RAROpenArchive = Bind<TRAROpenArchive>(h, "RAROpenArchive");
  b.RAROpenArchiveEx = Bind<TRAROpenArchiveEx>(h, "RAROpenArchiveEx");
  b.RARCloseArchive = Bind<TRARCloseArchive>(h, "RARCloseArchive");
  b.RARReadHeader = Bind<TRARReadHeader>(h, "RARReadHeader");
  b.RARReadHeaderEx = Bind<TRARReadHeaderEx>(h, "RARReadHeaderEx");
  b.RARProcessFile = Bind<TRARProcessFile>(h, "RARProcessFile");
  b.RARSetCallback = Bind<TRARSetCallback>(h, "RARSetCallback");
  return true;
}

void RarRelease() {
  TRarBinding& b = RarBinding();
  // Clearing both fields afterwards makes a repeated call harmless: it frees nothing and installs
  // the stubs again.
  if (b.Loaded && b.Handle) plat::FreeLibrary(b.Handle);
  b.Handle = nullptr;
  b.Loaded = false;
  InstallStubs(b);
}

}  // namespace akw
