#pragma once
// The accelerator's settings in the registry: a root key and a base path, to which every call
// appends its section without a separator ("Software\rivlo\" + "install"). Each call opens the
// key, works and closes it again; no key stays open. Both the loader and the tray module use it.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace rivlo {

inline constexpr const char* kRivloBase = "Software\\rivlo\\";
// Base path and section are joined in a buffer of this size (so at most 519 bytes).
inline constexpr size_t kKeyPathSize = 520;

class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(std::string_view base);
  RegistryKey(plat::HKEY root, std::string_view base);

  // 1 when a non-empty REG_SZ text was read into buf (NUL-terminated, at most size bytes); else 0
  // and buf as the caller left it.
  int Read(std::string_view section, const char* valueName, char* buf, size_t size) const;
  // Convenience for callers that want a string: empty optional result as 0.
  int Read(std::string_view section, const char* valueName, std::string& out,
           size_t size = kKeyPathSize) const;
  // 1 when written; the text is stored with its terminating NUL. A null value name writes the
  // key's default value.
  int Write(std::string_view section, const char* valueName, std::string_view text) const;
  int WriteNumber(std::string_view section, const char* valueName, int number) const;

 private:
  // False when base and section do not fit the path buffer.
  bool KeyPath(std::string_view section, std::string& path) const;

  plat::HKEY root_ = plat::HKEY_LOCAL_MACHINE;
  std::string base_ = kRivloBase;
};

}  // namespace rivlo
