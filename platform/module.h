#pragma once
// Shared libraries by their Windows names: "Keelson.dll" is libKeelson.so, found without regard
// to case in the folder named with it; a bare name, or a relative folder ("Video\SnClient.dll"),
// is looked for in the program folder first. Libraries are
// opened with RTLD_NOW | RTLD_LOCAL so that equal export names in several of them never clash.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/export.h"

namespace plat {

struct ModuleTag;
using HMODULE = ModuleTag*;
using FARPROC = void*;

// Null on failure; last error ERROR_MOD_NOT_FOUND, GetModuleLoadError() has the loader's text.
PLATFORM_API HMODULE LoadLibrary(std::string_view fileName);
// Null (last error ERROR_PROC_NOT_FOUND) when the module does not export the name.
PLATFORM_API FARPROC GetProcAddress(HMODULE module, const char* procName);
PLATFORM_API BOOL FreeLibrary(HMODULE module);
// The calling thread's text of the last failed LoadLibrary.
PLATFORM_API std::string GetModuleLoadError();

// The native file the Windows name would load ("" when none is found).
PLATFORM_API std::string ResolveModulePath(std::string_view fileName);

// Full path (GBK) of the module's file; for a null module the program file, placed in the
// program folder (GetProgramDir). Win32 buffer rule: cut to size - 1, NUL-terminated; returns the
// length copied (size when cut, with last error ERROR_INSUFFICIENT_BUFFER), 0 on failure.
PLATFORM_API uint32_t GetModuleFileName(HMODULE module, char* buf, uint32_t size);
PLATFORM_API std::string GetModuleFileName(HMODULE module);
// The module that holds the given code or data address (for a library to find its own file).
// Like LoadLibrary it takes a reference: release it with FreeLibrary.
PLATFORM_API HMODULE GetModuleHandleFromAddress(const void* address);

}  // namespace plat
