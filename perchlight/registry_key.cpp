/*
 * Reads and writes text values below a root key and base path chosen at construction. Read and
 * Write both join the key's path through KeyPath and give up before touching the registry when it
 * does not fit. The string form of Read and WriteNumber rest on these two, so a number is kept as
 * decimal REG_SZ text.
 */
#include "perchlight/registry_key.h"

#include <cstring>
#include <vector>

namespace rivlo {

// A longer base is cut to 519 bytes, after which KeyPath refuses every section but an empty one.
RegistryKey::RegistryKey(std::string_view base) : base_(base.substr(0, kKeyPathSize - 1)) {}

RegistryKey::RegistryKey(plat::HKEY root, std::string_view base)
    : root_(root), base_(base.substr(0, kKeyPathSize - 1)) {}

bool RegistryKey::KeyPath(std::string_view section, std::string& path) const {
  // The default base has 15 bytes, so a section may have up to 504.
  if (base_.size() + section.size() >= kKeyPathSize) return false;
  path = base_;
  path.append(section);
  return true;
}

int RegistryKey::Read(std::string_view section, const char* valueName, char* buf, size_t size) const {
  std::string path;
  if (!buf || size == 0 || !KeyPath(section, path)) return 0;
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyEx(root_, path.c_str(), 0, plat::KEY_READ, &key) != ERROR_SUCCESS) return 0;
  uint32_t type = 0, length = 0;
  int result = 0;
  // The first query asks for type and length only, so other types and texts longer than the
  // caller's buffer are turned down before any data is fetched.
  if (plat::RegQueryValueEx(key, valueName, &type, nullptr, &length) == ERROR_SUCCESS &&
      type == plat::REG_SZ && length >= 1 && length <= size) {
    std::vector<uint8_t> data(length);
    if (plat::RegQueryValueEx(key, valueName, &type, data.data(), &length) == ERROR_SUCCESS) {
      // A value written without its NUL needs one more byte of the caller's buffer.
      size_t text = strnlen(reinterpret_cast<const char*>(data.data()), length);
      if (text > 0 && text < size) {
        std::memcpy(buf, data.data(), text);
        buf[text] = '\0';
        result = 1;
      }
    }
  }
  plat::RegCloseKey(key);
  return result;
}

int RegistryKey::Read(std::string_view section, const char* valueName, std::string& out, size_t size) const {
  std::vector<char> buf(size, '\0');
  if (!Read(section, valueName, buf.data(), buf.size())) return 0;
  out = buf.data();
  return 1;
}

int RegistryKey::Write(std::string_view section, const char* valueName, std::string_view text) const {
  std::string path;
  if (!KeyPath(section, path)) return 0;
  plat::HKEY key = nullptr;
  if (plat::RegCreateKeyEx(root_, path.c_str(), 0, plat::KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
  std::string data(text);
  plat::LONG rc =
      plat::RegSetValueEx(key, valueName, plat::REG_SZ, reinterpret_cast<const uint8_t*>(data.c_str()),
                          static_cast<uint32_t>(data.size() + 1));
  plat::RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

int RegistryKey::WriteNumber(std::string_view section, const char* valueName, int number) const {
  return Write(section, valueName, std::to_string(number));
}

}  // namespace rivlo
