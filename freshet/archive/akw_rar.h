#pragma once
// Binding of the outside RAR extraction library (the public unRAR library interface), loaded
// by name when the update applier starts and released when it ends. Without the library the
// seven entry points are replacements that return the interface's error codes, so the
// program works the same either way. Nothing in this system calls them yet; RAR archives are
// only recognised by type detection.
#include <string>

#include "platform/module.h"

namespace akw {

// The interface's handle and callback types; the records are passed through untouched.
using RarHandle = void*;
struct RAROpenArchiveData;
struct RAROpenArchiveDataEx;
struct RARHeaderData;
struct RARHeaderDataEx;
using UNRARCALLBACK = int (*)(unsigned msg, long userData, long p1, long p2);

using TRAROpenArchive = RarHandle (*)(RAROpenArchiveData*);
using TRAROpenArchiveEx = RarHandle (*)(RAROpenArchiveDataEx*);
using TRARCloseArchive = int (*)(RarHandle);
using TRARReadHeader = int (*)(RarHandle, RARHeaderData*);
using TRARReadHeaderEx = int (*)(RarHandle, RARHeaderDataEx*);
using TRARProcessFile = int (*)(RarHandle, int operation, char* destPath, char* destName);
using TRARSetCallback = void (*)(RarHandle, UNRARCALLBACK, long userData);

// unRAR result codes the replacements give.
constexpr int ERAR_BAD_DATA = 12;
constexpr int ERAR_BAD_ARCHIVE = 13;
constexpr int ERAR_EOPEN = 15;

// The library's default name.
constexpr const char* kUnrarLibrary = "unrar3.dll";

struct TRarBinding {
  plat::HMODULE Handle = nullptr;
  bool Loaded = false;
  // Entry points; a name the library does not export stays empty.
  TRAROpenArchive RAROpenArchive = nullptr;
  TRAROpenArchiveEx RAROpenArchiveEx = nullptr;
  TRARCloseArchive RARCloseArchive = nullptr;
  TRARReadHeader RARReadHeader = nullptr;
  TRARReadHeaderEx RARReadHeaderEx = nullptr;
  TRARProcessFile RARProcessFile = nullptr;
  TRARSetCallback RARSetCallback = nullptr;
};

// The process-wide binding.
TRarBinding& RarBinding();
// Loads the library (name as the platform's library search takes it) and binds the seven
// names, or installs the replacements when it cannot be loaded. Returns whether it loaded.
bool RarBind(const std::string& libraryName = kUnrarLibrary);
// Frees a loaded library and clears the binding (entry points go back to the replacements).
void RarRelease();

}  // namespace akw
